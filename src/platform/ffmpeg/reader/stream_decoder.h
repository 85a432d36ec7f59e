// One stream of the work-alike's source reader: the output its current type asks
// for (compressed samples as stored, NV12 or 16-bit PCM), the decoder and converter
// behind it, and the samples ready to be read.
#pragma once

#include <atomic>
#include <deque>
#include <memory>

#include "platform/ffmpeg/core/av_handles.h"
#include "platform/ffmpeg/core/com_object.h"
#include "platform/ffmpeg/reader/decode_timeline.h"
#include "platform/ffmpeg/reader/decoded_frame_buffer.h"

namespace mfx {

enum class ReaderOutput { compressed, nv12, pcm };

// A sample ready to be read. `new_type` is set on the first sample of a new decoded
// format: reading it makes that the current type and raises
// MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED, as Windows does when a decoder's output
// changes mid-stream.
struct ReadySample {
    Owned<IMFSample> sample;
    Owned<IMFMediaType> new_type;
};

struct ReaderStream {
    int av_index = 0;
    bool video = false;
    bool selected = false;
    ReaderOutput output = ReaderOutput::compressed;
    Owned<IMFMediaType> native_type;
    // The type of the samples read so far; the decoder side below may be ahead of it.
    Owned<IMFMediaType> current_type;
    // The type that the next queued sample starts, once the decoded format changed.
    Owned<IMFMediaType> pending_type;

    CodecContextHandle decoder;
    bool decoder_drained = false;  // the decoder has given its last frame
    // A picture or audio buffer the decoder asked for could not be had. Decoders
    // report that as damaged data (and with frame threads on another thread), so
    // the allocation itself is watched; set from the decoder's threads.
    std::atomic<bool> decoder_out_of_memory{false};
    // Compressed output: decode times for containers that store none.
    DecodeTimeline decode_times;
    // NV12 output: the converter of the latest picture size.
    std::shared_ptr<Nv12Converter> converter;
    AVRational frame_rate{0, 1};
    // PCM output: the latest decoded rate and channel count (0: not known yet).
    ResamplerHandle resampler;
    int resampler_rate = 0;
    int resampler_format = -1;
    AVChannelLayout resampler_layout{};
    int out_rate = 0;
    int out_channels = 0;
    LONGLONG next_time = 0;

    std::deque<ReadySample> ready;
    HRESULT error = S_OK;

    ReaderStream() = default;
    ReaderStream(const ReaderStream&) = delete;
    ReaderStream& operator=(const ReaderStream&) = delete;
    ~ReaderStream();

    void reset_resampler();
    // Queues a decoded sample, with the pending type when there is one.
    void push_decoded(Owned<IMFSample> sample);
};

// ---- the output a current type asks for (av: the stream in the container) ----

// (Compressed samples as stored: compressed_output.h.)

// Decoded NV12. Without `convert_any` only what a decoder gives as NV12 directly:
// 8-bit 4:2:0 (on Windows only advanced video processing converts other output).
HRESULT set_nv12(ReaderStream& stream, const AVStream& av, bool convert_any);
// Decoded 16-bit PCM in the decoder's own rate and channel count.
HRESULT set_pcm(ReaderStream& stream, const AVStream& av);

// Forgets what is queued and what the decoder holds (a seek, a new output); the
// decoder side goes back to the current type.
void flush_stream(ReaderStream& stream);
// A decoder for the stream, threads on; the stream flushed.
HRESULT open_decoder(ReaderStream& stream, const AVStream& av);

// ---- packets in, samples out ----

// Sends one packet (null: the end) to the decoder and queues every sample that is
// ready. Damaged data is skipped the way a player conceals it; only running out of
// memory fails the stream.
void decode(ReaderStream& stream, const AVStream& av, const AVPacket* packet);

// The PCM half of the decoder (pcm_output.cpp). The type of PCM samples at the
// stream's out_rate and out_channels (either may be unknown); null when out of memory.
Owned<IMFMediaType> pcm_type(const ReaderStream& stream);
void deliver_audio(ReaderStream& stream, const AVStream& av, const AVFrame* frame);

// A decoded frame's time in 100 ns; `known` false (and 0) when it has none.
LONGLONG decoded_frame_time(const AVFrame& frame, AVRational time_base, bool& known);

}  // namespace mfx
