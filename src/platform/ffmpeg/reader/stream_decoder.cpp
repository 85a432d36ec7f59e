// The source reader's decoded streams: decoders, and decoded frames delivered as
// NV12 samples that convert only when locked.
#include "platform/ffmpeg/reader/stream_decoder.h"

#include <new>

#include "platform/ffmpeg/core/hns_time.h"
#include "platform/ffmpeg/core/media_types.h"
#include "platform/ffmpeg/core/memory_buffer.h"

namespace mfx {

ReaderStream::~ReaderStream() {
    av_channel_layout_uninit(&resampler_layout);
}

void ReaderStream::reset_resampler() {
    resampler.reset();
    resampler_rate = 0;
    resampler_format = -1;
    av_channel_layout_uninit(&resampler_layout);
}

void ReaderStream::push_decoded(Owned<IMFSample> sample) {
    ready.push_back(ReadySample{std::move(sample), std::move(pending_type)});
}

namespace {

// The decoder side back in step with the current type, after queued samples (and
// the format changes they carried) were dropped.
void resync_output(ReaderStream& stream) {
    stream.pending_type.reset();
    IMFMediaType* type = stream.current_type.get();
    if (stream.output == ReaderOutput::pcm) {
        UINT32 rate = 0, channels = 0;
        if (type) type->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &rate);
        if (type) type->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &channels);
        stream.out_rate = static_cast<int>(rate);
        stream.out_channels = static_cast<int>(channels);
    } else if (stream.output == ReaderOutput::nv12) {
        UINT32 width = 0, height = 0;
        if (type) MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &width, &height);
        const Nv12Geometry* g = stream.converter ? &stream.converter->geometry() : nullptr;
        if (g && g->width == static_cast<int>(width) && g->height == static_cast<int>(height)) return;
        stream.converter.reset();
        if (width > 0 && height > 0)
            stream.converter = std::make_shared<Nv12Converter>(
                Nv12Geometry{static_cast<int>(width), static_cast<int>(height), nv12_stride(static_cast<int>(width))});
    }
}

}  // namespace

void flush_stream(ReaderStream& stream) {
    stream.ready.clear();
    stream.error = S_OK;
    if (stream.decoder) avcodec_flush_buffers(stream.decoder.get());
    stream.decoder_drained = false;
    stream.decode_times.reset();
    stream.reset_resampler();
    stream.next_time = 0;
    resync_output(stream);
}

namespace {

int get_buffer_watching_memory(AVCodecContext* decoder, AVFrame* frame, int flags) {
    int rc = avcodec_default_get_buffer2(decoder, frame, flags);
    if (rc == AVERROR(ENOMEM)) static_cast<std::atomic<bool>*>(decoder->opaque)->store(true);
    return rc;
}

}  // namespace

HRESULT open_decoder(ReaderStream& stream, const AVStream& av) {
    const AVCodec* codec = avcodec_find_decoder(av.codecpar->codec_id);
    if (!codec) return MF_E_TOPO_CODEC_NOT_FOUND;
    CodecContextHandle decoder(avcodec_alloc_context3(codec));
    if (!decoder) return E_OUTOFMEMORY;
    int rc = avcodec_parameters_to_context(decoder.get(), av.codecpar);
    if (rc == AVERROR(ENOMEM)) return E_OUTOFMEMORY;
    if (rc < 0) return MF_E_INVALIDMEDIATYPE;
    decoder->pkt_timebase = av.time_base;
    decoder->thread_count = 0;  // one thread per core
    decoder->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    stream.decoder_out_of_memory = false;
    decoder->opaque = &stream.decoder_out_of_memory;
    decoder->get_buffer2 = get_buffer_watching_memory;
    errno = 0;
    rc = avcodec_open2(decoder.get(), codec, nullptr);
    if (rc < 0) return ran_out_of_memory(rc, errno, true) ? E_OUTOFMEMORY : MF_E_TOPO_CODEC_NOT_FOUND;
    flush_stream(stream);
    stream.decoder = std::move(decoder);
    return S_OK;
}

// ---- NV12 ----

namespace {

bool nv12_without_processing(int format) {
    return format < 0 || format == AV_PIX_FMT_NV12 || format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
}

// The type of an NV12 stream: the native frame rate and aspect ratio, and the layout
// once the size is known. Null when out of memory.
Owned<IMFMediaType> nv12_type(const ReaderStream& stream) {
    Owned<IMFMediaType> created = uncompressed_type(MFMediaType_Video, MFVideoFormat_NV12);
    IMFMediaType* type = created.get();
    if (!type) return created;
    type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    UINT32 num = 0, den = 0;
    if (SUCCEEDED(MFGetAttributeRatio(stream.native_type.get(), MF_MT_FRAME_RATE, &num, &den)))
        MFSetAttributeRatio(type, MF_MT_FRAME_RATE, num, den);
    if (SUCCEEDED(MFGetAttributeRatio(stream.native_type.get(), MF_MT_PIXEL_ASPECT_RATIO, &num, &den)))
        MFSetAttributeRatio(type, MF_MT_PIXEL_ASPECT_RATIO, num, den);
    if (stream.converter) {
        const Nv12Geometry& g = stream.converter->geometry();
        MFSetAttributeSize(type, MF_MT_FRAME_SIZE, static_cast<UINT32>(g.width), static_cast<UINT32>(g.height));
        type->SetUINT32(MF_MT_DEFAULT_STRIDE, static_cast<UINT32>(g.stride));
        type->SetUINT32(MF_MT_SAMPLE_SIZE, static_cast<UINT32>(g.bytes()));
        type->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, 1);
    }
    return created;
}

void deliver_video(ReaderStream& stream, const AVStream& av, FrameHandle frame) {
    const Nv12Geometry* current = stream.converter ? &stream.converter->geometry() : nullptr;
    if (!current || current->width != frame->width || current->height != frame->height) {
        // The first size where the container gave none, or a new size mid-stream:
        // pictures keep their size, and the samples from here on have a new type.
        Nv12Geometry geometry{frame->width, frame->height, nv12_stride(frame->width)};
        if (geometry.width <= 0 || geometry.height <= 0 || geometry.bytes() > UINT32_MAX) return;
        stream.converter = std::make_shared<Nv12Converter>(geometry);
        stream.pending_type = nv12_type(stream);
        if (!stream.pending_type) {
            stream.error = E_OUTOFMEMORY;
            return;
        }
    }
    bool known = false;
    LONGLONG time = decoded_frame_time(*frame, av.time_base, known);
    LONGLONG duration = 0;
    if (frame->pkt_duration > 0)
        duration = hns_from_ticks(frame->pkt_duration, av.time_base);
    else if (stream.frame_rate.num > 0 && stream.frame_rate.den > 0)
        duration = hns_from_ticks(1, av_inv_q(stream.frame_rate));
    if (!known) time = stream.next_time;  // no time stored: right after the last frame
    stream.next_time = time + duration;

    Owned<IMFMediaBuffer> buffer(new (std::nothrow) DecodedFrameBuffer(std::move(frame), stream.converter));
    Owned<IMFSample> sample(new (std::nothrow) Sample);
    if (!buffer || !sample) {
        stream.error = E_OUTOFMEMORY;
        return;
    }
    sample->AddBuffer(buffer.get());
    sample->SetSampleTime(time);
    if (duration > 0) sample->SetSampleDuration(duration);
    sample->SetUINT32(MFSampleExtension_CleanPoint, 1);
    stream.push_decoded(std::move(sample));
}

}  // namespace

HRESULT set_nv12(ReaderStream& stream, const AVStream& av, bool convert_any) {
    if (!convert_any && !nv12_without_processing(av.codecpar->format)) return MF_E_INVALIDMEDIATYPE;
    Nv12Geometry geometry{av.codecpar->width, av.codecpar->height, 0};
    if (geometry.width < 0 || geometry.height < 0) return MF_E_INVALIDMEDIATYPE;
    geometry.stride = nv12_stride(geometry.width);
    if (geometry.bytes() > UINT32_MAX) return MF_E_INVALIDMEDIATYPE;
    if (HRESULT hr = open_decoder(stream, av); FAILED(hr)) return hr;
    stream.output = ReaderOutput::nv12;
    stream.converter.reset();
    if (geometry.width > 0 && geometry.height > 0) stream.converter = std::make_shared<Nv12Converter>(geometry);
    stream.frame_rate = frame_rate_of(av);
    stream.current_type = nv12_type(stream);
    return stream.current_type ? S_OK : E_OUTOFMEMORY;
}

// ---- decoded frames ----

LONGLONG decoded_frame_time(const AVFrame& frame, AVRational time_base, bool& known) {
    int64_t ts = frame.best_effort_timestamp != AV_NOPTS_VALUE ? frame.best_effort_timestamp : frame.pts;
    known = ts != AV_NOPTS_VALUE;
    return known ? hns_from_ticks(ts, time_base) : 0;
}

namespace {

// Every frame the decoder has ready, each delivered to the stream's output.
void receive_frames(ReaderStream& stream, const AVStream& av) {
    AVCodecContext* decoder = stream.decoder.get();
    constexpr int max_errors = 64;
    for (int errors = 0; errors < max_errors;) {
        FrameHandle frame(av_frame_alloc());
        if (!frame) {
            stream.error = E_OUTOFMEMORY;
            return;
        }
        errno = 0;
        int rc = avcodec_receive_frame(decoder, frame.get());
        if (rc == AVERROR(EAGAIN)) return;
        if (rc == AVERROR_EOF) {
            stream.decoder_drained = true;
            return;
        }
        if (rc < 0) {
            if (ran_out_of_memory(rc, errno, false)) {
                stream.error = E_OUTOFMEMORY;
                return;
            }
            ++errors;
            continue;
        }
        if (stream.output == ReaderOutput::nv12)
            deliver_video(stream, av, std::move(frame));
        else
            deliver_audio(stream, av, frame.get());
    }
}

}  // namespace

void decode(ReaderStream& stream, const AVStream& av, const AVPacket* packet) {
    AVCodecContext* decoder = stream.decoder.get();
    for (int attempt = 0; attempt < 2; ++attempt) {
        errno = 0;
        int rc = avcodec_send_packet(decoder, packet);
        if (rc == AVERROR(EAGAIN)) {
            receive_frames(stream, av);  // the decoder wants its output taken first
            continue;
        }
        if (rc < 0 && ran_out_of_memory(rc, errno, false)) stream.error = E_OUTOFMEMORY;
        break;
    }
    receive_frames(stream, av);
    if (stream.decoder_out_of_memory) stream.error = E_OUTOFMEMORY;
}

}  // namespace mfx
