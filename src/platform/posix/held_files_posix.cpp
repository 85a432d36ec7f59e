// The named part file of a recording that must survive a kill, and the positioned
// writes and flushes it is written with.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os.h"

namespace os {

namespace {

constexpr std::int32_t win32_status(std::uint32_t code) {
    return static_cast<std::int32_t>(0x80070000u | code);
}

// The HRESULT Windows' file calls give for the causes these calls meet.
std::int32_t status_of(int error) {
    switch (error) {
        case EEXIST: return win32_status(80);  // ERROR_FILE_EXISTS
        case ENOENT:
        case ENOTDIR: return win32_status(3);  // ERROR_PATH_NOT_FOUND
        case EACCES:
        case EPERM:
        case EROFS: return win32_status(5);  // ERROR_ACCESS_DENIED
        case ENOSPC:
        case EDQUOT: return win32_status(112);                   // ERROR_DISK_FULL
        case EFBIG: return win32_status(223);                    // ERROR_FILE_TOO_LARGE
        case EIO: return win32_status(29);                       // ERROR_WRITE_FAULT
        case ENOMEM: return win32_status(14);                    // E_OUTOFMEMORY
        default: return static_cast<std::int32_t>(0x80004005u);  // E_FAIL
    }
}

// The directory's entry made durable: its O_PATH descriptor cannot be synced itself.
int sync_directory(int directory) {
    const int fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int error = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    // File systems that cannot sync a directory have nothing more to make durable.
    return error == EINVAL ? 0 : error;
}

}  // namespace

std::int32_t create_held_file(const OutputDirectory& directory, const std::wstring& name, DiskFile& file) {
    const int dir = static_cast<int>(directory.handle);
    const int fd = openat(dir, native_path(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return status_of(errno);
    // Another process that tests the new file in the instant before it is locked holds
    // a shared lock for as long as it looks: waited for, never a failure.
    int error = 0;
    while (flock(fd, LOCK_EX) != 0 && (error = errno) == EINTR) error = 0;
    if (error == 0) error = sync_directory(dir);
    if (error != 0) {
        close(fd);
        unlinkat(dir, native_path(name).c_str(), 0);
        return status_of(error);
    }
    file.value = fd;
    file.held = note_descriptor_open(fd);
    return 0;
}

std::int32_t write_file_at(const DiskFile& file, std::int64_t offset, const void* buffer, std::uint32_t bytes) {
    std::uint32_t done = 0;
    while (done < bytes) {
        const ssize_t count = pwrite(static_cast<int>(file.value), static_cast<const char*>(buffer) + done,
                                     bytes - done, static_cast<off_t>(offset + done));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return status_of(errno);
        done += static_cast<std::uint32_t>(count);
    }
    return 0;
}

std::int32_t flush_file_data(const DiskFile& file) {
    int result;
    do result = fdatasync(static_cast<int>(file.value));
    while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : status_of(errno);
}

std::int32_t set_file_length(const DiskFile& file, std::int64_t length) {
    return ftruncate(static_cast<int>(file.value), static_cast<off_t>(length)) == 0 ? 0 : status_of(errno);
}

}  // namespace os
