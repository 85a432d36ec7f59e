// Plain heap samples and memory buffers of the work-alike.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/ffmpeg/core/com_object.h"

namespace mfx {

// What every buffer of the work-alike shares: a fixed capacity, a current length
// within it, and a lock with nothing to guard (the memory lives as long as the
// buffer does).
class BufferBase : public RefCounted<IMFMediaBuffer> {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override;
    HRESULT Unlock() override;
    HRESULT GetCurrentLength(DWORD* length) override;
    HRESULT SetCurrentLength(DWORD length) override;

    DWORD length() const { return length_; }

protected:
    BufferBase(DWORD capacity, DWORD length) : capacity_(capacity), length_(length) {}
    // Lock's answer once `data` is known.
    HRESULT locked(BYTE* data, BYTE** out, DWORD* max_length, DWORD* current_length) const;

    DWORD capacity_;
    DWORD length_;
};

// A buffer of fixed capacity. Its storage goes back to a small pool when the buffer
// is released, and the next buffer of the same capacity reuses it.
class MemoryBuffer final : public BufferBase {
public:
    static HRESULT create(DWORD capacity, MemoryBuffer** buffer);

    HRESULT Lock(BYTE** data, DWORD* max_length, DWORD* current_length) override;

    BYTE* data() const { return memory_.get(); }

private:
    MemoryBuffer(std::unique_ptr<BYTE[]> memory, DWORD capacity)
        : BufferBase(capacity, 0), memory_(std::move(memory)) {}
    ~MemoryBuffer() override;

    std::unique_ptr<BYTE[]> memory_;
};

class Sample final : public AttributeStore<IMFSample> {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override;
    HRESULT GetSampleTime(LONGLONG* time) override;
    HRESULT SetSampleTime(LONGLONG time) override;
    HRESULT GetSampleDuration(LONGLONG* duration) override;
    HRESULT SetSampleDuration(LONGLONG duration) override;
    HRESULT GetBufferCount(DWORD* count) override;
    HRESULT GetBufferByIndex(DWORD index, IMFMediaBuffer** buffer) override;
    HRESULT ConvertToContiguousBuffer(IMFMediaBuffer** buffer) override;
    HRESULT AddBuffer(IMFMediaBuffer* buffer) override;
    HRESULT GetTotalLength(DWORD* length) override;

private:
    HRESULT join_buffers();

    std::vector<Owned<IMFMediaBuffer>> buffers_;
    std::optional<LONGLONG> time_;
    std::optional<LONGLONG> duration_;
};

// The bytes of a sample's one buffer (or of its buffers joined), kept in memory by
// the reference to that buffer.
struct SampleBytes {
    Owned<IMFMediaBuffer> buffer;
    BYTE* data = nullptr;
    DWORD length = 0;
};
HRESULT sample_bytes(IMFSample* sample, SampleBytes& bytes);
// The sample's duration, or -1 when it has none.
LONGLONG sample_duration(IMFSample* sample);

}  // namespace mfx
