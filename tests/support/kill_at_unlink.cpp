// Loaded into the program ahead of its libraries (LD_PRELOAD): the process is killed
// (SIGKILL, no clean-up) at the moment it asks to remove a file whose name ends with
// QM_KILL_AT_UNLINK_SUFFIX, before the removal happens, the way a kill or a power cut
// lands between two steps of a run. Every other removal goes through unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

void kill_if_named(const char* path) {
    const char* suffix = std::getenv("QM_KILL_AT_UNLINK_SUFFIX");
    if (!suffix || !*suffix || !path) return;
    const std::size_t length = std::strlen(path), wanted = std::strlen(suffix);
    if (length >= wanted && std::strcmp(path + length - wanted, suffix) == 0) kill(getpid(), SIGKILL);
}

template <class Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int unlinkat(int directory, const char* path, int flags) {
    static const auto real = next<int (*)(int, const char*, int)>("unlinkat");
    kill_if_named(path);
    return real(directory, path, flags);
}

extern "C" int unlink(const char* path) {
    static const auto real = next<int (*)(const char*)>("unlink");
    kill_if_named(path);
    return real(path);
}
