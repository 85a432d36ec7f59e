// The held directory's names on Win32, where the directory is held by its path.
#include <windows.h>

#include <cwchar>

#include "platform/os.h"
#include "platform/os/directory.h"
#include "platform/windows/file_handles.h"

namespace os {

namespace {

// Ends a FindFirstFileExW search when the holder goes away.
struct Search {
    HANDLE value;
    ~Search() {
        if (value != INVALID_HANDLE_VALUE) FindClose(value);
    }
};

bool is_regular(const WIN32_FIND_DATAW& found) {
    return (found.dwFileAttributes &
            (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

}  // namespace

std::int32_t list_directory(const OutputDirectory& directory, std::vector<DirectoryEntry>& entries) {
    entries.clear();
    // The directory's path ends in its separator (or is empty: the current folder).
    const std::wstring pattern = windows::long_path(directory.path + L"*");
    WIN32_FIND_DATAW found{};
    // FindExInfoBasic leaves out the short names, which are not needed here.
    const Search search{FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                         FIND_FIRST_EX_LARGE_FETCH)};
    if (search.value == INVALID_HANDLE_VALUE) {
        // A folder without a single name (a drive's root) has nothing to match.
        const DWORD error = windows::failed_call_error();
        return error == ERROR_FILE_NOT_FOUND ? 0 : static_cast<std::int32_t>(HRESULT_FROM_WIN32(error));
    }
    do {
        if (std::wcscmp(found.cFileName, L".") == 0 || std::wcscmp(found.cFileName, L"..") == 0) continue;
        entries.push_back({found.cFileName, is_regular(found)});
    } while (FindNextFileW(search.value, &found));
    const DWORD error = windows::failed_call_error();
    return error == ERROR_NO_MORE_FILES ? 0 : static_cast<std::int32_t>(HRESULT_FROM_WIN32(error));
}

}  // namespace os
