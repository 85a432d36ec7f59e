// The named part file of a recording that must survive a kill, and the positioned
// writes and flushes it is written with.
#include <windows.h>

#include "platform/os.h"

namespace os {

namespace {

std::int32_t last_status() {
    return static_cast<std::int32_t>(HRESULT_FROM_WIN32(GetLastError()));
}

HANDLE handle_of(const DiskFile& file) {
    return reinterpret_cast<HANDLE>(file.value);
}

}  // namespace

// Readers may look (FILE_SHARE_READ); no other handle may write or delete it while
// the run holds it, which is what tells a live part file from a dead one. Windows has
// no call that flushes a directory entry: NTFS journals the creation itself.
std::int32_t create_held_file(const OutputDirectory& directory, const std::wstring& name, DiskFile& file) {
    const std::wstring path = directory.path + name;
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return last_status();
    file.value = reinterpret_cast<std::intptr_t>(handle);
    return 0;
}

std::int32_t write_file_at(const DiskFile& file, std::int64_t offset, const void* buffer, std::uint32_t bytes) {
    std::uint32_t done = 0;
    while (done < bytes) {
        const std::uint64_t at = static_cast<std::uint64_t>(offset) + done;
        OVERLAPPED position{};
        position.Offset = static_cast<DWORD>(at);
        position.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD count = 0;
        if (!WriteFile(handle_of(file), static_cast<const char*>(buffer) + done, bytes - done, &count, &position))
            return last_status();
        if (count == 0) return static_cast<std::int32_t>(HRESULT_FROM_WIN32(ERROR_WRITE_FAULT));
        done += count;
    }
    return 0;
}

std::int32_t flush_file_data(const DiskFile& file) {
    return FlushFileBuffers(handle_of(file)) ? 0 : last_status();
}

std::int32_t set_file_length(const DiskFile& file, std::int64_t length) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = length;
    return SetFileInformationByHandle(handle_of(file), FileEndOfFileInfo, &end, sizeof end) ? 0 : last_status();
}

}  // namespace os
