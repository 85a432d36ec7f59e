// The output file on POSIX: the held directory, the private part file (unnamed where
// the file system allows), the rename into place, and the part file's bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/os.h"
#include "platform/posix/file_status.h"

namespace os {

using posix::access_denied;
using posix::directory_of;
using posix::file_exists;
using posix::is_held;
using posix::keep_regular;
using posix::path_not_found;
using posix::sharing_violation;
using posix::status_from_errno;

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
    if (lstat(native.c_str(), &info) == 0 || unnamed_file(path) >= 0) return file_exists;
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
