// The Windows platform checks of what depends on the volume, the path's length and
// the console: a held --out refused where the volume cannot rename over open files,
// input and output paths whose full path passes MAX_PATH, the part file's opening
// through a scanner's brief hold, and the console events that stop a run.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/os.h"
#include "platform/windows/console_control.h"

#include "platform_check.h"

namespace {

constexpr std::int32_t sharing_violation = static_cast<std::int32_t>(0x80070020u);

std::wstring check_directory() {
    wchar_t base[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, base);
    std::wstring dir = std::wstring(base, length) + L"qm_volume_check_" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(dir.c_str(), nullptr);
    return dir;
}

bool make_file(const std::wstring& path, const char* bytes) {
    HANDLE file = CreateFileW((L"\\\\?\\" + path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    const bool ok =
        file != INVALID_HANDLE_VALUE &&
        WriteFile(file, bytes, static_cast<DWORD>(std::char_traits<char>::length(bytes)), &written, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return ok;
}

// Folders under `base` until the path is at least `length` characters; the folders made.
std::vector<std::wstring> deep_folders(const std::wstring& base, std::size_t length, std::wstring& deep) {
    std::vector<std::wstring> made;
    deep = base;
    while (deep.size() < length) {
        deep += L"\\" + std::wstring(40, L'd');
        made.push_back(deep);
        CreateDirectoryW((L"\\\\?\\" + deep).c_str(), nullptr);
    }
    return made;
}

void remove_folders(const std::vector<std::wstring>& folders) {
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) RemoveDirectoryW((L"\\\\?\\" + *it).c_str());
}

}  // namespace

bool volume_renames_over_open_files(const std::wstring& path) {
    HANDLE file =
        CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD flags = 0;
    const bool asked = GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0);
    CloseHandle(file);
    return asked && (flags & 0x400);  // FILE_SUPPORTS_POSIX_UNLINK_RENAME
}

// Where the volume cannot rename over open files, an --out that another program holds
// in any way is refused before the run starts; where it can, a holder with delete
// sharing is let through. Either way a file nobody holds is accepted.
void check_holders_by_volume() {
    const std::wstring dir = check_directory(), out = dir + L"\\held.mp4";
    bool ok = make_file(out, "old");
    const bool posix = volume_renames_over_open_files(out);
    std::printf("note: this volume %s over open files\n", posix ? "renames" : "does not rename");
    std::string detail;
    const std::int32_t alone = os::check_output_destination(out, out);
    ok = ok && alone == 0;
    detail += "nobody " + hex(alone) + " ";
    HANDLE held = CreateFileW(out.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    const std::int32_t shared = os::check_output_destination(out, out);
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    ok = ok && held != INVALID_HANDLE_VALUE && shared == (posix ? 0 : sharing_violation);
    detail += "delete sharing " + hex(shared);
    report("check_output_destination refuses every holder where the volume cannot rename over open files", ok, detail);
    os::delete_file(out);
    RemoveDirectoryW(dir.c_str());
}

// The "\\?\" form is decided on the full path: a short relative name under a deep
// current folder is long, a short absolute one is left as it is; input calls take
// paths past MAX_PATH.
void check_long_paths() {
    const std::wstring dir = check_directory();
    std::wstring deep;
    // Deep enough that a short name in it passes MAX_PATH, short enough to be the
    // current folder (MAX_PATH - 2 at most).
    const std::vector<std::wstring> folders = deep_folders(dir, 215, deep);
    wchar_t before[MAX_PATH + 1];
    const DWORD before_length = GetCurrentDirectoryW(MAX_PATH + 1, before);
    bool ok = deep.size() < MAX_PATH - 2 && SetCurrentDirectoryW(deep.c_str()) != 0;
    const std::wstring relative = L"relative-name-of-an-input-file.mp4";
    const std::wstring long_form = os::system_path(relative);
    ok = ok && long_form == L"\\\\?\\" + deep + L"\\" + relative &&
         os::system_path(L"C:\\short.mp4") == L"C:\\short.mp4";
    os::OutputDirectory directory;
    ok = ok && os::open_output_directory(L"out.mp4", directory) == 0 && directory.path == L"\\\\?\\" + deep + L"\\";
    os::close_output_directory(directory);
    SetCurrentDirectoryW(std::wstring(before, before_length).c_str());
    report("the \\\\?\\ form is decided on the full path (a relative name under a deep folder)", ok,
           os::utf16_to_utf8(long_form.data(), long_form.size()));

    const std::wstring input = deep + L"\\" + std::wstring(300 - deep.size() - 5, L'i') + L".wav";
    ok = make_file(input, "RIFF") && input.size() == 300;
    std::FILE* file = os::open_for_reading(input);
    ok = ok && file != nullptr;
    if (file) std::fclose(file);
    std::int64_t size = 0;
    ok = ok && !os::opens_as_non_regular_file(input) && os::same_file(input, input) && os::file_size(input, size) &&
         size == 4 && os::resolve_links(input) == input && os::delete_file(input);
    report("a 300-character input path: opened, measured, compared, removed", ok);
    remove_folders(folders);
    RemoveDirectoryW(dir.c_str());
}

// The rewrite opens a part file while a scanner holds it for a moment without
// sharing writes: the opening waits the hold out; a scanner that shares writes does
// not hold it up at all.
void check_part_file_through_brief_holds() {
    const std::wstring dir = check_directory(), name = L".out.mp4.0123456789abcdef.quillmere-part";
    os::OutputDirectory directory;
    bool ok = make_file(dir + L"\\" + name, "part") && os::open_output_directory(dir + L"\\out.mp4", directory) == 0;
    std::string detail;
    for (DWORD share : {static_cast<DWORD>(FILE_SHARE_READ), static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE)}) {
        HANDLE scanner =
            CreateFileW((dir + L"\\" + name).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
        os::Thread* release = os::start_thread([scanner] {
            Sleep(300);
            CloseHandle(scanner);
        });
        os::DiskFile file;
        const std::int32_t opened = os::open_output_file(directory, name, true, file);
        os::close_file(file);
        if (release) os::join_thread(release);
        ok = ok && scanner != INVALID_HANDLE_VALUE && release && opened == 0;
        detail += hex(opened) + " ";
    }
    report("a part file opened for writing through a scanner's brief hold", ok, detail);
    os::delete_output_file(directory, name);
    os::close_output_directory(directory);
    RemoveDirectoryW(dir.c_str());
}

void check_console_events() {
    struct Case {
        DWORD event;
        bool stops;
    };
    std::string wrong;
    for (const Case& c : {Case{CTRL_C_EVENT, true}, Case{CTRL_BREAK_EVENT, true}, Case{CTRL_CLOSE_EVENT, true},
                          Case{CTRL_LOGOFF_EVENT, false}, Case{CTRL_SHUTDOWN_EVENT, true}}) {
        if (os::windows::is_stop_event(c.event) != c.stops) wrong += std::to_string(c.event) + " ";
    }
    report("console events that stop a run (a log-off does not)", wrong.empty(), wrong);
}
