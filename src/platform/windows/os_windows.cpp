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
    DWORD read = 0;
    BOOL ok = ReadFile(reinterpret_cast<HANDLE>(input.value), buffer, bytes, &read, nullptr);
    got = read;
    return ok != 0;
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
