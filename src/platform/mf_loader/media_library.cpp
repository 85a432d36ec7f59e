// The work-alike library (FFmpeg's libraries and all they pull in) is loaded by the
// availability probe, not by the loader at exec: the version query, and the stop
// handlers, come before any of it is mapped. It is looked for by absolute path
// beside the program (the build tree) and in the package's private library folder
// (QM_MF_LIBRARY_DIR, relative to the program's folder as installed), never through
// the library search path.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/os.h"
#include "platform/mf_loader/media_library.h"

#ifndef QM_MF_LIBRARY_DIR
#define QM_MF_LIBRARY_DIR "../lib/quillmere-mfenc"
#endif

namespace os {

namespace {

// HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND), as on Windows for a missing entry point.
constexpr HRESULT not_bound_status = make_hresult(0x8007007Fu);
// HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES).
constexpr HRESULT too_many_open_files = make_hresult(0x80070004u);

struct Binding {
    bool bound = false;
    // Why not, when the library is there but could not be loaded now.
    HRESULT status = not_bound_status;
    mf_library::EntryPoints entries{};
};

// The program's own services, the only copy there is (one stop flag, one table of
// held files).
constexpr mf_library::HostServices host_services{
    .stop_requested = stop_requested,
    .create_private_file = create_private_file,
    .note_file_open = note_file_open,
    .note_file_closed = note_file_closed,
    .note_descriptor_open = note_descriptor_open,
    .native_path = native_path,
    .utf8_to_wide = utf8_to_wide,
};

// The folder of the running program, with a trailing slash; empty when unknown.
std::string program_folder() {
    std::string path(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) return {};
    path.resize(static_cast<std::size_t>(length));
    return path.substr(0, path.rfind('/') + 1);
}

// Whether the loader's message says it ran out of descriptors: the library (or one it
// links) is there, the process may just not open it.
bool out_of_descriptors(const char* error) {
    return error && (std::strstr(error, std::strerror(EMFILE)) || std::strstr(error, std::strerror(ENFILE)));
}

void* open_library(const std::string& folder, bool& descriptors_short) {
    if (folder.empty()) return nullptr;
    for (const std::string& candidate :
         {folder + QM_MF_LIBRARY_DIR "/" + mf_library::file_name, folder + mf_library::file_name}) {
        // Lazily, as the loader binds a program's libraries at exec: binding every symbol of
        // FFmpeg's libraries and theirs now costs a few milliseconds. The library's own
        // references are bound at load all the same (it is linked with -z now), so one that
        // its FFmpeg libraries lack fails here and not in a command.
        if (void* library = dlopen(candidate.c_str(), RTLD_LAZY | RTLD_LOCAL)) return library;
        if (out_of_descriptors(dlerror())) descriptors_short = true;
    }
    return nullptr;
}

Binding load() {
    Binding binding;
    bool descriptors_short = false;
    void* library = open_library(program_folder(), descriptors_short);
    if (!library) {
        // A descriptor limit is no missing library: the probe passes, and the first call
        // (MFStartup) fails with the limit's own code.
        binding.bound = descriptors_short;
        binding.status = descriptors_short ? too_many_open_files : not_bound_status;
        return binding;
    }
    auto* attach = reinterpret_cast<mf_library::AttachFunction*>(dlsym(library, mf_library::attach_name));
    binding.bound = attach && attach(&host_services, &binding.entries);
    if (binding.bound) binding.status = S_OK;
    return binding;
}

// Loaded once, also when two threads arrive together.
const Binding& binding() {
    static const Binding loaded = load();
    return loaded;
}

}  // namespace

bool media_foundation_present() {
    return binding().bound;
}

namespace posix {

const mf_library::EntryPoints* media_entries() {
    const Binding& loaded = binding();
    return loaded.bound && loaded.status == S_OK ? &loaded.entries : nullptr;
}

HRESULT media_status() {
    return binding().status;
}

}  // namespace posix

}  // namespace os
