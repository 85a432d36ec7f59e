// The held directory's names, read through its descriptor, so that a directory
// renamed meanwhile is still the one listed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os.h"
#include "platform/os/directory.h"
#include "platform/posix/file_status.h"

namespace os {

namespace {

// Whether the entry is a regular file, not following a link; d_type where the file
// system fills it in.
bool is_regular_entry(int directory, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_REG;
    struct stat info {};
    return fstatat(directory, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::int32_t list_directory(const OutputDirectory& directory, std::vector<DirectoryEntry>& entries) {
    entries.clear();
    // The held descriptor is O_PATH, which cannot be read: the directory it names is
    // opened again through it.
    const int fd = openat(static_cast<int>(directory.handle), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? posix::path_not_found : posix::status_from_errno(errno);
    DIR* listing = fdopendir(fd);
    if (listing == nullptr) {
        const int error = errno;
        close(fd);
        return posix::status_from_errno(error);
    }
    std::int32_t status = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(listing);
        if (entry == nullptr) {
            status = posix::status_from_errno(errno);
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        entries.push_back({utf8_to_wide(entry->d_name), is_regular_entry(fd, *entry)});
    }
    closedir(listing);  // closes fd too
    return status;
}

}  // namespace os
