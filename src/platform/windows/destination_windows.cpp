// The destination of an output on Win32: the file that writing `--out` would write
// (reparse points followed), whether the run may replace it, and the parts of its path.
#include <windows.h>

#include <atomic>

#include "platform/os.h"
#include "platform/windows/file_handles.h"

namespace os {

using windows::access_denied;
using windows::FileHandle;
using windows::long_path;

std::wstring resolve_links(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(long_path(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return path;
    // Opening follows the link; a dangling one is replaced like a file.
    FileHandle file(CreateFileW(long_path(path).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (file.value == INVALID_HANDLE_VALUE) return path;
    const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
    DWORD length = GetFinalPathNameByHandleW(file.value, nullptr, 0, flags);
    if (length == 0) return path;
    std::wstring target(length, L'\0');
    length = GetFinalPathNameByHandleW(file.value, target.data(), length, flags);
    if (length == 0 || length >= target.size()) return path;
    target.resize(length);
    // "\\?\C:\..." and "\\?\UNC\server\..." back to their usual spellings.
    if (target.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + target.substr(8);
    if (target.rfind(L"\\\\?\\", 0) == 0) return target.substr(4);
    return target;
}

namespace {

// FILE_SUPPORTS_POSIX_UNLINK_RENAME, named here: older SDK headers lack it, and
// Microsoft's page of GetVolumeInformationByHandleW does not list it.
constexpr DWORD supports_posix_unlink_rename = 0x400;

// Whether the volume of `file` renames onto a file that others hold open with delete
// sharing (POSIX semantics: NTFS from Windows 10 1607 on). False where the volume does
// not say so (FAT32, exFAT) or cannot be asked: SMB does not support volume management
// functions (https://learn.microsoft.com/en-us/windows/win32/api/fileapi/nf-fileapi-getvolumeinformationbyhandlew).
bool renames_over_open_files(HANDLE file) {
    DWORD flags = 0;
    return GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
           (flags & supports_posix_unlink_rename) != 0;
}

std::int32_t held_status(DWORD error) {
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED)
        return static_cast<std::int32_t>(HRESULT_FROM_WIN32(error));
    return 0;
}

}  // namespace

std::int32_t check_output_destination(const std::wstring&, const std::wstring& path) {
    // A device (NUL, CON, COM1, a pipe) is no file: its full path lies in the device
    // namespace. It is refused as CreateFileW refuses a directory, access denied;
    // the MP4's index needs a file that can be read back and seeked.
    DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (length > 0) {
        std::wstring full(length, L'\0');
        length = GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
        if (length > 0 && length < full.size() && full.rfind(L"\\\\.\\", 0) == 0) return access_denied;
    }
    const DWORD attributes = GetFileAttributesW(long_path(path).c_str());
    // Not there: it is created beside, and that step reports an unreachable directory.
    if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY)) return access_denied;
    // Another handle without FILE_SHARE_DELETE (a player showing the last output, a
    // thumbnailer, a scanner) would make the rename at the end fail after the whole
    // run: a sharing violation now fails the run before any frame is read.
    const std::wstring system = long_path(path);
    {
        FileHandle held(CreateFileW(system.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        if (held.value == INVALID_HANDLE_VALUE) return held_status(windows::failed_call_error());
        if (renames_over_open_files(held.value)) return 0;
    }
    // Without POSIX rename semantics MoveFileExW cannot replace a file that any other
    // handle holds, delete sharing or not: a holder of any kind is refused now. Opened
    // with no sharing at all, the file is refused while another handle has it open.
    FileHandle alone(CreateFileW(system.c_str(), DELETE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return alone.value == INVALID_HANDLE_VALUE ? held_status(windows::failed_call_error()) : 0;
}

int standard_stream_of(const std::wstring&) {
    return 0;
}

std::wstring directory_part(const std::wstring& path) {
    const std::size_t separator = path.find_last_of(L"\\/:");
    return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator + 1);
}

std::wstring name_part(const std::wstring& path) {
    const std::size_t separator = path.find_last_of(L"\\/:");
    return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

std::uint64_t random_bits() {
    // The name only has to differ between runs and attempts; the file is created
    // exclusively, so a repeated name costs one more try, never a file.
    static std::atomic<std::uint64_t> count{0};
    std::uint64_t value = (static_cast<std::uint64_t>(GetCurrentProcessId()) << 40) ^
                          static_cast<std::uint64_t>(performance_counter()) ^ (count.fetch_add(1) << 20);
    // splitmix64's finaliser spreads every input bit over the result.
    value += 0x9E3779B97F4A7C15u;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9u;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBu;
    return value ^ (value >> 31);
}

}  // namespace os
