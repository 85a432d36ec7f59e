// One stream of the work-alike's source reader: the output its current type asks
// for (compressed samples as stored, NV12 or 16-bit PCM), the decoder and converter
// behind it, and the samples ready to be read.
#pragma once

#include <deque>
#include <memory>

#include "platform/ffmpeg/av_handles.h"
#include "platform/ffmpeg/com_object.h"
#include "platform/ffmpeg/decoded_frame_buffer.h"

namespace mfx {

enum class ReaderOutput { compressed, nv12, pcm };

struct ReaderStream {
    int av_index = 0;
    bool video = false;
    bool selected = false;
    ReaderOutput output = ReaderOutput::compressed;
    Owned<IMFMediaType> native_type;
    Owned<IMFMediaType> current_type;

    CodecContextHandle decoder;
    bool decoder_drained = false;  // the decoder has given its last frame
    // NV12 output.
    std::shared_ptr<Nv12Converter> converter;
    AVRational frame_rate{0, 1};
    // PCM output.
    ResamplerHandle resampler;
    int resampler_rate = 0;
    int resampler_format = -1;
    AVChannelLayout resampler_layout{};
    int out_rate = 0;
    int out_channels = 0;
    LONGLONG next_time = 0;

    std::deque<Owned<IMFSample>> ready;
    HRESULT error = S_OK;

    ReaderStream() = default;
    ReaderStream(const ReaderStream&) = delete;
    ReaderStream& operator=(const ReaderStream&) = delete;
    ~ReaderStream();

    void reset_resampler();
};

// ---- the output a current type asks for (av: the stream in the container) ----

// Compressed samples as stored: no decoder.
HRESULT set_compressed(ReaderStream& stream);
// Decoded NV12. Without `video_processing` only what a decoder gives as NV12
// directly: 8-bit 4:2:0.
HRESULT set_nv12(ReaderStream& stream, const AVStream& av, bool video_processing);
// Decoded 16-bit PCM in the stream's own rate and channel count.
HRESULT set_pcm(ReaderStream& stream, const AVStream& av);

// Forgets what is queued and what the decoder holds (a seek, a new output).
void flush_stream(ReaderStream& stream);
// A decoder for the stream, threads on; the stream flushed.
HRESULT open_decoder(ReaderStream& stream, const AVStream& av);

// ---- packets in, samples out ----

// A compressed packet as a sample, with its decode time and key-frame flag.
void queue_compressed(ReaderStream& stream, const AVPacket& packet, AVRational time_base);

// Sends one packet (null: the end) to the decoder and queues every sample that is
// ready. Damaged data is skipped the way a player conceals it; only running out of
// memory fails the stream.
void decode(ReaderStream& stream, const AVStream& av, const AVPacket* packet);

// At the end of the stream: what the resampler still holds.
void drain_resampler(ReaderStream& stream);

// The PCM half of the decoder (pcm_output.cpp). The current type of a PCM stream,
// from the rate and channels known so far; null when out of memory.
void update_pcm_type(ReaderStream& stream);
void deliver_audio(ReaderStream& stream, const AVStream& av, const AVFrame* frame);

// A decoded frame's time in 100 ns; `known` false (and 0) when it has none.
LONGLONG frame_time(const AVFrame& frame, AVRational time_base, bool& known);

}  // namespace mfx
