// Owning handles for FFmpeg's objects, so that no early return leaks one.
#pragma once

#include <cerrno>
#include <cstddef>
#include <memory>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace mfx {

struct CodecContextFree {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ResamplerFree {
    void operator()(SwrContext* context) const { swr_free(&context); }
};
struct FifoFree {
    void operator()(AVAudioFifo* fifo) const { av_audio_fifo_free(fifo); }
};
struct ScalerFree {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};

using CodecContextHandle = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FrameHandle = std::unique_ptr<AVFrame, FrameFree>;
using PacketHandle = std::unique_ptr<AVPacket, PacketFree>;
using ResamplerHandle = std::unique_ptr<SwrContext, ResamplerFree>;
using ScalerHandle = std::unique_ptr<SwsContext, ScalerFree>;
using FifoHandle = std::unique_ptr<AVAudioFifo, FifoFree>;

// Whether a failed FFmpeg call ran out of memory: its code says so, or errno does
// (`cause`, cleared before the call), since libx264 reports every failure as
// AVERROR_EXTERNAL. For an open, EAGAIN is a thread that could not be started, for
// want of memory for its stack as a rule.
inline bool ran_out_of_memory(int error, int cause, bool opening) {
    return error == AVERROR(ENOMEM) || cause == ENOMEM || (opening && error == AVERROR(EAGAIN));
}

// No single allocation of FFmpeg's above this: a header field of a few bytes (an INFO
// tag declaring 2000 MiB inside an AVI's lists, say) must not cost gigabytes. Far above
// any frame, packet or index the program meets (an 8K 4:4:4 16-bit plane is 66 MB).
inline constexpr std::size_t ffmpeg_max_allocation = std::size_t{512} << 20;

// FFmpeg's logging off (the program's standard error is the host's) and its
// allocations bounded; once per process, before its first use.
inline void prepare_ffmpeg() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_QUIET);
        av_max_alloc(ffmpeg_max_allocation);
    });
}

}  // namespace mfx
