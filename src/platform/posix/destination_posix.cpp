// The destination of an output on POSIX: the file that writing `--out` would write
// (links followed), whether the run may replace it, and the parts of its path.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "platform/os.h"
#include "platform/posix/file_status.h"

namespace os {

using posix::access_denied;
using posix::sharing_violation;
using posix::status_from_errno;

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

// The directory `path` lies in, for the calls that take a path.
std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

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

}  // namespace os
