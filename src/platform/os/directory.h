// The names in an output's held directory: how the part files that runs left beside
// a destination are found.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/output_file.h"

namespace os {

struct DirectoryEntry {
    std::wstring name;
    bool regular = false;  // the entry itself is a regular file (a link is not one, whatever it names)
};

// Every name in the held directory but "." and "..", in the order the system gives
// them. Nothing in it is opened or followed. POSIX: openat(".", O_RDONLY |
// O_DIRECTORY) on the held descriptor, fdopendir and readdir, the kind from d_type or
// else fstatat(AT_SYMLINK_NOFOLLOW); Win32: FindFirstFileExW (FindExInfoBasic) and
// FindNextFileW on the directory's path, a regular file being one without
// FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_REPARSE_POINT or FILE_ATTRIBUTE_DEVICE.
// 0 or the status (0x80070003 when the directory is missing).
std::int32_t list_directory(const OutputDirectory& directory, std::vector<DirectoryEntry>& entries);

}  // namespace os
