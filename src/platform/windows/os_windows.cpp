// Kernel services on Win32.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "platform/os.h"
#include "platform/windows/media_libraries.h"

namespace os {

namespace {

std::atomic<HMODULE> mfplat_module{nullptr};
std::atomic<HMODULE> mfreadwrite_module{nullptr};

HMODULE load_system_library(const wchar_t* name) {
    return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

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

std::int32_t last_error_status() {
    const DWORD error = GetLastError();
    return error == ERROR_SUCCESS ? static_cast<std::int32_t>(0x80004005u)  // E_FAIL
                                  : static_cast<std::int32_t>(HRESULT_FROM_WIN32(error));
}

// A path Win32's file calls take whatever its length: past MAX_PATH (less the room a
// call may add) the "\\?\" form of its full path, which no length limit applies to.
// The manifest's longPathAware lifts the limit too, but only where the system's
// LongPathsEnabled setting is on.
constexpr std::size_t longest_plain_path = MAX_PATH - 12;

// The part file's name: "." + up to 40 characters + "." + 16 hex digits + ".quillmere-part".
constexpr std::size_t longest_part_name = 73;

std::wstring long_path(const std::wstring& path) {
    if (path.size() < longest_plain_path || path.rfind(L"\\\\?\\", 0) == 0) return path;
    DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (length == 0) return path;
    std::wstring full(length, L'\0');
    length = GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
    if (length == 0 || length >= full.size()) return path;
    full.resize(length);
    if (full.rfind(L"\\\\.\\", 0) == 0) return path;  // a device
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// Stop requests: the handler records them and wakes the run, under one lock so that
// clearing the wake call waits for a call in progress.
std::atomic<bool> stop_flag{false};
SRWLOCK wake_lock = SRWLOCK_INIT;
void (*wake_call)(void*) = nullptr;
void* wake_context = nullptr;

BOOL WINAPI on_console_control(DWORD event) {
    stop_flag = true;
    AcquireSRWLockExclusive(&wake_lock);
    if (wake_call) wake_call(wake_context);
    ReleaseSRWLockExclusive(&wake_lock);
    // After Ctrl+C and Ctrl+Break the process goes on; after a closed console, a
    // log-off or a shutdown the system ends it as soon as this returns. Waiting here
    // leaves the run the time it needs to fail cleanly (up to the system's limit):
    // the process ends when the run returns.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(INFINITE);
    return TRUE;
}

bool file_identity(const std::wstring& path, BY_HANDLE_FILE_INFORMATION& info) {
    // Attribute access and backup semantics open directories and files in use alike.
    FileHandle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (file.value == INVALID_HANDLE_VALUE) return false;
    return GetFileInformationByHandle(file.value, &info) != 0;
}

}  // namespace

namespace windows {

HMODULE media_library(MediaLibrary library) {
    std::atomic<HMODULE>& slot = library == MediaLibrary::mfplat ? mfplat_module : mfreadwrite_module;
    HMODULE module = slot.load();
    if (module) return module;
    module = load_system_library(library == MediaLibrary::mfplat ? L"mfplat.dll" : L"mfreadwrite.dll");
    // Two threads racing here each load once; the module's own count keeps that harmless.
    if (module) slot.store(module);
    return module;
}

}  // namespace windows

// ---- start-up ----

void harden_process() {
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    // A process started without standard input has no descriptor here (-2); the
    // universal runtime treats _setmode on it as an invalid parameter and ends the
    // process before it could answer.
    int input = _fileno(stdin);
    if (input >= 0) _setmode(input, _O_BINARY);
    SetErrorMode(SEM_NOGPFAULTERRORBOX | SEM_FAILCRITICALERRORS);
    SetConsoleCtrlHandler(on_console_control, TRUE);
}

// ---- standard error ----

void write_error_line(const std::string& line) {
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
    const std::string text = line + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
        DWORD count = 0;
        const DWORD ask = static_cast<DWORD>(text.size() - written);
        if (!WriteFile(error, text.data() + written, ask, &count, nullptr) || count == 0) return;
        written += count;
    }
}

// ---- stop requests ----

bool stop_requested() {
    return stop_flag.load();
}

std::string stop_message() {
    return "stopped by a console control event";
}

void set_stop_wake(void (*wake)(void*), void* context) {
    AcquireSRWLockExclusive(&wake_lock);
    wake_call = wake;
    wake_context = context;
    if (wake && stop_requested()) wake(context);
    ReleaseSRWLockExclusive(&wake_lock);
}

void clear_stop_wake(void* context) {
    AcquireSRWLockExclusive(&wake_lock);
    if (wake_context == context) {
        wake_call = nullptr;
        wake_context = nullptr;
    }
    ReleaseSRWLockExclusive(&wake_lock);
}

void forget_stop_request() {
    stop_flag = false;
}

bool media_foundation_present() {
    HMODULE mfplat = load_system_library(L"mfplat.dll");
    if (!mfplat) return false;
    mfplat_module.store(mfplat);
    HMODULE mfreadwrite = load_system_library(L"mfreadwrite.dll");
    if (!mfreadwrite) return false;
    mfreadwrite_module.store(mfreadwrite);
    return true;
}

// ---- clocks ----

std::uint64_t tick_count_ms() {
    return GetTickCount64();
}

std::int64_t performance_counter() {
    LARGE_INTEGER value{};
    QueryPerformanceCounter(&value);
    return value.QuadPart;
}

std::int64_t performance_frequency() {
    LARGE_INTEGER value{};
    QueryPerformanceFrequency(&value);
    return value.QuadPart;
}

// ---- files ----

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
    std::FILE* file = _wfopen(path.c_str(), L"rb");
    if (!file) return nullptr;
    // A pipe or a device (CON, NUL, a COM port) could block a read or never end.
    if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)))) != FILE_TYPE_DISK) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

bool opens_as_non_regular_file(const std::wstring& path) {
    FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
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

// ---- output files ----

std::wstring resolve_links(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return path;
    // Opening follows the link; a dangling one is replaced like a file.
    FileHandle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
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
    FileHandle held(CreateFileW(long_path(path).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (held.value == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED)
            return static_cast<std::int32_t>(HRESULT_FROM_WIN32(error));
    }
    return 0;
}

int standard_stream_of(const std::wstring&) {
    return 0;
}

std::int32_t open_output_directory(const std::wstring& destination, OutputDirectory& directory) {
    // In the "\\?\" form when the part file's path may pass MAX_PATH: that path also
    // goes to MFCreateFile and the sink writer.
    const std::wstring folder = directory_part(destination);
    directory.path = folder;
    if (folder.size() + longest_part_name >= longest_plain_path) {
        directory.path = long_path(folder.empty() ? L".\\" : folder);
        if (!directory.path.empty() && directory.path.back() != L'\\') directory.path += L'\\';
    }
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
    if (file.value == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD length = GetFullPathNameW(to.c_str(), 0, nullptr, nullptr);
    if (length == 0) return GetLastError();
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
    return GetLastError();
}

bool is_brief_hold(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// A scanner or an indexer opens a new file for a moment: the rename is tried again
// for about this long.
constexpr int rename_tries = 20;
constexpr DWORD rename_pause_ms = 100;

}  // namespace

std::int32_t replace_file(const OutputDirectory& directory, const std::wstring& name, const std::wstring& destination) {
    const std::wstring from = directory.path + name, to = long_path(destination);
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < rename_tries; ++attempt) {
        if (attempt > 0) Sleep(rename_pause_ms);
        if (rename_over_open_handles(from, to) == ERROR_SUCCESS) return 0;
        // Without FileRenameInfoEx here (an older Windows, another file system, Wine),
        // or refused: the classic call, which fails while any other handle is open on `to`.
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
        error = GetLastError();
        if (!is_brief_hold(error)) break;
    }
    SetLastError(error);
    return last_error_status();
}

bool delete_output_file(const OutputDirectory& directory, const std::wstring& name) {
    return delete_file(directory.path + name);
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

// ---- file contents ----

namespace {

// A handle kept only when it names a file on a disk (not a pipe or a device).
std::int32_t keep_disk_file(HANDLE handle, DiskFile& file) {
    if (handle == INVALID_HANDLE_VALUE) return last_error_status();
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
    const std::wstring path = directory.path + name;
    return keep_disk_file(for_writing ? CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                                                    FILE_ATTRIBUTE_NORMAL, nullptr)
                                      : CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr),
                          file);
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

std::int32_t disk_file_size(const DiskFile& file, std::int64_t& size) {
    LARGE_INTEGER value{};
    if (!GetFileSizeEx(handle_of(file), &value)) return last_error_status();
    size = value.QuadPart;
    return 0;
}

bool held_by_another_process(const DiskFile&) {
    return false;
}

std::int32_t close_file(DiskFile& file) {
    if (file.value == -1) return 0;
    const HANDLE handle = handle_of(file);
    file.value = -1;
    return CloseHandle(handle) ? 0 : last_error_status();
}

// ---- text ----

std::string utf16_to_utf8(const wchar_t* text, std::size_t length) {
    if (length == 0 || length > static_cast<std::size_t>(INT_MAX)) return std::string();
    int units = static_cast<int>(length);
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::string();
    std::string out(static_cast<std::size_t>(bytes), '\0');
    int written = WideCharToMultiByte(CP_UTF8, 0, text, units, out.data(), bytes, nullptr, nullptr);
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return out;
}

std::wstring utf8_to_wide(const std::string& bytes) {
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::wstring();
    int length = static_cast<int>(bytes.size());
    int units = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), length, nullptr, 0);
    if (units <= 0) return std::wstring();
    std::wstring out(static_cast<std::size_t>(units), L'\0');
    int written = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), length, out.data(), units);
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return out;
}

std::string native_path(const std::wstring& path) {
    return utf16_to_utf8(path.data(), path.size());
}

// ---- standard input and the reader thread ----

struct Thread {
    HANDLE handle;
};

namespace {

DWORD WINAPI thread_main(void* raw) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
    (*body)();
    return 0;
}

}  // namespace

InputHandle standard_input() {
    return InputHandle{reinterpret_cast<std::intptr_t>(GetStdHandle(STD_INPUT_HANDLE))};
}

void prepare_input(InputHandle) {}

bool read_input(InputHandle input, void* buffer, std::uint32_t bytes, std::uint32_t& got) {
    HANDLE handle = reinterpret_cast<HANDLE>(input.value);
    for (;;) {
        DWORD read = 0;
        BOOL ok = ReadFile(handle, buffer, bytes, &read, nullptr);
        got = read;
        // A message-mode pipe's message longer than the buffer fills it and fails with
        // ERROR_MORE_DATA: those bytes are data, the rest of the message comes next.
        if (!ok) return GetLastError() == ERROR_MORE_DATA;
        if (read > 0 || bytes == 0) return true;
        // On a pipe, success with no bytes is the other end writing nothing; only
        // ERROR_BROKEN_PIPE (a failure) says it closed. GetFileType says FILE_TYPE_PIPE
        // for a socket too, where it is the end, as on anything else: only a handle that
        // GetNamedPipeInfo knows (named and anonymous pipes) is read again.
        if (GetFileType(handle) != FILE_TYPE_PIPE || !GetNamedPipeInfo(handle, nullptr, nullptr, nullptr, nullptr))
            return true;
    }
}

Thread* start_thread(std::function<void()> body) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    HANDLE handle = CreateThread(nullptr, 0, thread_main, owned.get(), 0, nullptr);
    if (!handle) return nullptr;
    owned.release();  // the thread frees it
    return new Thread{handle};
}

void join_thread(Thread* thread) {
    if (!thread) return;
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
    delete thread;
}

void cancel_thread_read(Thread* thread) {
    if (!thread) return;
    CancelSynchronousIo(thread->handle);
}

void detach_thread(Thread* thread) {
    if (!thread) return;
    CloseHandle(thread->handle);
    delete thread;
}

}  // namespace os
