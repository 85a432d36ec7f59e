// Files on POSIX by path: deletion, sizes, identity, inputs that must be regular
// files, the files this process holds open, and errno mapped onto the HRESULTs
// Windows' file calls give.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/os.h"
#include "platform/posix/file_status.h"

namespace os {

namespace {

// The files noted open, by identity, with how many notes each has.
struct HeldFiles {
    std::mutex lock;
    std::map<std::pair<std::uint64_t, std::uint64_t>, int> open;
};

HeldFiles& held_files() {
    // Never destroyed: a writer released by a static destructor may still end its note.
    static HeldFiles* files = new HeldFiles;
    return *files;
}

}  // namespace

namespace posix {

bool is_held(const struct stat& info) {
    HeldFiles& files = held_files();
    std::lock_guard guard(files.lock);
    return files.open.count({static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)}) != 0;
}

bool keep_regular(int fd) {
    struct stat info {};
    int status_flags = -1;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (status_flags = fcntl(fd, F_GETFL)) >= 0 &&
        fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) == 0)
        return true;
    close(fd);
    return false;
}

// The HRESULT Windows' file calls give for the same cause.
std::int32_t status_from_errno(int error) {
    switch (error) {
        case 0: return 0;
        case ENOENT: return file_not_found;
        case ENOTDIR: return path_not_found;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
        case ETXTBSY: return access_denied;
        case EEXIST: return file_exists;
        case ENOSPC: return win32_status(112);        // ERROR_DISK_FULL
        case EDQUOT: return win32_status(1816);       // ERROR_DISK_QUOTA_EXCEEDED
        case EFBIG: return win32_status(223);         // ERROR_FILE_TOO_LARGE
        case ENAMETOOLONG: return win32_status(206);  // ERROR_FILENAME_EXCED_RANGE
        case ELOOP: return win32_status(1921);        // ERROR_CANT_RESOLVE_FILENAME
        case EMFILE:
        case ENFILE: return win32_status(4);                     // ERROR_TOO_MANY_OPEN_FILES
        case EXDEV: return win32_status(17);                     // ERROR_NOT_SAME_DEVICE
        case EBUSY: return win32_status(32);                     // ERROR_SHARING_VIOLATION
        case EINVAL: return win32_status(123);                   // ERROR_INVALID_NAME
        case ENOMEM: return win32_status(14);                    // E_OUTOFMEMORY
        default: return static_cast<std::int32_t>(0x80004005u);  // E_FAIL
    }
}

}  // namespace posix

using posix::is_held;
using posix::keep_regular;

std::wstring system_path(const std::wstring& path) {
    return path;
}

namespace {

HeldFile note_held(const struct stat& info) {
    HeldFile file{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), true};
    HeldFiles& files = held_files();
    std::lock_guard guard(files.lock);
    ++files.open[{file.device, file.inode}];
    return file;
}

}  // namespace

HeldFile note_file_open(const std::wstring& path) {
    struct stat info {};
    if (stat(native_path(path).c_str(), &info) != 0) return {};
    return note_held(info);
}

HeldFile note_descriptor_open(int descriptor) {
    struct stat info {};
    if (fstat(descriptor, &info) != 0) return {};
    return note_held(info);
}

void note_file_closed(HeldFile& file) {
    if (!file.held) return;
    file.held = false;
    HeldFiles& files = held_files();
    std::lock_guard guard(files.lock);
    auto it = files.open.find({file.device, file.inode});
    if (it != files.open.end() && --it->second == 0) files.open.erase(it);
}

bool delete_file(const std::wstring& path) {
    const std::string native = native_path(path);
    // The name itself: a symbolic link to a held file goes, as on Windows.
    struct stat info {};
    if (lstat(native.c_str(), &info) == 0 && is_held(info)) {
        errno = EBUSY;
        return false;
    }
    return unlink(native.c_str()) == 0;
}

bool file_size(const std::wstring& path, std::int64_t& size) {
    struct stat info {};
    if (stat(native_path(path).c_str(), &info) != 0) return false;
    size = static_cast<std::int64_t>(info.st_size);
    return true;
}

namespace {

// A descriptor of the regular file at `path`; -1 when it does not open or is no
// regular file. `opened` tells the two apart.
int open_regular(const std::wstring& path, bool& opened) {
    int fd = open(native_path(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    opened = fd >= 0;
    return fd >= 0 && keep_regular(fd) ? fd : -1;
}

}  // namespace

std::FILE* open_for_reading(const std::wstring& path) {
    bool opened = false;
    int fd = open_regular(path, opened);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "rb");
    if (!file) close(fd);
    return file;
}

std::int32_t open_input_file(const std::wstring& path, DiskFile& file) {
    bool opened = false;
    const int fd = open_regular(path, opened);
    if (fd < 0) return opened ? posix::access_denied : posix::status_from_errno(errno);
    file.value = fd;
    return 0;
}

bool opens_as_non_regular_file(const std::wstring& path) {
    bool opened = false;
    int fd = open_regular(path, opened);
    if (fd >= 0) close(fd);
    return opened && fd < 0;
}

bool same_file(const std::wstring& a, const std::wstring& b) {
    struct stat first {
    }, second{};
    if (stat(native_path(a).c_str(), &first) != 0 || stat(native_path(b).c_str(), &second) != 0) return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool is_standard_input(const std::wstring& path) {
    struct stat input {
    }, named{};
    if (fstat(STDIN_FILENO, &input) != 0 || !S_ISREG(input.st_mode)) return false;
    if (stat(native_path(path).c_str(), &named) != 0) return false;
    return input.st_dev == named.st_dev && input.st_ino == named.st_ino;
}

}  // namespace os
