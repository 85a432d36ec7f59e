// Files on POSIX: deletion, sizes, inputs that must be regular files, and the output
// files of a run (links, destinations, exclusive creation, the rename into place),
// with errno mapped onto the HRESULTs Windows' file calls give.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/os.h"

namespace os {

// ---- files ----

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

bool is_held(const struct stat& info) {
    HeldFiles& files = held_files();
    std::lock_guard guard(files.lock);
    return files.open.count({static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)}) != 0;
}

}  // namespace

HeldFile note_file_open(const std::wstring& path) {
    struct stat info {};
    if (stat(native_path(path).c_str(), &info) != 0) return {};
    HeldFile file{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), true};
    HeldFiles& files = held_files();
    std::lock_guard guard(files.lock);
    ++files.open[{file.device, file.inode}];
    return file;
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

// A descriptor of the regular file at `path`, opened without waiting for a FIFO's
// writer and then made blocking again; -1 when it does not open or is no regular
// file (a directory opens here; Windows refuses it, and so do we). `opened` tells the
// two apart.
int open_regular(const std::wstring& path, bool& opened) {
    int fd = open(native_path(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    opened = fd >= 0;
    if (fd < 0) return -1;
    struct stat info {};
    int status_flags = -1;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (status_flags = fcntl(fd, F_GETFL)) < 0 ||
        fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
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

// ---- output files ----

namespace {

constexpr std::int32_t win32_status(std::uint32_t code) {
    return static_cast<std::int32_t>(0x80070000u | code);
}

constexpr std::int32_t file_not_found = win32_status(2);
constexpr std::int32_t path_not_found = win32_status(3);
constexpr std::int32_t access_denied = win32_status(5);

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
        case EEXIST: return win32_status(80);  // ERROR_FILE_EXISTS
        case ENOSPC:
        case EDQUOT: return win32_status(112);        // ERROR_DISK_FULL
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

}  // namespace

std::wstring resolve_links(const std::wstring& path) {
    std::string current = native_path(path);
    // As many links as the kernel follows in one lookup; a loop stays a link, and
    // checking the destination then reports it.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat info {};
        if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) break;
        char target[PATH_MAX];
        const ssize_t length = readlink(current.c_str(), target, sizeof target);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) break;
        if (target[0] == '/') {
            current.assign(target, static_cast<std::size_t>(length));
        } else {
            // Relative to the directory that holds the link.
            const std::size_t slash = current.rfind('/');
            current = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) +
                      std::string(target, static_cast<std::size_t>(length));
        }
    }
    return utf8_to_wide(current);
}

std::int32_t check_output_destination(const std::wstring& path) {
    const std::string native = native_path(path);
    struct stat info {};
    // A file that is not there yet is created beside; that step reports an
    // unreachable directory.
    if (stat(native.c_str(), &info) != 0) return errno == ENOENT ? 0 : status_from_errno(errno);
    // A device, FIFO, socket or directory is never replaced or removed. The MP4's
    // index needs a file that can be read back and seeked, too. CreateFileW refuses
    // a directory as access denied, and so do we for all of them.
    if (!S_ISREG(info.st_mode)) return access_denied;
    if (access(native.c_str(), W_OK) != 0) return status_from_errno(errno);
    return 0;
}

std::int32_t create_new_file(const std::wstring& path, const std::wstring& like) {
    const int fd = open(native_path(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // With O_EXCL the name itself cannot be missing: a directory on the way is.
    if (fd < 0) return errno == ENOENT ? path_not_found : status_from_errno(errno);
    // The finished file takes the place of `like`, with the access it gave.
    struct stat existing {};
    if (stat(native_path(like).c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        fchmod(fd, existing.st_mode & 0777);
    close(fd);
    return 0;
}

std::int32_t replace_file(const std::wstring& from, const std::wstring& to) {
    return rename(native_path(from).c_str(), native_path(to).c_str()) == 0 ? 0 : status_from_errno(errno);
}

std::wstring directory_part(const std::wstring& path) {
    const std::size_t slash = path.rfind(L'/');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

std::wstring name_part(const std::wstring& path) {
    const std::size_t slash = path.rfind(L'/');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::uint64_t random_bits() {
    std::uint64_t value = 0;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) return value;
    // Without the kernel's generator: the process, the time and a count. The file is
    // created exclusively, so a repeated name costs one more try, never a file.
    static std::atomic<std::uint64_t> count{0};
    value = (static_cast<std::uint64_t>(getpid()) << 40) ^ static_cast<std::uint64_t>(performance_counter()) ^
            (count.fetch_add(1) * 0x9E3779B97F4A7C15u);
    return value;
}

// ---- file contents ----

namespace {

// `flags` opened without waiting for a FIFO's other end, and the descriptor kept only
// when it names a regular file, made blocking again and noted as held.
std::int32_t open_regular_file(const std::wstring& path, int flags, DiskFile& file) {
    const int fd = open(native_path(path).c_str(), flags | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return status_from_errno(errno);
    struct stat info {};
    int status_flags = -1;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (status_flags = fcntl(fd, F_GETFL)) < 0 ||
        fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return access_denied;
    }
    file.value = fd;
    file.held = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), true};
    HeldFiles& files = held_files();
    std::lock_guard guard(files.lock);
    ++files.open[{file.held.device, file.held.inode}];
    return 0;
}

}  // namespace

std::int32_t open_file_to_read(const std::wstring& path, DiskFile& file) {
    return open_regular_file(path, O_RDONLY, file);
}

std::int32_t open_file_to_write(const std::wstring& path, DiskFile& file) {
    // A link put in the place of the file is not followed, and only a regular file is emptied.
    if (std::int32_t status = open_regular_file(path, O_WRONLY | O_NOFOLLOW, file); status != 0) return status;
    if (ftruncate(static_cast<int>(file.value), 0) == 0) return 0;
    const std::int32_t status = status_from_errno(errno);
    close_file(file);
    return status;
}

std::int32_t read_file_at(const DiskFile& file, std::int64_t offset, void* buffer, std::uint32_t bytes,
                          std::uint32_t& got) {
    got = 0;
    while (got < bytes) {
        const ssize_t count = pread(static_cast<int>(file.value), static_cast<char*>(buffer) + got, bytes - got,
                                    static_cast<off_t>(offset + got));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return status_from_errno(errno);
        if (count == 0) break;
        got += static_cast<std::uint32_t>(count);
    }
    return 0;
}

std::int32_t write_to_file(const DiskFile& file, const void* buffer, std::uint32_t bytes) {
    std::uint32_t done = 0;
    while (done < bytes) {
        const ssize_t count =
            write(static_cast<int>(file.value), static_cast<const char*>(buffer) + done, bytes - done);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return status_from_errno(errno);
        done += static_cast<std::uint32_t>(count);
    }
    return 0;
}

std::int32_t disk_file_size(const DiskFile& file, std::int64_t& size) {
    struct stat info {};
    if (fstat(static_cast<int>(file.value), &info) != 0) return status_from_errno(errno);
    size = static_cast<std::int64_t>(info.st_size);
    return 0;
}

std::int32_t close_file(DiskFile& file) {
    if (file.value < 0) return 0;
    const int fd = static_cast<int>(file.value);
    file.value = -1;
    note_file_closed(file.held);
    // The descriptor is gone even when close reports a failure; it is not retried.
    return close(fd) == 0 || errno == EINTR ? 0 : status_from_errno(errno);
}

}  // namespace os
