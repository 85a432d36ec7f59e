// The output file on POSIX: the held directory, the private part file (unnamed where
// the file system allows), the rename into place, and the part file's bytes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/os.h"
#include "platform/posix/file_status.h"

namespace os {

using posix::access_denied;
using posix::file_exists;
using posix::is_held;
using posix::keep_regular;
using posix::path_not_found;
using posix::sharing_violation;
using posix::status_from_errno;

namespace {

// What this layer made in output directories, each by its path: the held directories
// (so that a part file is created through the one its run holds), and the part files,
// each with a descriptor of this layer's own that duplicates the creating one. Every
// later use of a part file (its size, the fast-start copy, its access at the end) goes
// through that descriptor to the file that was made, never to whatever its name leads
// to by then; and an unnamed one outlives its byte stream's Close until it is named.
struct PartFile {
    int descriptor = -1;
    bool named = false;
};

struct Registry {
    std::mutex lock;
    std::map<std::wstring, int> directories;
    std::map<std::wstring, PartFile> parts;
};

Registry& registry() {
    static Registry* made = new Registry;  // never destroyed: a late release may still ask
    return *made;
}

// The part file made for `path`; descriptor -1 when there is none.
PartFile part_file(const std::wstring& path) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    auto it = r.parts.find(path);
    return it == r.parts.end() ? PartFile{} : it->second;
}

void note_part_file(const std::wstring& path, PartFile part) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    if (auto it = r.parts.find(path); it != r.parts.end()) close(it->second.descriptor);
    r.parts[path] = part;
}

void note_part_file_named(const std::wstring& path) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    if (auto it = r.parts.find(path); it != r.parts.end()) it->second.named = true;
}

void forget_part_file(const std::wstring& path) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    auto it = r.parts.find(path);
    if (it == r.parts.end()) return;
    close(it->second.descriptor);
    r.parts.erase(it);
}

bool held_descriptor(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 && is_held(info);
}

std::string directory_name(const std::wstring& path) {
    return path.empty() ? std::string(".") : native_path(path);
}

// The directory a part file at `path` is made in: the held one of its run, or, for a
// path in no held directory, that directory opened for the one call.
struct CreationDirectory {
    int fd = -1;
    bool own = false;
    std::int32_t status = 0;
    explicit CreationDirectory(const std::wstring& path) {
        {
            Registry& r = registry();
            std::lock_guard guard(r.lock);
            if (auto it = r.directories.find(path); it != r.directories.end()) fd = it->second;
        }
        if (fd >= 0) return;
        fd = open(directory_name(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        own = fd >= 0;
        if (fd < 0) status = errno == ENOENT || errno == ENOTDIR ? path_not_found : status_from_errno(errno);
    }
    CreationDirectory(const CreationDirectory&) = delete;
    CreationDirectory& operator=(const CreationDirectory&) = delete;
    ~CreationDirectory() {
        if (own) close(fd);
    }
};

}  // namespace

std::int32_t open_output_directory(const std::wstring& destination, OutputDirectory& directory) {
    close_output_directory(directory);
    directory.path = directory_part(destination);
    const int fd = open(directory_name(directory.path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? path_not_found : status_from_errno(errno);
    directory.handle = fd;
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    r.directories[directory.path] = fd;
    return 0;
}

void close_output_directory(OutputDirectory& directory) {
    if (directory.handle < 0) return;
    {
        Registry& r = registry();
        std::lock_guard guard(r.lock);
        auto it = r.directories.find(directory.path);
        if (it != r.directories.end() && it->second == directory.handle) r.directories.erase(it);
    }
    close(static_cast<int>(directory.handle));
    directory.handle = -1;
}

std::int32_t create_private_file(const std::wstring& path, int& descriptor) {
    descriptor = -1;
    const CreationDirectory directory(directory_part(path));
    if (directory.fd < 0) return directory.status;
    const std::string name = native_path(name_part(path));
    struct stat info {};
    // The name in use, or promised to an unnamed file already.
    if (fstatat(directory.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 || part_file(path).descriptor >= 0)
        return file_exists;
    PartFile part;
    int fd = openat(directory.fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Not supported by this file system (or a cause the named creation reports too).
        fd = openat(directory.fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // With O_EXCL the name itself cannot be missing: a directory on the way is.
        if (fd < 0) return errno == ENOENT ? path_not_found : status_from_errno(errno);
        part.named = true;
        // Held while the run has it, so that a look for leftovers tells it from a dead
        // run's; a file system without locks still gets its MP4.
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    part.descriptor = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (part.descriptor < 0) {
        const int error = errno;
        if (part.named) unlinkat(directory.fd, name.c_str(), 0);
        close(fd);
        return status_from_errno(error);
    }
    note_part_file(path, part);
    descriptor = fd;
    return 0;
}

bool output_file_size(const OutputDirectory& directory, const std::wstring& name, std::int64_t& size) {
    struct stat info {};
    if (const PartFile part = part_file(directory.path + name); part.descriptor >= 0) {
        if (fstat(part.descriptor, &info) != 0) return false;
        size = static_cast<std::int64_t>(info.st_size);
        return true;
    }
    if (fstatat(static_cast<int>(directory.handle), native_path(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    size = static_cast<std::int64_t>(info.st_size);
    return true;
}

namespace {

// A descriptor of its own of `name` in the directory: the part file this layer made,
// or else the name opened without following a link or waiting on a FIFO.
int open_part_file(const OutputDirectory& directory, const std::wstring& name, int access) {
    if (const PartFile part = part_file(directory.path + name); part.descriptor >= 0)
        return fcntl(part.descriptor, F_DUPFD_CLOEXEC, 0);
    return openat(static_cast<int>(directory.handle), native_path(name).c_str(),
                  access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

void take_on_access(const OutputDirectory& directory, const std::wstring& name, const std::wstring& destination) {
    const int dir = static_cast<int>(directory.handle);
    const int fd = open_part_file(directory, name, O_RDONLY);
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
    const std::wstring path = directory.path + name;
    const std::string from = native_path(name);
    struct stat info {};
    // Windows refuses to rename a file an open handle holds without FILE_SHARE_DELETE.
    if (const PartFile part = part_file(path); part.descriptor >= 0) {
        if (held_descriptor(part.descriptor)) return sharing_violation;
        if (!part.named) {
            // The unnamed file gets its name in the directory, then takes the destination's.
            const std::string link = "/proc/self/fd/" + std::to_string(part.descriptor);
            if (linkat(AT_FDCWD, link.c_str(), dir, from.c_str(), AT_SYMLINK_FOLLOW) != 0)
                return status_from_errno(errno);
            note_part_file_named(path);
        }
    } else if (fstatat(dir, from.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && is_held(info)) {
        return sharing_violation;
    }
    if (renameat(dir, from.c_str(), dir, native_path(name_part(destination)).c_str()) != 0)
        return status_from_errno(errno);
    forget_part_file(path);
    return 0;
}

bool delete_output_file(const OutputDirectory& directory, const std::wstring& name) {
    const int dir = static_cast<int>(directory.handle);
    const std::wstring path = directory.path + name;
    const std::string native = native_path(name);
    if (const PartFile part = part_file(path); part.descriptor >= 0) {
        if (held_descriptor(part.descriptor)) {
            errno = EBUSY;
            return false;
        }
        // An unnamed part file simply goes with its last descriptor.
        const bool removed = !part.named || unlinkat(dir, native.c_str(), 0) == 0;
        const int error = errno;
        forget_part_file(path);
        errno = error;
        return removed;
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
    const int fd = open_part_file(directory, name, for_writing ? O_WRONLY : O_RDONLY);
    if (fd < 0) return status_from_errno(errno);
    if (!keep_regular(fd)) return access_denied;
    // A descriptor of a part file this layer made shares its position with its own.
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
        if (count < 0) return errno == EIO ? posix::win32_status(30) : status_from_errno(errno);  // ERROR_READ_FAULT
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

bool held_by_another_process(const DiskFile& file) {
    int result;
    do result = flock(static_cast<int>(file.value), LOCK_SH | LOCK_NB);
    while (result != 0 && errno == EINTR);
    return result != 0 && errno == EWOULDBLOCK;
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
