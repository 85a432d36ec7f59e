// The source reader's PCM output: decoded audio of any sample format and layout
// converted to 16-bit interleaved PCM in the decoder's own rate and channel count.
// When the decoded format changes, so does the current type, as on Windows.
#include <new>

#include "platform/ffmpeg/core/hns_time.h"
#include "platform/ffmpeg/core/media_types.h"
#include "platform/ffmpeg/core/memory_buffer.h"
#include "platform/ffmpeg/reader/stream_decoder.h"

namespace mfx {

namespace {

// More channels than this is no audio a host could want, and it keeps every buffer
// size far inside 32 bits.
constexpr int max_channels = 64;

// The resampler for the frame's format, rate and layout: the one the stream has
// when they are unchanged, a new one otherwise. False when none can be made (and the
// stream in error when memory was the cause).
bool prepare_resampler(ReaderStream& stream, const AVFrame& frame) {
    AVChannelLayout in{};
    if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || !av_channel_layout_check(&frame.ch_layout))
        av_channel_layout_default(&in, frame.ch_layout.nb_channels);
    else if (int rc = av_channel_layout_copy(&in, &frame.ch_layout); rc < 0) {
        if (rc == AVERROR(ENOMEM)) stream.error = E_OUTOFMEMORY;
        return false;
    }
    bool same = stream.resampler && stream.resampler_rate == frame.sample_rate &&
                stream.resampler_format == frame.format && !av_channel_layout_compare(&in, &stream.resampler_layout);
    if (same) {
        av_channel_layout_uninit(&in);
        return true;
    }
    stream.reset_resampler();
    AVChannelLayout out{};
    av_channel_layout_default(&out, stream.out_channels);
    SwrContext* created = nullptr;
    int rc = swr_alloc_set_opts2(&created, &out, AV_SAMPLE_FMT_S16, stream.out_rate, &in,
                                 static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
    av_channel_layout_uninit(&out);
    ResamplerHandle resampler(created);
    if (rc >= 0) rc = swr_init(resampler.get());
    if (rc < 0) {
        if (rc == AVERROR(ENOMEM)) stream.error = E_OUTOFMEMORY;
        av_channel_layout_uninit(&in);
        return false;
    }
    stream.resampler = std::move(resampler);
    stream.resampler_rate = frame.sample_rate;
    stream.resampler_format = frame.format;
    stream.resampler_layout = in;  // takes over the layout's storage
    return true;
}

// Converts `count` input sample frames. The rate stays, so the converter holds
// nothing back.
void queue_pcm(ReaderStream& stream, const uint8_t* const* input, int count, LONGLONG time) {
    int capacity = swr_get_out_samples(stream.resampler.get(), count);
    if (capacity <= 0) return;
    std::size_t frame_bytes = pcm16_bytes * static_cast<std::size_t>(stream.out_channels);
    std::size_t bytes = static_cast<std::size_t>(capacity) * frame_bytes;
    MemoryBuffer* created = nullptr;
    if (bytes > UINT32_MAX || FAILED(MemoryBuffer::create(static_cast<DWORD>(bytes), &created))) {
        stream.error = E_OUTOFMEMORY;
        return;
    }
    Owned<IMFMediaBuffer> buffer(created);
    uint8_t* out = created->data();
    int got = swr_convert(stream.resampler.get(), &out, capacity, const_cast<const uint8_t**>(input), count);
    if (got == AVERROR(ENOMEM)) stream.error = E_OUTOFMEMORY;
    if (got <= 0) return;
    created->SetCurrentLength(static_cast<DWORD>(static_cast<std::size_t>(got) * frame_bytes));
    Owned<IMFSample> sample(new (std::nothrow) Sample);
    if (!sample) {
        stream.error = E_OUTOFMEMORY;
        return;
    }
    LONGLONG duration = av_rescale(got, hns_per_second, stream.out_rate);
    sample->AddBuffer(buffer.get());
    sample->SetSampleTime(time);
    sample->SetSampleDuration(duration);
    sample->SetUINT32(MFSampleExtension_CleanPoint, 1);
    stream.next_time = time + duration;
    stream.push_decoded(std::move(sample));
}

}  // namespace

HRESULT set_pcm(ReaderStream& stream, const AVStream& av) {
    const AVCodecParameters& codec = *av.codecpar;
    if (codec.ch_layout.nb_channels > max_channels || codec.sample_rate < 0) return MF_E_INVALIDMEDIATYPE;
    if (HRESULT hr = open_decoder(stream, av); FAILED(hr)) return hr;
    stream.output = ReaderOutput::pcm;
    // What the container says the decoder gives; the first frame corrects it.
    stream.out_rate = codec.sample_rate;
    stream.out_channels = codec.ch_layout.nb_channels;
    stream.current_type = pcm_type(stream);
    return stream.current_type ? S_OK : E_OUTOFMEMORY;
}

Owned<IMFMediaType> pcm_type(const ReaderStream& stream) {
    Owned<IMFMediaType> created = uncompressed_type(MFMediaType_Audio, MFAudioFormat_PCM);
    IMFMediaType* type = created.get();
    if (!type) return created;
    type->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 8 * pcm16_bytes);
    if (stream.out_rate > 0) type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, static_cast<UINT32>(stream.out_rate));
    if (stream.out_channels > 0) {
        UINT32 block = pcm16_bytes * static_cast<UINT32>(stream.out_channels);
        type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, static_cast<UINT32>(stream.out_channels));
        type->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, block);
        if (stream.out_rate > 0)
            type->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, block * static_cast<UINT32>(stream.out_rate));
    }
    return created;
}

void deliver_audio(ReaderStream& stream, const AVStream& av, const AVFrame* frame) {
    int channels = frame->ch_layout.nb_channels;
    if (channels <= 0 || channels > max_channels || frame->sample_rate <= 0 || frame->nb_samples <= 0) return;
    if (channels != stream.out_channels || frame->sample_rate != stream.out_rate) {
        // A format the current type does not describe (HE-AAC's doubled rate, a
        // stream that changes mid-way): the samples from here on have a new type.
        stream.out_channels = channels;
        stream.out_rate = frame->sample_rate;
        stream.pending_type = pcm_type(stream);
        if (!stream.pending_type) {
            stream.error = E_OUTOFMEMORY;
            return;
        }
    }
    if (!prepare_resampler(stream, *frame)) return;
    bool known = false;
    LONGLONG time = decoded_frame_time(*frame, av.time_base, known);
    if (!known) time = stream.next_time;
    queue_pcm(stream, frame->extended_data, frame->nb_samples, time);
}

}  // namespace mfx
