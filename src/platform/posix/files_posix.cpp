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

HeldFile note_descriptor_open(int descriptor) {
    struct stat info {};
    if (fstat(descriptor, &info) != 0) return {};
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

// A descriptor opened with O_NONBLOCK (so as not to wait for a FIFO's writer) kept
// only when it is a regular file, and made blocking again; otherwise closed (a
// directory opens too; Windows refuses it, and so do we).
bool keep_regular(int fd) {
    struct stat info {};
    int status_flags = -1;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (status_flags = fcntl(fd, F_GETFL)) >= 0 &&
        fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) == 0)
        return true;
    close(fd);
    return false;
}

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
        case EEXIST: return win32_status(80);         // ERROR_FILE_EXISTS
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

namespace {

constexpr std::int32_t sharing_violation = win32_status(32);

struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool regular = false;
};

Identity identity_of_descriptor(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return {};
    return {info.st_dev, info.st_ino, true};
}

// What standard output and error were when the process started: start-up puts
// standard error onto /dev/null before any command looks.
const Identity standard_streams[2] = {identity_of_descriptor(STDOUT_FILENO), identity_of_descriptor(STDERR_FILENO)};

// The directory `path` lies in, for the *at calls that take a path.
std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether `path` is a mount point of its own (a file bind-mounted onto another).
bool is_mount_root(const std::string& path, const struct stat& info, const struct stat& directory) {
    if (info.st_dev != directory.st_dev) return true;
#ifdef STATX_ATTR_MOUNT_ROOT
    struct statx extended {};
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &extended) == 0 &&
        (extended.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
        return (extended.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
    return false;
}

}  // namespace

std::int32_t check_output_destination(const std::wstring& out_path, const std::wstring& destination) {
    const std::string native = native_path(destination);
    struct stat named {
    }, info{};
    const bool named_exists = stat(native_path(out_path).c_str(), &named) == 0;
    // Still a link after as many as a lookup follows: a loop, or a chain too long to
    // follow, whose end is never reached by name.
    if (lstat(native.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return status_from_errno(ELOOP);
    if (stat(native.c_str(), &info) != 0) {
        // What --out opens as but no link names (a descriptor link to a pipe, a
        // socket, a deleted file) is no file the run could replace.
        if (errno == ENOENT && named_exists) return access_denied;
        // A file that is not there yet is created beside; that step reports an
        // unreachable directory.
        return errno == ENOENT ? 0 : status_from_errno(errno);
    }
    if (named_exists && (named.st_dev != info.st_dev || named.st_ino != info.st_ino)) return access_denied;
    // A device, FIFO, socket or directory is never replaced or removed. The MP4's
    // index needs a file that can be read back and seeked, too. CreateFileW refuses
    // a directory as access denied, and so do we for all of them.
    if (!S_ISREG(info.st_mode)) return access_denied;
    // Read-only by its mode, for root too (access() lets root write anything), as
    // Windows' read-only attribute holds for every user.
    if ((info.st_mode & 0222) == 0) return access_denied;
    if (access(native.c_str(), W_OK) != 0) return status_from_errno(errno);
    // Refused now rather than by the rename at the end of the whole run.
    const std::string directory_path = directory_of(native);
    struct stat directory {};
    if (stat(directory_path.c_str(), &directory) != 0) return status_from_errno(errno);
    const uid_t user = geteuid();
    if ((directory.st_mode & S_ISVTX) && user != 0 && info.st_uid != user && directory.st_uid != user)
        return access_denied;
    if (is_mount_root(native, info, directory)) return sharing_violation;
    return 0;
}

int standard_stream_of(const std::wstring& path) {
    struct stat info {};
    if (stat(native_path(path).c_str(), &info) != 0) return 0;
    for (int stream = 0; stream < 2; ++stream) {
        const Identity& known = standard_streams[stream];
        if (known.regular && known.device == info.st_dev && known.inode == info.st_ino) return stream + 1;
    }
    return 0;
}

std::int32_t open_output_directory(const std::wstring& destination, OutputDirectory& directory) {
    close_output_directory(directory);
    directory.path = directory_part(destination);
    const std::string native = directory.path.empty() ? std::string(".") : native_path(directory.path);
    const int fd = open(native.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? path_not_found : status_from_errno(errno);
    directory.handle = fd;
    return 0;
}

void close_output_directory(OutputDirectory& directory) {
    if (directory.handle >= 0) close(static_cast<int>(directory.handle));
    directory.handle = -1;
}

namespace {

// Unnamed part files by the path they are to be given, each with a descriptor of
// this layer's own, so the file outlives its byte stream's Close until it is named.
struct UnnamedFiles {
    std::mutex lock;
    std::map<std::wstring, int> by_path;
};

UnnamedFiles& unnamed_files() {
    static UnnamedFiles* files = new UnnamedFiles;
    return *files;
}

// The descriptor of the unnamed file meant for `path`, or -1.
int unnamed_file(const std::wstring& path) {
    UnnamedFiles& files = unnamed_files();
    std::lock_guard guard(files.lock);
    auto it = files.by_path.find(path);
    return it == files.by_path.end() ? -1 : it->second;
}

void forget_unnamed_file(const std::wstring& path) {
    UnnamedFiles& files = unnamed_files();
    std::lock_guard guard(files.lock);
    auto it = files.by_path.find(path);
    if (it == files.by_path.end()) return;
    close(it->second);
    files.by_path.erase(it);
}

bool held_descriptor(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 && is_held(info);
}

}  // namespace

std::int32_t create_private_file(const std::wstring& path, int& descriptor) {
    descriptor = -1;
    const std::string native = native_path(path);
    struct stat info {};
    // The name in use, or promised to an unnamed file already.
    if (lstat(native.c_str(), &info) == 0 || unnamed_file(path) >= 0) return win32_status(80);  // ERROR_FILE_EXISTS
    int fd = open(directory_of(native).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) {
            const int error = errno;
            close(fd);
            return status_from_errno(error);
        }
        UnnamedFiles& files = unnamed_files();
        std::lock_guard guard(files.lock);
        if (auto it = files.by_path.find(path); it != files.by_path.end()) close(it->second);
        files.by_path[path] = own;
        descriptor = fd;
        return 0;
    }
    // Not supported by this file system (or a cause the named creation reports too).
    fd = open(native.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // With O_EXCL the name itself cannot be missing: a directory on the way is.
    if (fd < 0) return errno == ENOENT ? path_not_found : status_from_errno(errno);
    descriptor = fd;
    return 0;
}

bool output_file_size(const OutputDirectory& directory, const std::wstring& name, std::int64_t& size) {
    struct stat info {};
    if (const int unnamed = unnamed_file(directory.path + name); unnamed >= 0) {
        if (fstat(unnamed, &info) != 0) return false;
        size = static_cast<std::int64_t>(info.st_size);
        return true;
    }
    if (fstatat(static_cast<int>(directory.handle), native_path(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    size = static_cast<std::int64_t>(info.st_size);
    return true;
}

void take_on_access(const OutputDirectory& directory, const std::wstring& name, const std::wstring& destination) {
    const int dir = static_cast<int>(directory.handle);
    const int unnamed = unnamed_file(directory.path + name);
    const int fd = unnamed >= 0
                       ? fcntl(unnamed, F_DUPFD_CLOEXEC, 0)
                       : openat(dir, native_path(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat part {
    }, replaced{};
    if (fstat(fd, &part) == 0 && S_ISREG(part.st_mode)) {
        if (fstatat(dir, native_path(name_part(destination)).c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(replaced.st_mode)) {
            // Owner first: a change of owner clears the set-user-ID bits.
            if (replaced.st_uid != part.st_uid || replaced.st_gid != part.st_gid)
                if (fchown(fd, geteuid() == 0 ? replaced.st_uid : static_cast<uid_t>(-1), replaced.st_gid) != 0) {
                    // Not this process's to give: the new file stays its own.
                }
            fchmod(fd, replaced.st_mode & 0777);
        } else {
            // As open(0666) would have made it. The umask can only be read by
            // setting it; no other thread creates files at this point.
            const mode_t mask = umask(0);
            umask(mask);
            fchmod(fd, 0666 & ~mask);
        }
    }
    close(fd);
}

std::int32_t replace_file(const OutputDirectory& directory, const std::wstring& name, const std::wstring& destination) {
    const int dir = static_cast<int>(directory.handle);
    const std::string from = native_path(name);
    struct stat info {};
    // Windows refuses to rename a file an open handle holds without FILE_SHARE_DELETE.
    if (const int unnamed = unnamed_file(directory.path + name); unnamed >= 0) {
        if (held_descriptor(unnamed)) return sharing_violation;
        // The unnamed file gets its name in the directory, then takes the destination's.
        const std::string link = "/proc/self/fd/" + std::to_string(unnamed);
        if (linkat(AT_FDCWD, link.c_str(), dir, from.c_str(), AT_SYMLINK_FOLLOW) != 0) return status_from_errno(errno);
        forget_unnamed_file(directory.path + name);
    }
    if (fstatat(dir, from.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && is_held(info)) return sharing_violation;
    return renameat(dir, from.c_str(), dir, native_path(name_part(destination)).c_str()) == 0
               ? 0
               : status_from_errno(errno);
}

bool delete_output_file(const OutputDirectory& directory, const std::wstring& name) {
    const int dir = static_cast<int>(directory.handle);
    const std::string native = native_path(name);
    if (const int unnamed = unnamed_file(directory.path + name); unnamed >= 0) {
        if (held_descriptor(unnamed)) {
            errno = EBUSY;
            return false;
        }
        forget_unnamed_file(directory.path + name);
        return true;
    }
    struct stat info {};
    if (fstatat(dir, native.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && is_held(info)) {
        errno = EBUSY;
        return false;
    }
    return unlinkat(dir, native.c_str(), 0) == 0;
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

std::int32_t open_output_file(const OutputDirectory& directory, const std::wstring& name, bool for_writing,
                              DiskFile& file) {
    // An unnamed part file exists only through descriptors; a named one is opened in the
    // held directory, without following a link put in its place or waiting on a FIFO.
    const int unnamed = unnamed_file(directory.path + name);
    const int fd = unnamed >= 0 ? fcntl(unnamed, F_DUPFD_CLOEXEC, 0)
                                : openat(static_cast<int>(directory.handle), native_path(name).c_str(),
                                         (for_writing ? O_WRONLY : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return status_from_errno(errno);
    if (!keep_regular(fd)) return access_denied;
    // A descriptor of an unnamed file shares its position with this layer's own.
    if (for_writing && (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)) {
        const std::int32_t status = status_from_errno(errno);
        close(fd);
        return status;
    }
    file.value = fd;
    file.held = note_descriptor_open(fd);
    return 0;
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
