// Kernel services the commands use, with portable signatures. Implemented once on
// Win32 (platform/windows, with exactly the Win32 and runtime calls named beside each
// function) and once on POSIX (platform/posix).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// Defined by the program: the entry point proper. The platform's main (wmain on
// Windows, main elsewhere) turns the command line into wide text and calls it.
int program_entry(const std::vector<std::wstring>& args);

namespace os {

// ---- start-up ----

// Win32: SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32), _setmode(stdin,
// _O_BINARY), SetErrorMode(SEM_NOGPFAULTERRORBOX | SEM_FAILCRITICALERRORS).
// POSIX: SIGPIPE ignored, so a host that closes our stdout early still gets 0 or 1.
void harden_process();

// Win32: LoadLibraryExW of mfplat.dll, then mfreadwrite.dll, from the system
// directory only; the handles stay loaded. POSIX: the work-alike is linked in.
bool media_foundation_present();

// ---- clocks ----

std::uint64_t tick_count_ms();         // GetTickCount64
std::int64_t performance_counter();    // QueryPerformanceCounter
std::int64_t performance_frequency();  // QueryPerformanceFrequency

// ---- files ----

bool delete_file(const std::wstring& path);                    // DeleteFileW
bool file_size(const std::wstring& path, std::int64_t& size);  // GetFileAttributesExW
// _wfopen(path, L"rb"), kept only when GetFileType is FILE_TYPE_DISK; POSIX: opened
// non-blocking and kept only when fstat says it is a regular file. Null for anything
// else (a pipe, a device, a directory), which is never waited on or read.
std::FILE* open_for_reading(const std::wstring& path);
// Whether two paths name one existing file (device and inode; volume serial and
// file index on Windows). False when either does not exist.
bool same_file(const std::wstring& a, const std::wstring& b);

// ---- input media files ----

// Whether `path` opens as something other than a regular file (a pipe, a device),
// found without waiting and without reading: CreateFileW(GENERIC_READ) and GetFileType
// other than FILE_TYPE_DISK; POSIX: open(O_RDONLY | O_NONBLOCK) and fstat other than
// a regular file. False when it does not open at all, so that the caller's own open
// says why.
bool opens_as_non_regular_file(const std::wstring& path);

// ---- text ----

// WideCharToMultiByte(CP_UTF8, 0, ...), measured first and then converted. On POSIX
// wide text holds code points; U+DC80..U+DCFF stand for single raw bytes.
std::string utf16_to_utf8(const wchar_t* text, std::size_t length);
// UTF-8 bytes to wide text; a byte that is not part of valid UTF-8 becomes
// U+DC80 + byte, so that native_path gives the bytes back exactly.
std::wstring utf8_to_wide(const std::string& bytes);
// The bytes a POSIX file system call takes for a wide path (the reverse of
// utf8_to_wide). On Windows: UTF-8.
std::string native_path(const std::wstring& path);

// ---- standard input and the reader thread ----

struct InputHandle {
    std::intptr_t value;
};

InputHandle standard_input();  // GetStdHandle(STD_INPUT_HANDLE)
// POSIX: when the input is a pipe, grow its buffer (F_SETPIPE_SZ) up to the system's
// limit, so that large frames cost few system calls. Win32: nothing.
void prepare_input(InputHandle input);
// One synchronous read of at most `bytes` (ReadFile). False when the read fails or
// was cancelled; true with got == 0 at the end of the input.
bool read_input(InputHandle input, void* buffer, std::uint32_t bytes, std::uint32_t& got);

struct Thread;
// CreateThread. Null when the thread cannot be started.
Thread* start_thread(std::function<void()> body);
// Waits without a time limit for the thread to end, then closes it.
void join_thread(Thread* thread);
// CancelSynchronousIo: a read_input in which the thread is blocked fails.
void cancel_thread_read(Thread* thread);
// Closes the handle without waiting; the thread runs on until it ends by itself.
void detach_thread(Thread* thread);

}  // namespace os
