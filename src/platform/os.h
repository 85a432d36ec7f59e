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
// _O_BINARY), SetErrorMode(SEM_NOGPFAULTERRORBOX | SEM_FAILCRITICALERRORS),
// SetConsoleCtrlHandler (stop requests, below).
// POSIX: SIGPIPE ignored, so a host that closes our stdout early still gets 0 or 1,
// and SIGXFSZ, so a write past the file size limit fails and the run reports it;
// every signal that would end the process and can be caught, other than those of
// faults (SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGXCPU, SIGUSR1, SIGUSR2, SIGALRM,
// SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT, the real-time ones; not one the
// process was started with ignored) blocked in every thread (call this before any
// thread starts) and taken by a watcher thread as stop requests, one already pending
// among them; standard error on /dev/null, since the program never writes to it and
// a library's message must not reach the host (kept in sanitizer builds, whose
// reports must show).
void harden_process();

// POSIX only: blocks those stop signals in the calling thread, so that one sent from
// now on waits for harden_process instead of ending the process. The entry calls it
// from the executable's preinit_array, before any library's start-up code runs.
void block_stop_signals();

// Win32: LoadLibraryExW of mfplat.dll, then mfreadwrite.dll, from the system
// directory only; the handles stay loaded. POSIX: the work-alike is linked in.
bool media_foundation_present();

// ---- clocks ----

std::uint64_t tick_count_ms();         // GetTickCount64
std::int64_t performance_counter();    // QueryPerformanceCounter
std::int64_t performance_frequency();  // QueryPerformanceFrequency

// ---- standard error ----

// Writes `line` and a line feed, in one write where the system allows, to the
// standard error the process was started with, which only the progress lines of
// `--progress 1` use. POSIX: harden_process keeps that descriptor aside (close on
// exec) before it puts descriptor 2 on /dev/null. Win32: WriteFile on
// GetStdHandle(STD_ERROR_HANDLE). A failed write (no standard error, a host that
// closed its end) is ignored: only the progress is lost.
void write_error_line(const std::string& line);

// ---- stop requests ----

// Whether the process was asked to stop (a signal, a console control event). A run
// checks this at each frame or sample and then fails with stop_message().
bool stop_requested();
// "stopped by signal 15"; on Windows "stopped by a console control event".
std::string stop_message();
// Calls wake(context) when a stop request arrives, on the thread that takes it (at
// once when one already has), so that a wait the run is blocked in ends. One at a
// time: a later call replaces the earlier.
void set_stop_wake(void (*wake)(void*), void* context);
// Removes the wake call of `context`, if it is still the one set; after this it is
// neither running nor called again.
void clear_stop_wake(void* context);
// Forgets a stop request that was handled (in-process tests run many commands in one
// process).
void forget_stop_request();

// ---- files ----

// DeleteFileW. On POSIX also false (errno EBUSY), with the file left, while this
// process holds it open as noted below: Windows refuses to delete a file that a
// handle without FILE_SHARE_DELETE holds, as Media Foundation's file byte streams do.
bool delete_file(const std::wstring& path);
bool file_size(const std::wstring& path, std::int64_t& size);  // GetFileAttributesExW
// _wfopen(path, L"rb"), kept only when GetFileType is FILE_TYPE_DISK; POSIX: opened
// non-blocking and kept only when fstat says it is a regular file. Null for anything
// else (a pipe, a device, a directory), which is never waited on or read.
std::FILE* open_for_reading(const std::wstring& path);
// A file this process holds open (device and inode), so that delete_file refuses it
// as Windows would. POSIX only; on Win32 both calls do nothing, the system keeps the
// rule itself. The work-alike notes the files of its writers.
struct HeldFile {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool held = false;
};
// Notes the existing file at `path` as held open; `held` false when it has no identity.
HeldFile note_file_open(const std::wstring& path);
// Ends the note (once; a second call does nothing).
void note_file_closed(HeldFile& file);
// The same for the file a descriptor holds (an unnamed one too). POSIX only.
HeldFile note_descriptor_open(int descriptor);
// Whether two paths name one existing file (device and inode; volume serial and
// file index on Windows). False when either does not exist.
bool same_file(const std::wstring& a, const std::wstring& b);
// Whether `path` names the file standard input reads, when that is a regular file.
// Win32: GetFileType(FILE_TYPE_DISK) and GetFileInformationByHandle of stdin.
bool is_standard_input(const std::wstring& path);

// Output files. Statuses are HRESULTs (0 for success), the ones Windows' file calls
// give (HRESULT_FROM_WIN32 of GetLastError; errno mapped onto them on POSIX).

// The file that writing to `path` would write: symbolic links followed, a dangling
// one to the file it names; after as many links as the kernel follows in one lookup
// (40) what is left is a link, which check_output_destination refuses as a loop.
// POSIX: lstat and readlink; Win32: GetFileAttributesW and, for a reparse point,
// GetFinalPathNameByHandleW.
std::wstring resolve_links(const std::wstring& path);
// 0 when `destination` (resolve_links of `out_path`) does not exist or is a regular
// file this process may write and then replace; the status otherwise. Refused as
// access denied: what is not a regular file (also when `out_path` opens as one that
// the links cannot name, such as a pipe), a file without a write bit for anyone (root
// too), another user's file in a sticky directory; as a loop (0x80070781): a chain
// of links too long to follow; as a sharing violation (0x80070020): a file mounted
// on its own (a single-file bind mount), which no rename can replace. POSIX: stat,
// lstat, statx and access(W_OK); Win32: GetFullPathNameW (devices) and
// GetFileAttributesW (directories, read-only files).
std::int32_t check_output_destination(const std::wstring& out_path, const std::wstring& destination);
// Whether `path` names the file standard output (1) or standard error (2) wrote to
// when the process started, when that is a regular file; 0 otherwise. POSIX only
// (fstat); Win32: 0.
int standard_stream_of(const std::wstring& path);

// The directory of an output, held for the whole run: the part file is created,
// measured, renamed and removed through it, so a directory moved during the run still
// gets its part file removed. POSIX: an O_PATH descriptor; Win32: the path only.
struct OutputDirectory {
    std::intptr_t handle = -1;
    std::wstring path;  // the directory part of the destination, with its separator
};
// Opens the directory of `destination`. 0 or the status (0x80070003 when it is missing).
std::int32_t open_output_directory(const std::wstring& destination, OutputDirectory& directory);
void close_output_directory(OutputDirectory& directory);
// A new file of this user's alone (mode 0600) to be written through `descriptor`,
// which the caller owns, for a part file at `path`. POSIX: where the file system
// allows, unnamed (O_TMPFILE in the directory of `path`), so that a killed run leaves
// nothing; it gets the name `path` only in replace_file. Elsewhere created at `path`
// with O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC. 0x80070050 when `path` exists. Win32:
// not used (MFCreateFile creates the file there).
std::int32_t create_private_file(const std::wstring& path, int& descriptor);
// The size of `name` in the directory; false when it cannot be read.
bool output_file_size(const OutputDirectory& directory, const std::wstring& name, std::int64_t& size);
// Gives `name` the access the file it replaces gave (its permission bits, and where
// this process may, its owner and group), or for a new file 0666 less the umask, just
// before it is renamed into place. POSIX: fchmod and fchown on the file opened with
// O_NOFOLLOW; Win32: nothing (the file takes its directory's ACL).
void take_on_access(const OutputDirectory& directory, const std::wstring& name, const std::wstring& destination);
// Renames `name` onto `destination`'s name in the directory in one step, replacing a
// file there (renameat; MoveFileExW with MOVEFILE_REPLACE_EXISTING); an unnamed part
// file is first given its name (linkat). POSIX: also refused (0x80070020) while this
// process holds `name` open, as Windows refuses it.
std::int32_t replace_file(const OutputDirectory& directory, const std::wstring& name, const std::wstring& destination);
// Removes `name` from the directory (unlinkat; DeleteFileW; an unnamed part file is
// let go); false, with the file left, when the system refuses or this process holds
// it open (as delete_file).
bool delete_output_file(const OutputDirectory& directory, const std::wstring& name);
// The directory part of `path` with its last separator ("" for a bare name), and the
// name after it.
std::wstring directory_part(const std::wstring& path);
std::wstring name_part(const std::wstring& path);
// 64 unpredictable bits for a file name (getrandom; on Win32 the process id, the
// performance counter and a count, mixed).
std::uint64_t random_bits();

// ---- input media files ----

// Whether `path` opens as something other than a regular file (a pipe, a device),
// found without waiting and without reading: CreateFileW(GENERIC_READ) and GetFileType
// other than FILE_TYPE_DISK; POSIX: open(O_RDONLY | O_NONBLOCK) and fstat other than
// a regular file. False when it does not open at all, so that the caller's own open
// says why.
bool opens_as_non_regular_file(const std::wstring& path);

// ---- file contents ----

// A part file in an output directory opened for its bytes (value: the descriptor; the
// HANDLE on Win32, INVALID_HANDLE_VALUE being -1 too). While it is open, replace_file
// and delete_output_file refuse it, as Windows refuses a file held without
// FILE_SHARE_DELETE. Statuses as for output files.
struct DiskFile {
    std::intptr_t value = -1;
    HeldFile held;
};
// `name` in the directory, kept only when it is a regular file, for reading
// (`for_writing` false) or emptied for writing from its start. POSIX: an unnamed part
// file through a descriptor of this layer's own one (F_DUPFD_CLOEXEC), else
// openat(O_NOFOLLOW) on the directory's descriptor, and fstat; Win32: CreateFileW on
// the directory's path (GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING; or GENERIC_WRITE,
// no sharing, TRUNCATE_EXISTING) and GetFileType FILE_TYPE_DISK.
std::int32_t open_output_file(const OutputDirectory& directory, const std::wstring& name, bool for_writing,
                              DiskFile& file);
// Up to `bytes` bytes from `offset` (ReadFile with the offset in its OVERLAPPED;
// pread), fewer only at the end of the file.
std::int32_t read_file_at(const DiskFile& file, std::int64_t offset, void* buffer, std::uint32_t bytes,
                          std::uint32_t& got);
// All of `bytes` after what was written before (WriteFile; write).
std::int32_t write_to_file(const DiskFile& file, const void* buffer, std::uint32_t bytes);
std::int32_t disk_file_size(const DiskFile& file, std::int64_t& size);  // GetFileSizeEx; fstat
// A named part file created new in the held directory for a recording that must
// survive a kill, written only through `file`: held exclusively while it is open, so
// that another process can tell it is still being written, and its name flushed to
// the disk once. 0x80070050 when `name` exists. POSIX: openat(O_CREAT | O_EXCL |
// O_NOFOLLOW, 0600) on the directory's descriptor, flock(LOCK_EX), fsync of the
// directory; Win32: CreateFileW(CREATE_NEW) with FILE_SHARE_READ only.
std::int32_t create_held_file(const OutputDirectory& directory, const std::wstring& name, DiskFile& file);
// All of `bytes` at `offset` (WriteFile with the offset in its OVERLAPPED; pwrite).
std::int32_t write_file_at(const DiskFile& file, std::int64_t offset, const void* buffer, std::uint32_t bytes);
// What was written so far made durable (FlushFileBuffers; fdatasync).
std::int32_t flush_file_data(const DiskFile& file);
// Cuts or extends the file to `length` bytes (SetFileInformationByHandle; ftruncate).
std::int32_t set_file_length(const DiskFile& file, std::int64_t length);
// CloseHandle; close, whose status tells of a write the system could not complete.
// Nothing when the file is not open.
std::int32_t close_file(DiskFile& file);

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
// One synchronous read of at most `bytes` (ReadFile; on a pipe, GetFileType and
// GetNamedPipeInfo, and a read that gives no bytes is repeated: a writer wrote nothing;
// a socket gives no bytes only at its end. Part of a message-mode pipe's longer message,
// ERROR_MORE_DATA, is data). False when the read fails or was cancelled; true with
// got == 0 at the end of the input.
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
