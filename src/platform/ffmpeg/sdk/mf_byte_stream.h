// Byte streams of the work-alike: a local file opened for reading (MFCreateFile), the
// only way the commands hand media to the source reader, or a new file created for
// the sink writer to write, and the source resolver that finds the media source for
// one. Only the members that the work-alike itself or the commands call are declared.
#pragma once

#include "platform/ffmpeg/sdk/mf_attributes.h"
#include "platform/ffmpeg/sdk/mf_base.h"

using QWORD = std::uint64_t;

extern const IID IID_IMFByteStream;
extern const IID IID_IMFMediaSource;
extern const IID IID_IMFSourceResolver;

// Byte stream attributes, answered by the byte stream's IMFAttributes: the name it was
// created from (MFCreateFile sets it to the path, as Windows' file byte streams do) and
// a MIME type that whoever holds the stream may set.
extern const GUID MF_BYTESTREAM_ORIGIN_NAME;
extern const GUID MF_BYTESTREAM_CONTENT_TYPE;

struct IMFByteStream : IUnknown {
    virtual HRESULT GetLength(QWORD* length) = 0;
    virtual HRESULT GetCurrentPosition(QWORD* position) = 0;
    virtual HRESULT SetCurrentPosition(QWORD position) = 0;
    // Up to `length` bytes from the current position, which moves past them; 0 read
    // at the end of the stream.
    virtual HRESULT Read(BYTE* buffer, ULONG length, ULONG* read) = 0;
    // All `length` bytes at the current position, which moves past what was written
    // (`written`), also when the write fails part way.
    virtual HRESULT Write(const BYTE* buffer, ULONG length, ULONG* written) = 0;
    // Cuts the stream (or extends it with zeros) to `length` bytes.
    virtual HRESULT SetLength(QWORD length) = 0;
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
// release, as Windows' file byte stream holds it. The stream answers IMFAttributes too,
// with MF_BYTESTREAM_ORIGIN_NAME set to `file_url`. The path is a path: no URL scheme or
// protocol prefix means anything. Something that is not a regular file (a pipe, a
// device, a directory) is refused at once with
// MF_E_UNSUPPORTED_BYTESTREAM_TYPE, before anything could wait on it.
HRESULT MFCreateFile(MF_FILE_ACCESSMODE access_mode, MF_FILE_OPENMODE open_mode, MF_FILE_FLAGS flags, LPCWSTR file_url,
                     IMFByteStream** byte_stream);

// ---- the source resolver ----

struct IPropertyStore;

enum MF_OBJECT_TYPE { MF_OBJECT_MEDIASOURCE = 0, MF_OBJECT_BYTESTREAM = 1, MF_OBJECT_INVALID = 2 };

enum MF_RESOLUTION_FLAGS {
    MF_RESOLUTION_MEDIASOURCE = 0x1,
    MF_RESOLUTION_BYTESTREAM = 0x2,
    MF_RESOLUTION_CONTENT_DOES_NOT_HAVE_TO_MATCH_EXTENSION_OR_MIME_TYPE = 0x10,
    MF_RESOLUTION_KEEP_BYTE_STREAM_ALIVE_ON_FAIL = 0x20,
    MF_RESOLUTION_DISABLE_LOCAL_PLUGINS = 0x40,
    MF_RESOLUTION_READ = 0x10000,
    MF_RESOLUTION_WRITE = 0x20000,
};

// A media source over a byte stream. Whoever holds one that no source reader took
// over shuts it down.
struct IMFMediaSource : IUnknown {
    virtual HRESULT Shutdown() = 0;
};

// The resolver picks one byte-stream handler (here: one container family) by the
// extension of `url` (or, without a URL, of the stream's MF_BYTESTREAM_ORIGIN_NAME),
// else by the stream's MF_BYTESTREAM_CONTENT_TYPE, as Windows' resolver does by the
// handlers registered for extensions and MIME types. No handler, or a handler that
// cannot read the content, fails the resolution with MF_E_UNSUPPORTED_BYTESTREAM_TYPE,
// unless MF_RESOLUTION_CONTENT_DOES_NOT_HAVE_TO_MATCH_EXTENSION_OR_MIME_TYPE asks that
// every handler be tried then. Only media sources are made (MF_RESOLUTION_MEDIASOURCE
// without MF_RESOLUTION_BYTESTREAM); `properties` must be null.
struct IMFSourceResolver : IUnknown {
    virtual HRESULT CreateObjectFromByteStream(IMFByteStream* byte_stream, LPCWSTR url, DWORD flags,
                                               IPropertyStore* properties, MF_OBJECT_TYPE* object_type,
                                               IUnknown** object) = 0;
};

HRESULT MFCreateSourceResolver(IMFSourceResolver** resolver);
