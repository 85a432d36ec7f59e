// Plain heap samples and memory buffers of the work-alike.
#pragma once

#include <memory>
#include <vector>

#include "platform/ffmpeg/com_object.h"

namespace mfx {

// A buffer of fixed capacity. Its storage goes back to a small pool when the buffer
// is released, and the next buffer of the same capacity reuses it.
class MemoryBuffer final : public RefCounted<IMFMediaBuffer> {
public:
    static HRESULT create(DWORD capacity, MemoryBuffer** buffer);

    HRESULT QueryInterface(REFIID riid, void** object) override;
    HRESULT Lock(BYTE** data, DWORD* max_length, DWORD* current_length) override;
    HRESULT Unlock() override;
    HRESULT GetCurrentLength(DWORD* length) override;
    HRESULT SetCurrentLength(DWORD length) override;

    BYTE* data() const { return memory_.get(); }
    DWORD length() const { return length_; }

private:
    MemoryBuffer(std::unique_ptr<BYTE[]> memory, DWORD capacity) : memory_(std::move(memory)), capacity_(capacity) {}
    ~MemoryBuffer() override;

    std::unique_ptr<BYTE[]> memory_;
    DWORD capacity_ = 0;
    DWORD length_ = 0;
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

    bool has_time() const { return has_time_; }
    bool has_duration() const { return has_duration_; }
    const std::vector<Owned<IMFMediaBuffer>>& buffers() const { return buffers_; }

private:
    std::vector<Owned<IMFMediaBuffer>> buffers_;
    LONGLONG time_ = 0;
    LONGLONG duration_ = 0;
    bool has_time_ = false;
    bool has_duration_ = false;
};

}  // namespace mfx
