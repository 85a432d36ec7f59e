// The buffer of a decoded video sample: it holds the decoder's frame and makes the
// NV12 picture only when someone locks it, so a reader that counts frames and never
// looks at pixels pays for no conversion.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/ffmpeg/core/av_handles.h"
#include "platform/ffmpeg/core/memory_buffer.h"

namespace mfx {

// NV12 layout of a stream's output: the Y plane, then the interleaved chroma plane,
// both `stride` bytes per row.
struct Nv12Geometry {
    int width = 0;
    int height = 0;
    int stride = 0;

    std::size_t bytes() const {
        return static_cast<std::size_t>(stride) * (static_cast<std::size_t>(height) + (height + 1) / 2);
    }
};

// NV12 rows hold an even number of pixels: each chroma pair covers two.
inline int nv12_stride(int width) {
    return (width + 1) & ~1;
}

// Shared by the buffers of one stream: the scaler and the memory of released
// pictures, reused by the next (a fresh picture costs a page fault per page).
class Nv12Converter {
public:
    explicit Nv12Converter(Nv12Geometry geometry) : geometry_(geometry) {}
    ~Nv12Converter();
    Nv12Converter(const Nv12Converter&) = delete;
    Nv12Converter& operator=(const Nv12Converter&) = delete;
    const Nv12Geometry& geometry() const { return geometry_; }

    // Writes `frame` as NV12 into `to` (geometry().bytes() long). False when the
    // frame's format cannot be converted.
    bool convert(const AVFrame& frame, BYTE* to);
    std::unique_ptr<BYTE[]> take_memory();
    void give_memory(std::unique_ptr<BYTE[]> memory);

private:
    Nv12Geometry geometry_;
    std::mutex lock_;
    SwsContext* scaler_ = nullptr;  // owned; kept by sws_getCachedContext
    std::vector<std::unique_ptr<BYTE[]>> free_;
    std::vector<BYTE> narrow_picture_;  // where pictures narrower than the scaler's blocks are made
};

class DecodedFrameBuffer final : public BufferBase {
public:
    DecodedFrameBuffer(FrameHandle frame, std::shared_ptr<Nv12Converter> converter);

    HRESULT Lock(BYTE** data, DWORD* max_length, DWORD* current_length) override;

private:
    ~DecodedFrameBuffer() override;

    FrameHandle frame_;  // released once converted
    std::shared_ptr<Nv12Converter> converter_;
    std::unique_ptr<BYTE[]> picture_;
};

}  // namespace mfx
