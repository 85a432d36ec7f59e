// The output file on Win32: the directory of the part file (which MFCreateFile
// creates), the rename into place, and the part file's bytes.
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "platform/os.h"
#include "platform/windows/file_handles.h"

namespace os {

using windows::access_denied;
using windows::failed_call_error;
using windows::FileHandle;
using windows::last_error_status;
using windows::long_path;
using windows::longest_plain_path;

namespace {

// The part file's name: "." + up to 40 characters + "." + 16 hex digits + ".quillmere-part".
constexpr std::size_t longest_part_name = 73;

}  // namespace

std::int32_t open_output_directory(const std::wstring& destination, OutputDirectory& directory) {
    // In the "\\?\" form when the part file's path may pass MAX_PATH: that path also
    // goes to MFCreateFile and the sink writer.
    // Decided on the full path: a relative --out under a deep current folder is long too.
    const std::wstring folder = directory_part(destination), named = folder.empty() ? L".\\" : folder;
    const std::wstring system = long_path(named, longest_part_name);
    directory.path = system == named ? folder : system;
    if (!directory.path.empty() && directory.path.back() != L'\\') directory.path += L'\\';
    directory.handle = -1;
    return 0;
}

void close_output_directory(OutputDirectory& directory) {
    directory.handle = -1;
}

std::int32_t create_private_file(const std::wstring&, int& descriptor) {
    descriptor = -1;
    return static_cast<std::int32_t>(0x80004001u);  // E_NOTIMPL: MFCreateFile creates the part file here
}

bool output_file_size(const OutputDirectory& directory, const std::wstring& name, std::int64_t& size) {
    return file_size(directory.path + name, size);
}

void take_on_access(const OutputDirectory& directory, const std::wstring& name, const std::wstring& destination) {
    // What ReplaceFileW keeps and a rename would lose: the replaced file's creation
    // time and its hidden, system, archive and not-indexed attributes. Its ACL is not
    // copied: the new file has the one its directory gives.
    const std::wstring old_path = long_path(destination), part = directory.path + name;
    const DWORD attributes = GetFileAttributesW(old_path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    FILETIME created{};
    bool have_time = false;
    {
        FileHandle old(CreateFileW(old_path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
        have_time = old.value != INVALID_HANDLE_VALUE && GetFileTime(old.value, &created, nullptr, nullptr);
    }
    if (have_time) {
        FileHandle made(CreateFileW(part.c_str(), FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        if (made.value != INVALID_HANDLE_VALUE) SetFileTime(made.value, &created, nullptr, nullptr);
    }
    constexpr DWORD kept =
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if (attributes & kept) SetFileAttributesW(part.c_str(), (attributes & kept) | FILE_ATTRIBUTE_ARCHIVE);
}

namespace {

// FileRenameInfoEx and its flags, named here: some SDK headers hide them behind a
// version test that no _WIN32_WINNT value passes.
constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD rename_flag_replace_if_exists = 0x1, rename_flag_posix_semantics = 0x2;

// The rename onto a file that handles sharing delete still hold open, where the
// system has it (Windows 10 1607 and later, on NTFS): FileRenameInfoEx with POSIX
// semantics. ERROR_NOT_SUPPORTED (or the like) when it cannot be used here.
DWORD rename_over_open_handles(const std::wstring& from, const std::wstring& to) {
    FileHandle file(CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.value == INVALID_HANDLE_VALUE) return failed_call_error();
    DWORD length = GetFullPathNameW(to.c_str(), 0, nullptr, nullptr);
    if (length == 0) return failed_call_error();
    std::wstring full(length, L'\0');
    length = GetFullPathNameW(to.c_str(), length, full.data(), nullptr);
    if (length == 0 || length >= full.size()) return ERROR_INVALID_NAME;
    full.resize(length);
    const std::size_t name_bytes = full.size() * sizeof(wchar_t);
    const std::size_t bytes = offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t);
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[bytes]());
    if (!buffer) return ERROR_NOT_ENOUGH_MEMORY;
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.get());
    // The first member is the Flags word of FileRenameInfoEx (ReplaceIfExists in older headers).
    const DWORD flags = rename_flag_replace_if_exists | rename_flag_posix_semantics;
    std::memcpy(info, &flags, sizeof flags);
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, full.c_str(), name_bytes);
    if (SetFileInformationByHandle(file.value, file_rename_info_ex, info, static_cast<DWORD>(bytes)))
        return ERROR_SUCCESS;
    return failed_call_error();
}

bool is_brief_hold(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// A scanner or an indexer opens a new file for a moment: the rename, the removal and
// the opening of a part file are tried again for about this long, unless a stop is
// asked for meanwhile.
constexpr int brief_hold_tries = 20;
constexpr DWORD brief_hold_pause_ms = 100;

// Calls `attempt` (which gives ERROR_SUCCESS or the error of its failed call) until it
// succeeds, fails for another cause than a brief hold, a stop is requested or the
// tries are used up; its last answer.
template <class Attempt>
DWORD through_brief_holds(Attempt attempt) {
    DWORD error = ERROR_SUCCESS;
    for (int tried = 0; tried < brief_hold_tries; ++tried) {
        if (tried > 0) {
            if (stop_requested()) break;
            Sleep(brief_hold_pause_ms);
        }
        error = attempt();
        if (error == ERROR_SUCCESS || !is_brief_hold(error)) break;
    }
    return error;
}

std::int32_t status_of(DWORD error) {
    return error == ERROR_SUCCESS ? 0 : static_cast<std::int32_t>(HRESULT_FROM_WIN32(error));
}

}  // namespace

std::int32_t replace_file(const OutputDirectory& directory, const std::wstring& name, const std::wstring& destination) {
    const std::wstring from = directory.path + name, to = long_path(destination);
    return status_of(through_brief_holds([&]() -> DWORD {
        if (rename_over_open_handles(from, to) == ERROR_SUCCESS) return ERROR_SUCCESS;
        // Without FileRenameInfoEx here (an older Windows, another file system, Wine),
        // or refused: the classic call, which fails while any other handle is open on `to`.
        return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) ? ERROR_SUCCESS : failed_call_error();
    }));
}

bool delete_output_file(const OutputDirectory& directory, const std::wstring& name) {
    const std::wstring path = long_path(directory.path + name);
    const DWORD error =
        through_brief_holds([&]() -> DWORD { return DeleteFileW(path.c_str()) ? ERROR_SUCCESS : failed_call_error(); });
    SetLastError(error);
    return error == ERROR_SUCCESS;
}

// ---- file contents ----

namespace {

// A handle kept only when it names a file on a disk (not a pipe or a device).
std::int32_t keep_disk_file(HANDLE handle, DiskFile& file) {
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return access_denied;
    }
    file.value = reinterpret_cast<std::intptr_t>(handle);
    return 0;
}

HANDLE handle_of(const DiskFile& file) {
    return reinterpret_cast<HANDLE>(file.value);
}

}  // namespace

std::int32_t open_output_file(const OutputDirectory& directory, const std::wstring& name, bool for_writing,
                              DiskFile& file) {
    // Others may read while the rewrite reads or writes (a scanner's look at a new
    // file), and a scanner's brief hold is waited out as for the rename.
    const std::wstring path = directory.path + name;
    HANDLE handle = INVALID_HANDLE_VALUE;
    const DWORD error = through_brief_holds([&]() -> DWORD {
        handle = for_writing ? CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, TRUNCATE_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr)
                             : CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        return handle != INVALID_HANDLE_VALUE ? ERROR_SUCCESS : failed_call_error();
    });
    if (handle == INVALID_HANDLE_VALUE) return status_of(error);
    return keep_disk_file(handle, file);
}

std::int32_t read_file_at(const DiskFile& file, std::int64_t offset, void* buffer, std::uint32_t bytes,
                          std::uint32_t& got) {
    got = 0;
    while (got < bytes) {
        // On a handle opened for synchronous access the offset in the OVERLAPPED is
        // where the read starts, and the call returns when it is done.
        const std::uint64_t at = static_cast<std::uint64_t>(offset) + got;
        OVERLAPPED position{};
        position.Offset = static_cast<DWORD>(at);
        position.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD count = 0;
        if (!ReadFile(handle_of(file), static_cast<char*>(buffer) + got, bytes - got, &count, &position)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return last_error_status();
        }
        if (count == 0) break;
        got += count;
    }
    return 0;
}

std::int32_t write_to_file(const DiskFile& file, const void* buffer, std::uint32_t bytes) {
    std::uint32_t done = 0;
    while (done < bytes) {
        DWORD count = 0;
        if (!WriteFile(handle_of(file), static_cast<const char*>(buffer) + done, bytes - done, &count, nullptr))
            return last_error_status();
        if (count == 0) return static_cast<std::int32_t>(HRESULT_FROM_WIN32(ERROR_WRITE_FAULT));
        done += count;
    }
    return 0;
}

std::int32_t open_input_file(const std::wstring& path, DiskFile& file) {
    return keep_disk_file(
        CreateFileW(windows::long_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr),
        file);
}

bool held_by_another_process(const DiskFile&) {
    return false;
}

std::int32_t disk_file_size(const DiskFile& file, std::int64_t& size) {
    LARGE_INTEGER value{};
    if (!GetFileSizeEx(handle_of(file), &value)) return last_error_status();
    size = value.QuadPart;
    return 0;
}

std::int32_t close_file(DiskFile& file) {
    if (file.value == -1) return 0;
    const HANDLE handle = handle_of(file);
    file.value = -1;
    return CloseHandle(handle) ? 0 : last_error_status();
}

}  // namespace os
