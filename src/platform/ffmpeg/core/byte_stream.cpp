// MFCreateFile on POSIX: a byte stream that owns one descriptor of a regular file,
// opened for reading or created new for the sink writer, and the one place that
// reads, writes or cuts that file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "platform/ffmpeg/core/byte_stream.h"
#include "platform/ffmpeg/core/com_object.h"
#include "platform/os.h"

namespace mfx {

namespace {

// What CreateFileW reports for the same causes, as Media Foundation passes them on.
HRESULT open_error(int error) {
    switch (error) {
        case ENOENT: return HRESULT_FILE_NOT_FOUND;
        case ENOTDIR: return HRESULT_PATH_NOT_FOUND;
        case EACCES:
        case EPERM: return HRESULT_ACCESS_DENIED;
        case ENAMETOOLONG: return HRESULT_INVALID_NAME;
        case ENOMEM: return E_OUTOFMEMORY;
        case EMFILE:
        case ENFILE: return static_cast<HRESULT>(0x80070004u);  // ERROR_TOO_MANY_OPEN_FILES
        default: return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
    }
}

// What ReadFile reports for a failed read.
HRESULT read_error(int error) {
    switch (error) {
        case EIO: return HRESULT_READ_FAULT;
        case ENOMEM: return E_OUTOFMEMORY;
        default: return E_FAIL;
    }
}

// What WriteFile reports for a failed write.
HRESULT write_error(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT: return HRESULT_DISK_FULL;
        case EFBIG: return HRESULT_FILE_TOO_LARGE;  // past the file size limit
        case EACCES:
        case EPERM: return HRESULT_ACCESS_DENIED;
        case ENOMEM: return E_OUTOFMEMORY;
        case EINVAL: return E_INVALIDARG;
        default: return E_FAIL;
    }
}

// The stream and its attributes are one object, as on Windows: IMFAttributes and
// IMFByteStream answer each other's QueryInterface and share one count.
class FileByteStream final : public AttributeStore<IMFAttributes>, public IMFByteStream {
public:
    explicit FileByteStream(int fd, os::HeldFile held = {}) : fd_(fd), held_(held) {}
    ~FileByteStream() override { Close(); }

    int descriptor() const { return fd_; }

    HRESULT Close() override {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        os::note_file_closed(held_);
        return S_OK;
    }

    ULONG AddRef() override { return AttributeStore::AddRef(); }
    ULONG Release() override { return AttributeStore::Release(); }
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (riid == IID_IUnknown || riid == IID_IMFByteStream)
            *object = static_cast<IMFByteStream*>(this);
        else if (riid == IID_IMFAttributes)
            *object = static_cast<IMFAttributes*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }

    HRESULT GetLength(QWORD* length) override {
        if (!length) return E_POINTER;
        if (fd_ < 0) return MF_E_SHUTDOWN;
        struct stat info {};
        if (fstat(fd_, &info) != 0) return E_FAIL;
        *length = static_cast<QWORD>(info.st_size);
        return S_OK;
    }

    HRESULT GetCurrentPosition(QWORD* position) override {
        if (!position) return E_POINTER;
        *position = position_;
        return S_OK;
    }

    // Any position an offset can name; reads past the end find nothing.
    HRESULT SetCurrentPosition(QWORD position) override {
        if (position > static_cast<QWORD>(INT64_MAX)) return E_INVALIDARG;
        position_ = position;
        return S_OK;
    }

    HRESULT Read(BYTE* buffer, ULONG length, ULONG* read) override {
        if (!read || (!buffer && length)) return E_POINTER;
        *read = 0;
        if (fd_ < 0) return MF_E_SHUTDOWN;
        // Tests stand in for a failing disk here.
        if (HRESULT hr = injected_fault("IMFByteStream::Read"); FAILED(hr)) return hr;
        for (;;) {
            ssize_t got = pread(fd_, buffer, length, static_cast<off_t>(position_));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return read_error(errno);
            position_ += static_cast<QWORD>(got);
            *read = static_cast<ULONG>(got);
            return S_OK;
        }
    }

    HRESULT Write(const BYTE* buffer, ULONG length, ULONG* written) override {
        if (!written || (!buffer && length)) return E_POINTER;
        *written = 0;
        if (fd_ < 0) return MF_E_SHUTDOWN;
        while (*written < length) {
            ssize_t wrote = pwrite(fd_, buffer + *written, length - *written, static_cast<off_t>(position_));
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote < 0) return write_error(errno);
            position_ += static_cast<QWORD>(wrote);
            *written += static_cast<ULONG>(wrote);
        }
        return S_OK;
    }

    HRESULT SetLength(QWORD length) override {
        if (fd_ < 0) return MF_E_SHUTDOWN;
        if (length > static_cast<QWORD>(INT64_MAX)) return E_INVALIDARG;
        return ftruncate(fd_, static_cast<off_t>(length)) == 0 ? S_OK : write_error(errno);
    }

private:
    int fd_;
    os::HeldFile held_;
    QWORD position_ = 0;
};

// A new file for writing, private to this user from its first byte (unnamed until
// it is put in place, where the file system allows).
HRESULT create_file(LPCWSTR file_url, IMFByteStream** byte_stream) {
    int fd = -1;
    if (const std::int32_t status = os::create_private_file(file_url, fd); status != 0)
        return static_cast<HRESULT>(status);
    auto* stream = new (std::nothrow) FileByteStream(fd, os::note_descriptor_open(fd));
    if (!stream) {
        close(fd);
        return E_OUTOFMEMORY;
    }
    *byte_stream = stream;
    return S_OK;
}

}  // namespace

int byte_stream_descriptor(IMFByteStream* stream) {
    auto* file = dynamic_cast<FileByteStream*>(stream);
    return file ? file->descriptor() : -1;
}

bool is_file_stream(IMFByteStream* stream) {
    return dynamic_cast<FileByteStream*>(stream) != nullptr;
}

bool is_open_file_stream(IMFByteStream* stream) {
    return byte_stream_descriptor(stream) >= 0;
}

}  // namespace mfx

HRESULT MFCreateFile(MF_FILE_ACCESSMODE access_mode, MF_FILE_OPENMODE open_mode, MF_FILE_FLAGS flags, LPCWSTR file_url,
                     IMFByteStream** byte_stream) {
    if (!byte_stream) return E_POINTER;
    *byte_stream = nullptr;
    if (!file_url) return E_POINTER;
    if (HRESULT hr = mfx::injected_fault("MFCreateFile"); FAILED(hr)) return hr;
    if ((access_mode == MF_ACCESSMODE_WRITE || access_mode == MF_ACCESSMODE_READWRITE) &&
        open_mode == MF_OPENMODE_FAIL_IF_EXIST && flags == MF_FILEFLAGS_NONE)
        return mfx::create_file(file_url, byte_stream);
    if (access_mode != MF_ACCESSMODE_READ || open_mode != MF_OPENMODE_FAIL_IF_NOT_EXIST || flags != MF_FILEFLAGS_NONE)
        return E_NOTIMPL;
    // Non-blocking, so that a FIFO without a writer is not waited on here; once the
    // descriptor is known to be a regular file, reads block as usual.
    int fd = open(os::native_path(file_url).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return mfx::open_error(errno);
    struct stat info {};
    int status_flags = -1;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (status_flags = fcntl(fd, F_GETFL)) < 0 ||
        fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
    }
    auto* stream = new (std::nothrow) mfx::FileByteStream(fd);
    if (!stream) {
        close(fd);
        return E_OUTOFMEMORY;
    }
    if (FAILED(stream->SetString(MF_BYTESTREAM_ORIGIN_NAME, file_url))) {
        stream->Release();
        return E_OUTOFMEMORY;
    }
    *byte_stream = stream;
    return S_OK;
}
