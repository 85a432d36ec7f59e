// Loaded into the program ahead of its libraries (LD_PRELOAD): the disk under one file
// fails one read, the way a bad sector does. QM_READ_FAULT_FILE names the file,
// QM_READ_FAULT_AT which of its reads (read, pread; 1 for the first) fails with EIO;
// every other read, of it and of any other file, goes through unchanged. When
// QM_READ_FAULT_COUNT names a file, the number of reads of the file is written there
// as the process ends, so a test knows how many reads a clean run makes.
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

struct Target {
    bool set = false;
    dev_t device = 0;
    ino_t inode = 0;
    long fail_at = 0;
};

const Target& target() {
    static const Target value = [] {
        Target t;
        const char* path = std::getenv("QM_READ_FAULT_FILE");
        const char* at = std::getenv("QM_READ_FAULT_AT");
        struct stat info {};
        if (!path || !at || stat(path, &info) != 0) return t;
        t.set = true;
        t.device = info.st_dev;
        t.inode = info.st_ino;
        t.fail_at = std::atol(at);
        return t;
    }();
    return value;
}

std::atomic<long> reads{0};

// Whether this read of `fd` is the one that fails.
bool fails(int fd) {
    const Target& t = target();
    struct stat info {};
    if (!t.set || fstat(fd, &info) != 0 || info.st_dev != t.device || info.st_ino != t.inode) return false;
    return reads.fetch_add(1) + 1 == t.fail_at;
}

[[gnu::destructor]] void report_reads() {
    const char* path = std::getenv("QM_READ_FAULT_COUNT");
    if (!path || !target().set) return;
    if (std::FILE* out = std::fopen(path, "w")) {
        std::fprintf(out, "%ld\n", reads.load());
        std::fclose(out);
    }
}

template <class Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
    static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    if (fails(fd)) {
        errno = EIO;
        return -1;
    }
    return real(fd, buffer, count);
}

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    if (fails(fd)) {
        errno = EIO;
        return -1;
    }
    return real(fd, buffer, count, offset);
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
    if (fails(fd)) {
        errno = EIO;
        return -1;
    }
    return real(fd, buffer, count, offset);
}
