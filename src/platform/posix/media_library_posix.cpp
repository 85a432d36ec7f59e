// The work-alike library (FFmpeg's libraries and all they pull in) is loaded by the
// availability probe, not by the loader at exec: the version query, and the stop
// handlers, come before any of it is mapped. It is looked for by absolute path
// beside the program (the build tree) and in the package's private library folder
// (QM_MF_LIBRARY_DIR, relative to the program's folder as installed), never through
// the library search path.
#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "platform/os.h"
#include "platform/posix/media_library.h"

#ifndef QM_MF_LIBRARY_DIR
#define QM_MF_LIBRARY_DIR "../lib/quillmere-mfenc"
#endif

namespace os {

namespace {

struct Binding {
    bool bound = false;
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

void* open_library(const std::string& folder) {
    if (folder.empty()) return nullptr;
    for (const std::string& candidate : {folder + QM_MF_LIBRARY_DIR "/" + mf_library::file_name,
                                         folder + mf_library::file_name}) {
        // Bound now, so that a library missing a symbol fails here and not in a command.
        if (void* library = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) return library;
    }
    return nullptr;
}

Binding load() {
    Binding binding;
    void* library = open_library(program_folder());
    if (!library) return binding;
    auto* attach = reinterpret_cast<mf_library::AttachFunction*>(dlsym(library, mf_library::attach_name));
    binding.bound = attach && attach(&host_services, &binding.entries);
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
    return loaded.bound ? &loaded.entries : nullptr;
}

}  // namespace posix

}  // namespace os
