// AAC from 16-bit PCM: libswresample, an AVAudioFifo of whole frames, libavcodec's
// native encoder.
#include "platform/ffmpeg/writer/aac_encoder.h"

#include <algorithm>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "platform/ffmpeg/core/av_errors.h"
#include "platform/ffmpeg/writer/encode_packets.h"
#include "platform/ffmpeg/core/media_types.h"
#include "platform/ffmpeg/core/memory_buffer.h"
#include "platform/ffmpeg/writer/mp4_output.h"
#include "platform/ffmpeg/writer/writer_stream.h"

namespace mfx {

namespace {

// Samples per AAC frame.
constexpr int aac_frame_samples = 1024;
// What Windows' AAC encoder takes, and the byte rates (MF_MT_AUDIO_AVG_BYTES_PER_SECOND)
// it offers; without one it takes 20000 for stereo, 12000 for mono.
constexpr UINT32 aac_sample_rates[] = {44100, 48000};
constexpr UINT32 aac_channel_counts[] = {1, 2};
constexpr UINT32 aac_byte_rates[] = {12000, 16000, 20000, 24000};
constexpr UINT32 default_stereo_byte_rate = 20000;
constexpr UINT32 default_mono_byte_rate = 12000;

// The array is taken by reference so that its length is deduced; adding a rate to one of the
// tables above needs no change here.
template <std::size_t n>
bool one_of(UINT32 value, const UINT32 (&allowed)[n]) {
    return std::find(std::begin(allowed), std::end(allowed), value) != std::end(allowed);
}

// The encoder sets frame_size when it is opened, so this is asked only after avcodec_open2; a size
// of 0 falls back to 1024.
int frame_size_of(const AVCodecContext* c) {
    return c->frame_size > 0 ? c->frame_size : aac_frame_samples;
}

// s16 interleaved to the encoder's float planes, and a FIFO of two frames to start.
HRESULT open_resampler(WriterStream& s, AVCodecContext* c) {
    SwrContext* resampler = nullptr;
    // Layout and rate are the same on both sides, so only the sample format changes. write_audio
    // relies on this: n samples in give n samples out.
    int error = swr_alloc_set_opts2(&resampler, &c->ch_layout, AV_SAMPLE_FMT_FLTP, c->sample_rate, &c->ch_layout,
                                    AV_SAMPLE_FMT_S16, c->sample_rate, 0, nullptr);
    // The handle takes the context before the error check, so every return below leaves it owned.
    s.resampler.reset(resampler);
    if (error < 0) return hresult_from_averror(error);
    error = swr_init(resampler);
    if (error < 0) return hresult_from_averror(error);
    int channels = c->ch_layout.nb_channels;
    // Two frames are only the starting size, 2048 samples per channel for a frame of 1024;
    // av_audio_fifo_write enlarges the FIFO when more arrives.
    s.fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, frame_size_of(c) * 2));
    if (!s.fifo) return E_OUTOFMEMORY;
    s.planes.assign(static_cast<std::size_t>(channels), {});
    return S_OK;
}

}  // namespace

// The values start at 0, and 0 is in none of the tables, so a rate or channel count missing from
// both types is refused even though the two sides agree.
HRESULT accept_pcm(IMFMediaType* output, IMFMediaType* input) {
    UINT32 bits = 0, rate = 0, channels = 0, out_rate = 0, out_channels = 0, byte_rate = 0;
    read_attribute(input, MF_MT_AUDIO_BITS_PER_SAMPLE, bits);
    read_attribute(input, MF_MT_AUDIO_SAMPLES_PER_SECOND, rate);
    read_attribute(input, MF_MT_AUDIO_NUM_CHANNELS, channels);
    read_attribute(output, MF_MT_AUDIO_SAMPLES_PER_SECOND, out_rate);
    read_attribute(output, MF_MT_AUDIO_NUM_CHANNELS, out_channels);
    if (bits != 8 * pcm16_bytes || rate != out_rate || channels != out_channels) return MF_E_INVALIDMEDIATYPE;
    if (!one_of(rate, aac_sample_rates) || !one_of(channels, aac_channel_counts)) return MF_E_INVALIDMEDIATYPE;
    UINT32 block = 0, pcm_rate = 0;
    // Block alignment and byte rate may be absent, but when given they must match the format:
    // 16-bit stereo at 48000 Hz has blocks of 4 bytes and 192000 bytes a second.
    if (read_attribute(input, MF_MT_AUDIO_BLOCK_ALIGNMENT, block) && block != channels * pcm16_bytes)
        return MF_E_INVALIDMEDIATYPE;
    if (read_attribute(input, MF_MT_AUDIO_AVG_BYTES_PER_SECOND, pcm_rate) && pcm_rate != rate * channels * pcm16_bytes)
        return MF_E_INVALIDMEDIATYPE;
    // An output type without a byte rate passes, and open_aac_encoder then picks the default for
    // the channel count.
    if (read_attribute(output, MF_MT_AUDIO_AVG_BYTES_PER_SECOND, byte_rate) && !one_of(byte_rate, aac_byte_rates))
        return MF_E_INVALIDMEDIATYPE;
    return S_OK;
}

// Needs a non-empty candidate list and both media types set. The stream takes the encoder only at
// the very end, so a failure on the way leaves s.encoder as it was.
HRESULT open_aac_encoder(WriterStream& s) {
    IMFMediaType* out = s.output_type.get();
    IMFMediaType* in = s.input_type.get();
    const EncoderChoice& choice = s.candidates.front();
    CodecContextHandle c(avcodec_alloc_context3(choice.codec));
    if (!c) return E_OUTOFMEMORY;
    int rate = static_cast<int>(first_attribute<UINT32>(out, in, MF_MT_AUDIO_SAMPLES_PER_SECOND, 0));
    int channels = static_cast<int>(first_attribute<UINT32>(out, in, MF_MT_AUDIO_NUM_CHANNELS, 0));
    UINT32 byte_rate = first_attribute<UINT32>(out, nullptr, MF_MT_AUDIO_AVG_BYTES_PER_SECOND,
                                               channels == 2 ? default_stereo_byte_rate : default_mono_byte_rate);
    c->sample_rate = rate;
    av_channel_layout_default(&c->ch_layout, channels);
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    // Media types count bytes and libavcodec counts bits: the stereo default of 20000 becomes
    // 160000 bit/s, the mono one 96000.
    c->bit_rate = int64_t{byte_rate} * 8;
    c->profile = FF_PROFILE_AAC_LOW;
    // One tick is one sample, which lets write_audio and drain_audio_fifo count timestamps in
    // samples.
    c->time_base = AVRational{1, rate};
    // MP4 keeps the AAC configuration in the track header, so the encoder must put it in extradata
    // rather than in the packets.
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Cleared so that the errno examined after a failure comes from this call and not from an
    // earlier one.
    errno = 0;
    int error = avcodec_open2(c.get(), choice.codec, nullptr);
    if (error < 0) return ran_out_of_memory(error, errno, true) ? E_OUTOFMEMORY : hresult_from_averror(error);
    // Comes after avcodec_open2 because the FIFO is sized from the encoder's frame size.
    if (HRESULT hr = open_resampler(s, c.get()); FAILED(hr)) return hr;

    // Copied only now, since the extradata exists once the encoder is open.
    error = avcodec_parameters_from_context(s.stream->codecpar, c.get());
    if (error < 0) return hresult_from_averror(error);
    s.stream->time_base = c->time_base;
    s.time_base = c->time_base;
    s.encoder = std::move(c);
    return S_OK;
}

HRESULT write_audio(WriterStream& s, IMFSample* sample, LONGLONG time, AVFormatContext* output) {
    SampleBytes bytes;
    if (HRESULT hr = sample_bytes(sample, bytes); FAILED(hr)) return hr;
    AVCodecContext* c = s.encoder.get();
    int channels = c->ch_layout.nb_channels;
    // Samples per channel: 4096 bytes of stereo give 1024. Bytes that do not fill a whole block
    // are dropped by the division.
    int count = static_cast<int>(bytes.length / (pcm16_bytes * static_cast<unsigned>(channels)));
    // Only the first call uses `time`: 10000000 (one second) at 48000 Hz starts the track at
    // 48000. Gaps or overlaps in later sample times do not move the audio.
    if (!s.audio_started) {
        // The track starts where the first sample does; later samples follow on.
        s.next_audio_pts = av_rescale(time, c->sample_rate, hns_per_second);
        s.audio_started = true;
    }
    // Tested after the start is set, so an empty first sample still fixes where the track begins.
    if (count == 0) return S_OK;
    // The pointers are taken afresh on each call, because resizing a plane may move its storage.
    std::vector<uint8_t*> planes(static_cast<std::size_t>(channels));
    for (int ch = 0; ch < channels; ++ch) {
        s.planes[ch].resize(static_cast<std::size_t>(count));
        planes[ch] = reinterpret_cast<uint8_t*>(s.planes[ch].data());
    }
    const uint8_t* in = bytes.data;
    int converted = swr_convert(s.resampler.get(), planes.data(), count, &in, count);
    if (converted < 0) return hresult_from_averror(converted);
    if (av_audio_fifo_write(s.fifo.get(), reinterpret_cast<void**>(planes.data()), converted) < converted)
        return E_OUTOFMEMORY;
    // Whatever is short of a whole frame stays in the FIFO for the next call.
    return drain_audio_fifo(s, false, output);
}

// With 2500 samples held and frames of 1024, two frames go out and 452 samples remain; `last`
// sends those as a short frame. The encoder accepts a short frame only as its final one, so no
// audio may follow. This empties the FIFO alone: packets the encoder still holds come out when
// encode_frame is given a null frame.
HRESULT drain_audio_fifo(WriterStream& s, bool last, AVFormatContext* output) {
    AVCodecContext* c = s.encoder.get();
    int frame_size = frame_size_of(c);
    while (av_audio_fifo_size(s.fifo.get()) >= frame_size || (last && av_audio_fifo_size(s.fifo.get()) > 0)) {
        int n = std::min(frame_size, av_audio_fifo_size(s.fifo.get()));
        FrameHandle frame(av_frame_alloc());
        if (!frame) return E_OUTOFMEMORY;
        frame->nb_samples = n;
        frame->format = c->sample_fmt;
        frame->sample_rate = c->sample_rate;
        if (av_channel_layout_copy(&frame->ch_layout, &c->ch_layout) < 0) return E_OUTOFMEMORY;
        // Format, sample count and layout must be set before this call, which derives the plane
        // sizes from them.
        int error = av_frame_get_buffer(frame.get(), 0);
        if (error < 0) return hresult_from_averror(error);
        if (av_audio_fifo_read(s.fifo.get(), reinterpret_cast<void**>(frame->data), n) < n) return E_FAIL;
        // Timestamps advance by the samples sent, so a track starting at 0 has frames at 0, 1024,
        // 2048.
        frame->pts = s.next_audio_pts;
        s.next_audio_pts += n;
        if (HRESULT hr = encode_frame(s, frame.get(), output); FAILED(hr)) return hr;
    }
    return S_OK;
}

}  // namespace mfx
