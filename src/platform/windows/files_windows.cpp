// Files on Win32 by path: deletion, sizes, identity, and inputs that must be files on
// a disk.
#include <windows.h>

#include <io.h>

#include <cstdio>

#include "platform/os.h"
#include "platform/windows/file_handles.h"

namespace os {

namespace windows {

DWORD failed_call_error() {
    const DWORD error = GetLastError();
    return error == ERROR_SUCCESS ? static_cast<DWORD>(ERROR_GEN_FAILURE) : error;
}

std::int32_t last_error_status() {
    const DWORD error = GetLastError();
    return error == ERROR_SUCCESS ? static_cast<std::int32_t>(0x80004005u)  // E_FAIL
                                  : static_cast<std::int32_t>(HRESULT_FROM_WIN32(error));
}

std::wstring long_path(const std::wstring& path, std::size_t room) {
    if (path.empty() || path.rfind(L"\\\\?\\", 0) == 0) return path;
    // The Unicode GetFullPathNameW takes and gives paths of up to 32,767 characters; it
    // only combines the path with the current folder and touches no file
    // (https://learn.microsoft.com/en-us/windows/win32/api/fileapi/nf-fileapi-getfullpathnamew).
    DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (length == 0) return path;
    std::wstring full(length, L'\0');
    length = GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
    if (length == 0 || length >= full.size()) return path;
    full.resize(length);
    if (full.size() + room < longest_plain_path) return path;
    if (full.rfind(L"\\\\.\\", 0) == 0) return path;  // a device
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::wstring long_path(const std::wstring& path) {
    return long_path(path, 0);
}

bool file_identity(const std::wstring& path, BY_HANDLE_FILE_INFORMATION& info) {
    // Attribute access and backup semantics open directories and files in use alike.
    FileHandle file(CreateFileW(long_path(path).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (file.value == INVALID_HANDLE_VALUE) return false;
    return GetFileInformationByHandle(file.value, &info) != 0;
}

}  // namespace windows

using windows::file_identity;
using windows::FileHandle;
using windows::long_path;

// ---- files ----

std::wstring system_path(const std::wstring& path) {
    return long_path(path);
}

bool delete_file(const std::wstring& path) {
    return DeleteFileW(long_path(path).c_str()) != 0;
}

// Windows refuses to delete a file held open by itself.
HeldFile note_file_open(const std::wstring&) {
    return {};
}

HeldFile note_descriptor_open(int) {
    return {};
}

void note_file_closed(HeldFile& file) {
    file.held = false;
}

bool file_size(const std::wstring& path, std::int64_t& size) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(long_path(path).c_str(), GetFileExInfoStandard, &data)) return false;
    size = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    return true;
}

std::FILE* open_for_reading(const std::wstring& path) {
    std::FILE* file = _wfopen(long_path(path).c_str(), L"rb");
    if (!file) return nullptr;
    // A pipe or a device (CON, NUL, a COM port) could block a read or never end.
    if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)))) != FILE_TYPE_DISK) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

bool opens_as_non_regular_file(const std::wstring& path) {
    FileHandle file(CreateFileW(long_path(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.value == INVALID_HANDLE_VALUE) return false;
    return GetFileType(file.value) != FILE_TYPE_DISK;
}

bool same_file(const std::wstring& a, const std::wstring& b) {
    BY_HANDLE_FILE_INFORMATION first{}, second{};
    if (!file_identity(a, first) || !file_identity(b, second)) return false;
    return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber && first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

bool is_standard_input(const std::wstring& path) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE || GetFileType(input) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION first{}, second{};
    if (!GetFileInformationByHandle(input, &first) || !file_identity(path, second)) return false;
    return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber && first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

}  // namespace os
