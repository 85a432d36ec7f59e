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

// GetLastError after a call that failed; ERROR_GEN_FAILURE when it left no error
// there, so that a failure never reads as ERROR_SUCCESS.
DWORD failed_call_error();
// HRESULT_FROM_WIN32 of GetLastError after a failed call; E_FAIL when it left no error.
std::int32_t last_error_status();

// A path Win32's file calls take whatever its length: when its full path
// (GetFullPathNameW, so a relative path under a deep current folder counts as long)
// passes MAX_PATH, less the room a call may add, the "\\?\" form of that full path,
// which no length limit applies to; otherwise `path` as it is. The manifest's
// longPathAware lifts the limit too, but only where the system's LongPathsEnabled
// setting is on.
constexpr std::size_t longest_plain_path = MAX_PATH - 12;
std::wstring long_path(const std::wstring& path);
// The same with `room` characters still to be added to the path (a file name after a
// folder): the "\\?\" form when the full path and the room pass the limit.
std::wstring long_path(const std::wstring& path, std::size_t room);

// The volume serial number and file index of what `path` names (a directory too).
bool file_identity(const std::wstring& path, BY_HANDLE_FILE_INFORMATION& info);

}  // namespace os::windows
