#include "mp4/part_stream.h"

#include <cstring>
#include <new>

#include "base/com_object.h"

namespace {

// Follows the top-level boxes of what is appended to the file: their headers as they
// pass, so that the end of each mdat is known before its bytes have all come.
class BoxFollower {
public:
    // Feeds bytes written at `offset`; true when an mdat ended within them. Writes
    // anywhere but the end (a header patched afterwards) change no box boundary.
    bool feed(std::uint64_t offset, const std::uint8_t* data, std::uint64_t bytes) {
        if (lost_ || offset != end_) return false;
        bool mdat_ended = false;
        end_ += bytes;
        while (bytes > 0 && !lost_) {
            if (box_end_ == 0) {
                const std::uint64_t take = std::min<std::uint64_t>(bytes, header_size() - header_got_);
                std::memcpy(header_ + header_got_, data, take);
                header_got_ += static_cast<unsigned>(take);
                data += take;
                bytes -= take;
                if (header_got_ == header_size()) open_box();
                continue;
            }
            const std::uint64_t take = std::min<std::uint64_t>(bytes, box_end_ - at_);
            at_ += take;
            data += take;
            bytes -= take;
            if (at_ == box_end_) {
                mdat_ended |= std::memcmp(header_ + 4, "mdat", 4) == 0;
                box_end_ = 0;
                header_got_ = 0;
            }
        }
        return mdat_ended;
    }

private:
    std::uint32_t size32() const {
        return std::uint32_t{header_[0]} << 24 | std::uint32_t{header_[1]} << 16 | std::uint32_t{header_[2]} << 8 |
               header_[3];
    }
    // 8 bytes, or 16 once the size says a 64-bit size follows.
    unsigned header_size() const { return header_got_ >= 4 && size32() == 1 ? 16 : 8; }
    void open_box() {
        std::uint64_t size = size32();
        if (size == 1) {
            size = 0;
            for (int i = 8; i < 16; ++i) size = size << 8 | header_[i];
        }
        // A box "to the end of the file" or one smaller than its header: nothing more to follow.
        if (size < header_got_) {
            lost_ = true;
            return;
        }
        at_ = box_start_ + header_got_;
        box_end_ = box_start_ + size;
        box_start_ = box_end_;
        if (at_ == box_end_) {
            box_end_ = 0;
            header_got_ = 0;
        }
    }

    std::uint64_t end_ = 0;        // the end of what was appended
    std::uint64_t box_start_ = 0;  // the next box's start, once the current one is open
    std::uint64_t at_ = 0, box_end_ = 0;
    std::uint8_t header_[16] = {};
    unsigned header_got_ = 0;
    bool lost_ = false;
};

#ifdef _WIN32
// The program's own interface id for the count an asynchronous call moved.
constexpr GUID transfer_count_id = {0x51a4e0f4, 0x6d66, 0x4e63, {0x9a, 0x11, 0x71, 0x75, 0x69, 0x6c, 0x6c, 0x6d}};

// The bytes a BeginRead or BeginWrite moved, carried by its result (the result's
// object: MFCreateAsyncResult's punkObject, which IMFAsyncResult::GetObject returns)
// to the End call.
class TransferCount final : public ComObject<TransferCount, IUnknown, transfer_count_id> {
public:
    explicit TransferCount(ULONG moved) : bytes(moved) {}
    const ULONG bytes;
};

// A call made at once completes its asynchronous form: the result carries its status
// and count, and MFInvokeCallback hands it to the caller's callback on the work queue
// the callback names (learn.microsoft.com, MFInvokeCallback; IMFByteStream::BeginWrite:
// Invoke is called "when all of the data has been written to the stream", then the
// caller calls EndWrite).
HRESULT complete_at_once(HRESULT status, ULONG moved, IMFAsyncCallback* callback, IUnknown* state) {
    ComRef<IUnknown> count(new (std::nothrow) TransferCount(moved));
    if (!count) return E_OUTOFMEMORY;
    ComRef<IMFAsyncResult> result;
    if (HRESULT hr = MFCreateAsyncResult(count.get(), callback, state, result.put()); FAILED(hr) || !result)
        return FAILED(hr) ? hr : E_OUTOFMEMORY;
    result->SetStatus(status);
    return MFInvokeCallback(result.get());
}

// EndRead or EndWrite: the count and the status of a result that complete_at_once made.
HRESULT end_transfer(IMFAsyncResult* result, ULONG* moved) {
    if (!result || !moved) return E_POINTER;
    *moved = 0;
    ComRef<IUnknown> object, count;
    if (FAILED(result->GetObject(object.put())) || !object ||
        FAILED(object->QueryInterface(transfer_count_id, count.put_void())) || !count)
        return E_INVALIDARG;
    *moved = static_cast<TransferCount*>(count.get())->bytes;
    return result->GetStatus();
}
#endif

class PartStream final : public ComObject<PartStream, IMFByteStream, IID_IMFByteStream> {
public:
    PartStream(os::DiskFile file, std::shared_ptr<PartStreamFacts> facts) : file_(file), facts_(std::move(facts)) {}
    ~PartStream() { Close(); }

    HRESULT GetLength(QWORD* length) override {
        if (!length) return E_POINTER;
        std::int64_t size = 0;
        if (file_.value == -1) return MF_E_SHUTDOWN;
        if (const std::int32_t status = os::disk_file_size(file_, size); status != 0) return status;
        *length = static_cast<QWORD>(size);
        return S_OK;
    }
    HRESULT SetLength(QWORD length) override {
        if (file_.value == -1) return MF_E_SHUTDOWN;
        return os::set_file_length(file_, static_cast<std::int64_t>(length));
    }
    HRESULT GetCurrentPosition(QWORD* position) override {
        if (!position) return E_POINTER;
        *position = position_;
        return S_OK;
    }
    HRESULT SetCurrentPosition(QWORD position) override {
        position_ = position;
        return S_OK;
    }
    HRESULT Read(BYTE* buffer, ULONG length, ULONG* read) override {
        if (!read) return E_POINTER;
        if (file_.value == -1) return MF_E_SHUTDOWN;
        std::uint32_t got = 0;
        const std::int32_t status = os::read_file_at(file_, static_cast<std::int64_t>(position_), buffer, length, got);
        position_ += got;
        *read = got;
        return status;
    }
    HRESULT Write(const BYTE* buffer, ULONG length, ULONG* written) override;
    HRESULT Close() override {
        if (file_.value == -1) return S_OK;
        return os::close_file(file_);
    }
#ifdef _WIN32
    HRESULT GetCapabilities(DWORD* capabilities) override {
        if (!capabilities) return E_POINTER;
        *capabilities = MFBYTESTREAM_IS_READABLE | MFBYTESTREAM_IS_WRITABLE | MFBYTESTREAM_IS_SEEKABLE;
        return S_OK;
    }
    HRESULT IsEndOfStream(BOOL* end) override {
        QWORD length = 0;
        if (!end) return E_POINTER;
        if (HRESULT hr = GetLength(&length); FAILED(hr)) return hr;
        *end = position_ >= length;
        return S_OK;
    }
    HRESULT Seek(MFBYTESTREAM_SEEK_ORIGIN origin, LONGLONG offset, DWORD, QWORD* position) override {
        const LONGLONG base = origin == msoCurrent ? static_cast<LONGLONG>(position_) : 0;
        if (base + offset < 0) return E_INVALIDARG;
        position_ = static_cast<QWORD>(base + offset);
        if (position) *position = position_;
        return S_OK;
    }
    // A real flush: what was written is on the disk when it returns.
    HRESULT Flush() override {
        if (file_.value == -1) return MF_E_SHUTDOWN;
        return os::flush_file_data(file_);
    }
    // Windows' file sinks may write through the asynchronous calls instead of Write:
    // each is done at once through the same Read or Write, so every complete fragment
    // passes the same flush whichever call the sink uses. The caller's buffer is used
    // only within the Begin call.
    HRESULT BeginRead(BYTE* buffer, ULONG length, IMFAsyncCallback* callback, IUnknown* state) override {
        if (!callback) return E_INVALIDARG;
        ULONG got = 0;
        const HRESULT status = Read(buffer, length, &got);
        return complete_at_once(status, got, callback, state);
    }
    HRESULT EndRead(IMFAsyncResult* result, ULONG* read) override {
        return end_transfer(result, read);
    }
    HRESULT BeginWrite(const BYTE* buffer, ULONG length, IMFAsyncCallback* callback, IUnknown* state) override {
        if (!callback) return E_INVALIDARG;
        ULONG written = 0;
        const HRESULT status = Write(buffer, length, &written);
        return complete_at_once(status, written, callback, state);
    }
    HRESULT EndWrite(IMFAsyncResult* result, ULONG* written) override {
        return end_transfer(result, written);
    }
#endif

private:
    os::DiskFile file_;
    std::shared_ptr<PartStreamFacts> facts_;
    BoxFollower boxes_;
    QWORD position_ = 0;
};

HRESULT PartStream::Write(const BYTE* buffer, ULONG length, ULONG* written) {
    if (!written) return E_POINTER;
    *written = 0;
    if (file_.value == -1) return MF_E_SHUTDOWN;
    const QWORD at = position_;
    if (const std::int32_t status = os::write_file_at(file_, static_cast<std::int64_t>(at), buffer, length);
        status != 0)
        return status;
    position_ += length;
    *written = length;
    // The fragment is on the disk before the next one starts.
    if (boxes_.feed(at, buffer, length)) {
        if (const std::int32_t status = os::flush_file_data(file_); status != 0) return status;
        ++facts_->fragments;
        facts_->durable_end = position_;
    }
    return S_OK;
}

}  // namespace

ComRef<IMFByteStream> make_part_stream(os::DiskFile file, std::shared_ptr<PartStreamFacts> facts) {
    auto* stream = new (std::nothrow) PartStream(file, std::move(facts));
    if (!stream) {
        os::close_file(file);
        return {};
    }
    return ComRef<IMFByteStream>(stream);
}
