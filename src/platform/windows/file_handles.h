// What the Win32 file services share: a handle that closes itself, the status of a
// failed call, and paths in the form Win32's file calls take whatever their length.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace os::windows {

// Closes a file handle when the holder goes away.
struct FileHandle {
    HANDLE value;
    explicit FileHandle(HANDLE handle) : value(handle) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (value != INVALID_HANDLE_VALUE) CloseHandle(value);
    }
};

constexpr std::int32_t access_denied = static_cast<std::int32_t>(0x80070005u);

// HRESULT_FROM_WIN32 of GetLastError; E_FAIL when a failed call left no error.
std::int32_t last_error_status();

// A path Win32's file calls take whatever its length: past MAX_PATH (less the room a
// call may add) the "\\?\" form of its full path, which no length limit applies to.
// The manifest's longPathAware lifts the limit too, but only where the system's
// LongPathsEnabled setting is on.
constexpr std::size_t longest_plain_path = MAX_PATH - 12;
std::wstring long_path(const std::wstring& path);

// The volume serial number and file index of what `path` names (a directory too).
bool file_identity(const std::wstring& path, BY_HANDLE_FILE_INFORMATION& info);

}  // namespace os::windows
