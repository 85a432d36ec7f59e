// Byte streams of the work-alike: a local file opened for reading (MFCreateFile), the
// only way the commands hand media to the source reader, or a new file created for
// the sink writer to write. Only the members that the work-alike itself or the
// commands call are declared.
#pragma once

#include "platform/ffmpeg/mf_base.h"

using QWORD = std::uint64_t;

extern const IID IID_IMFByteStream;

struct IMFByteStream : IUnknown {
    virtual HRESULT GetLength(QWORD* length) = 0;
    virtual HRESULT GetCurrentPosition(QWORD* position) = 0;
    virtual HRESULT SetCurrentPosition(QWORD position) = 0;
    // Up to `length` bytes from the current position, which moves past them; 0 read
    // at the end of the stream.
    virtual HRESULT Read(BYTE* buffer, ULONG length, ULONG* read) = 0;
    // Closes the file now, whoever else still holds the stream (the commands call it
    // before their output file is renamed or deleted); every later call fails.
    virtual HRESULT Close() = 0;
};

enum MF_FILE_ACCESSMODE { MF_ACCESSMODE_READ = 1, MF_ACCESSMODE_WRITE = 2, MF_ACCESSMODE_READWRITE = 3 };
enum MF_FILE_OPENMODE {
    MF_OPENMODE_FAIL_IF_NOT_EXIST = 0,
    MF_OPENMODE_FAIL_IF_EXIST = 1,
    MF_OPENMODE_RESET_IF_EXIST = 2,
    MF_OPENMODE_APPEND_IF_EXIST = 3,
    MF_OPENMODE_DELETE_IF_EXIST = 4,
};
enum MF_FILE_FLAGS { MF_FILEFLAGS_NONE = 0, MF_FILEFLAGS_NOBUFFERING = 0x1, MF_FILEFLAGS_ALLOW_WRITE_SHARING = 0x2 };

// Reading an existing regular file, or creating a new file for writing
// (MF_ACCESSMODE_WRITE or _READWRITE with MF_OPENMODE_FAIL_IF_EXIST: O_CREAT | O_EXCL |
// O_NOFOLLOW, mode 0600, 0x80070050 when the name is taken), is all the work-alike does
// (E_NOTIMPL otherwise); a created file counts as held open until Close or the last
// release, as Windows' file byte stream holds it. The path is a path: no URL scheme or protocol prefix means anything.
// Something that is not a regular file (a pipe, a device, a directory) is refused at once with
// MF_E_UNSUPPORTED_BYTESTREAM_TYPE, before anything could wait on it.
HRESULT MFCreateFile(MF_FILE_ACCESSMODE access_mode, MF_FILE_OPENMODE open_mode, MF_FILE_FLAGS flags, LPCWSTR file_url,
                     IMFByteStream** byte_stream);
