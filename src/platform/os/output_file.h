// The output file of a run: its destination, its held directory, its private part
// file and the rename into place, and the part file's bytes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os/files.h"

namespace os {

// ---- output files ----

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
// lstat, statx and access(W_OK); Win32: GetFullPathNameW (devices),
// GetFileAttributesW (directories, read-only files), and as a sharing violation a
// file another handle holds without FILE_SHARE_DELETE, or, where the volume cannot
// rename over open files (GetVolumeInformationByHandleW without
// FILE_SUPPORTS_POSIX_UNLINK_RENAME, or failing), held in any way.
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
// which the caller owns, for a part file at `path`. POSIX: made through the held
// directory of `path` (the one open_output_directory opened; a path in no held
// directory has its directory opened for the call): where the file system allows,
// unnamed (O_TMPFILE), so that a killed run leaves nothing, and it gets the name `path`
// only in replace_file; elsewhere created at its name with O_CREAT | O_EXCL |
// O_NOFOLLOW | O_CLOEXEC and held with flock(LOCK_EX) while it is open (where the file
// system takes locks), as held_by_another_process tests. Either way this layer keeps a duplicate of the creating
// descriptor, through which output_file_size, take_on_access and open_output_file reach
// the file made (never reopened by name), until replace_file or delete_output_file
// lets it go. 0x80070050 when `path` exists. Win32: not used (MFCreateFile creates the
// file there).
std::int32_t create_private_file(const std::wstring& path, int& descriptor);
// The size of `name` in the directory; false when it cannot be read.
bool output_file_size(const OutputDirectory& directory, const std::wstring& name, std::int64_t& size);
// Gives `name` the access the file it replaces gave (its permission bits, and where
// this process may, its owner and group), or for a new file 0666 less the umask, just
// before it is renamed into place. POSIX: fchmod and fchown on the part file's kept
// descriptor (a file this layer did not make: opened with O_NOFOLLOW); Win32: the
// replaced file's creation time and attributes (the file takes its directory's ACL).
void take_on_access(const OutputDirectory& directory, const std::wstring& name, const std::wstring& destination);
// Renames `name` onto `destination`'s name in the directory in one step, replacing a
// file there (renameat; FileRenameInfoEx with POSIX semantics, else MoveFileExW with
// MOVEFILE_REPLACE_EXISTING, tried again for about two seconds through a brief hold
// unless a stop is requested); an unnamed part file is first given its name (linkat).
// POSIX: also refused (0x80070020) while this process holds `name` open, as Windows
// refuses it.
std::int32_t replace_file(const OutputDirectory& directory, const std::wstring& name, const std::wstring& destination);
// Removes `name` from the directory (unlinkat; DeleteFileW, tried again through a
// brief hold as replace_file; an unnamed part file is let go); false, with the file
// left, when the system refuses or this process holds it open (as delete_file).
bool delete_output_file(const OutputDirectory& directory, const std::wstring& name);
// The directory part of `path` with its last separator ("" for a bare name), and the
// name after it.
std::wstring directory_part(const std::wstring& path);
std::wstring name_part(const std::wstring& path);
// 64 unpredictable bits for a file name (getrandom; on Win32 the process id, the
// performance counter and a count, mixed).
std::uint64_t random_bits();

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
// (`for_writing` false) or emptied for writing from its start. POSIX: a part file
// this layer made through a duplicate of its kept descriptor (F_DUPFD_CLOEXEC), else
// openat(O_NOFOLLOW) on the directory's descriptor, and fstat; Win32: CreateFileW on
// the directory's path (GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING; or GENERIC_WRITE,
// FILE_SHARE_READ, TRUNCATE_EXISTING; tried again through a brief hold as replace_file)
// and GetFileType FILE_TYPE_DISK.
std::int32_t open_output_file(const OutputDirectory& directory, const std::wstring& name, bool for_writing,
                              DiskFile& file);
// The regular file at `path` opened for reading its bytes (the --audio WAV), shared
// with writers as the runtime's "rb" open shares it. POSIX: open(O_RDONLY | O_NONBLOCK),
// so a FIFO is never waited on, and fstat; Win32: CreateFileW (GENERIC_READ,
// FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING) and GetFileType FILE_TYPE_DISK.
// Statuses as for output files (0x80070004 when no descriptor or handle is left);
// access denied for what is not a regular file.
std::int32_t open_input_file(const std::wstring& path, DiskFile& file);
// Up to `bytes` bytes from `offset` (ReadFile with the offset in its OVERLAPPED;
// pread), fewer only at the end of the file. A read the disk fails (EIO) is
// 0x8007001e, ERROR_READ_FAULT.
std::int32_t read_file_at(const DiskFile& file, std::int64_t offset, void* buffer, std::uint32_t bytes,
                          std::uint32_t& got);
// All of `bytes` after what was written before (WriteFile; write).
std::int32_t write_to_file(const DiskFile& file, const void* buffer, std::uint32_t bytes);
std::int32_t disk_file_size(const DiskFile& file, std::int64_t& size);  // GetFileSizeEx; fstat
// Whether another process holds `file` exclusively, as a run holds the part file it
// writes. POSIX: flock(LOCK_SH | LOCK_NB) refused with EWOULDBLOCK; the shared lock
// taken otherwise stays until the file is closed, so no run starts writing it
// meanwhile. Win32: false, since open_output_file's sharing already refuses, with a
// sharing violation (0x80070020), a file that another handle may write.
bool held_by_another_process(const DiskFile& file);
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

}  // namespace os
