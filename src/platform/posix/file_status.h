// What the POSIX file services share: errno as the HRESULTs Windows' file calls give,
// the files this process holds open, and descriptors kept only for regular files.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace os::posix {

constexpr std::int32_t win32_status(std::uint32_t code) {
    return static_cast<std::int32_t>(0x80070000u | code);
}

constexpr std::int32_t file_not_found = win32_status(2);
constexpr std::int32_t path_not_found = win32_status(3);
constexpr std::int32_t access_denied = win32_status(5);
constexpr std::int32_t sharing_violation = win32_status(32);
constexpr std::int32_t file_exists = win32_status(80);

// The HRESULT Windows' file calls give for the same cause.
std::int32_t status_from_errno(int error);

// Whether the file is noted open by this process (note_file_open, note_descriptor_open).
bool is_held(const struct stat& info);

// A descriptor opened with O_NONBLOCK (so as not to wait for a FIFO's writer) kept
// only when it is a regular file, and made blocking again; otherwise closed (a
// directory opens too; Windows refuses it, and so do we).
bool keep_regular(int fd);

}  // namespace os::posix
