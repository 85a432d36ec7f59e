// Lazily converted NV12 buffers of decoded video samples.
#include "platform/ffmpeg/reader/decoded_frame_buffer.h"

#include <cstring>
#include <new>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace mfx {

namespace {

// Full-range 4:2:0 differs from the limited-range format only by its label; treat it
// as the same layout so that the Y values reach the caller unchanged, as a decoder
// delivering NV12 would give them.
AVPixelFormat plain_layout(int format) {
    switch (format) {
        case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
        default: return static_cast<AVPixelFormat>(format);
    }
}

// libswscale's vector code writes whole blocks of pixels. On rows narrower than a
// block (pictures up to 6 pixels wide, seen from 4:4:4, 4:2:2 and RGB sources) it
// writes past each row's end: the last luma row over the first chroma row, and the
// last chroma row up to 12 bytes past the picture. Those pictures are converted at
// this stride and copied; every picture also has room after its end.
constexpr int min_scaler_stride = 32;
constexpr std::size_t picture_slack = 64;

}  // namespace

Nv12Converter::~Nv12Converter() {
    sws_freeContext(scaler_);
}

bool Nv12Converter::convert(const AVFrame& frame, BYTE* to) {
    const Nv12Geometry& g = geometry_;
    if (frame.width <= 0 || frame.height <= 0) return false;
    const bool narrow = g.stride < min_scaler_stride;
    const int stride = narrow ? min_scaler_stride : g.stride;
    const std::size_t rows = static_cast<std::size_t>(g.height) + (g.height + 1) / 2;
    std::lock_guard guard(lock_);
    if (narrow) narrow_picture_.resize(static_cast<std::size_t>(stride) * rows + picture_slack);
    BYTE* out = narrow ? narrow_picture_.data() : to;
    BYTE* planes[4] = {out, out + static_cast<std::size_t>(stride) * g.height, nullptr, nullptr};
    int strides[4] = {stride, stride, 0, 0};
    scaler_ = sws_getCachedContext(scaler_, frame.width, frame.height, plain_layout(frame.format), g.width, g.height,
                                   AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler_ || sws_scale(scaler_, frame.data, frame.linesize, 0, frame.height, planes, strides) <= 0) return false;
    if (narrow) {
        for (std::size_t row = 0; row < rows; ++row)
            std::memcpy(to + row * static_cast<std::size_t>(g.stride), out + row * static_cast<std::size_t>(stride),
                        static_cast<std::size_t>(g.stride));
    }
    return true;
}

std::unique_ptr<BYTE[]> Nv12Converter::take_memory() {
    {
        std::lock_guard guard(lock_);
        if (!free_.empty()) {
            std::unique_ptr<BYTE[]> memory = std::move(free_.back());
            free_.pop_back();
            return memory;
        }
    }
    return std::unique_ptr<BYTE[]>(new (std::nothrow) BYTE[geometry_.bytes() + picture_slack]);
}

void Nv12Converter::give_memory(std::unique_ptr<BYTE[]> memory) {
    constexpr std::size_t kept = 4;
    std::lock_guard guard(lock_);
    if (free_.size() < kept) free_.push_back(std::move(memory));
}

namespace {

// A decoded buffer always holds one whole picture.
DWORD picture_bytes(const Nv12Converter& converter) {
    return static_cast<DWORD>(converter.geometry().bytes());
}

}  // namespace

DecodedFrameBuffer::DecodedFrameBuffer(FrameHandle frame, std::shared_ptr<Nv12Converter> converter)
    : BufferBase(picture_bytes(*converter), picture_bytes(*converter)),
      frame_(std::move(frame)),
      converter_(std::move(converter)) {}

DecodedFrameBuffer::~DecodedFrameBuffer() {
    if (picture_) converter_->give_memory(std::move(picture_));
}

HRESULT DecodedFrameBuffer::Lock(BYTE** data, DWORD* max_length, DWORD* current_length) {
    if (!data) return E_POINTER;
    if (HRESULT hr = injected_fault("IMFMediaBuffer::Lock"); FAILED(hr)) return hr;
    if (!picture_) {
        std::unique_ptr<BYTE[]> picture = converter_->take_memory();
        if (!picture) return E_OUTOFMEMORY;
        if (!frame_ || !converter_->convert(*frame_, picture.get())) {
            converter_->give_memory(std::move(picture));
            return MF_E_INVALIDMEDIATYPE;
        }
        picture_ = std::move(picture);
        frame_.reset();
    }
    return locked(picture_.get(), data, max_length, current_length);
}

}  // namespace mfx
