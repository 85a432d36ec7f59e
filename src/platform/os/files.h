// Files named by a wide path: deletion, sizes, identity, and inputs that must be
// regular files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace os {

// ---- files ----

// The spelling of `path` that the system's file calls take whatever its length (for
// a call made outside this layer, such as MFCreateFile's). Win32: the "\\?\" form of
// its full path (GetFullPathNameW) when that passes MAX_PATH, less the room a call may
// add; otherwise, and on POSIX, `path` as it is. Every call of this layer that takes a
// path uses this form itself.
std::wstring system_path(const std::wstring& path);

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

// ---- input media files ----

// Whether `path` opens as something other than a regular file (a pipe, a device),
// found without waiting and without reading: CreateFileW(GENERIC_READ) and GetFileType
// other than FILE_TYPE_DISK; POSIX: open(O_RDONLY | O_NONBLOCK) and fstat other than
// a regular file. False when it does not open at all, so that the caller's own open
// says why.
bool opens_as_non_regular_file(const std::wstring& path);

}  // namespace os
