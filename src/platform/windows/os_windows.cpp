// Kernel services on Win32.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <climits>
#include <memory>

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
    return DeleteFileW(path.c_str()) != 0;
}

// Windows refuses to delete a file held open by itself.
HeldFile note_file_open(const std::wstring&) {
    return {};
}

void note_file_closed(HeldFile& file) {
    file.held = false;
}

bool file_size(const std::wstring& path, std::int64_t& size) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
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

std::int32_t check_output_destination(const std::wstring& path) {
    // A device (NUL, CON, COM1, a pipe) is no file: its full path lies in the device
    // namespace. It is refused as CreateFileW refuses a directory, access denied;
    // the MP4's index needs a file that can be read back and seeked.
    DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (length > 0) {
        std::wstring full(length, L'\0');
        length = GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
        if (length > 0 && length < full.size() && full.rfind(L"\\\\.\\", 0) == 0) return access_denied;
    }
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // Not there: it is created beside, and that step reports an unreachable directory.
    if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY)) return access_denied;
    return 0;
}

std::int32_t create_new_file(const std::wstring& path, const std::wstring&) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_error_status();
    CloseHandle(file);
    return 0;
}

std::int32_t replace_file(const std::wstring& from, const std::wstring& to) {
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : last_error_status();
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

std::int32_t open_file_to_read(const std::wstring& path, DiskFile& file) {
    return keep_disk_file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr),
                          file);
}

std::int32_t open_file_to_write(const std::wstring& path, DiskFile& file) {
    return keep_disk_file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr), file);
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
        // On a pipe, success with no bytes is the other end writing nothing; only
        // ERROR_BROKEN_PIPE (a failure) says it closed. Elsewhere it is the end of file.
        if (!ok || read > 0 || bytes == 0 || GetFileType(handle) != FILE_TYPE_PIPE) return ok != 0;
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
