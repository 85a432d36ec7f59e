// H.264 from NV12: the encoder's settings from the media types and ICodecAPI, and
// each NV12 sample handed to it in place.
#include "platform/ffmpeg/writer/video_encoder.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "platform/ffmpeg/core/av_errors.h"
#include "platform/ffmpeg/core/media_types.h"
#include "platform/ffmpeg/core/memory_buffer.h"
#include "platform/ffmpeg/core/stream_description.h"
#include "platform/ffmpeg/writer/encode_packets.h"
#include "platform/ffmpeg/writer/mp4_output.h"
#include "platform/ffmpeg/writer/rate_control.h"
#include "platform/ffmpeg/writer/writer_stream.h"

namespace mfx {

// Quality versus speed (0 = fastest, 100 = best) onto libx264 presets. Each row
// holds the highest value that gives its preset. 70, the value `encode` asks for,
// gives "faster": about the speed and quality of an operating system's built-in
// software encoder, at roughly real time for 1080p on a few cores.
namespace {
struct PresetRow {
    UINT32 up_to;
    const char* preset;
};
constexpr PresetRow quality_presets[] = {
    {15, "ultrafast"}, {30, "superfast"}, {55, "veryfast"}, {75, "faster"}, {85, "fast"}, {95, "medium"}, {100, "slow"},
};
}  // namespace

const char* x264_preset_for_quality(UINT32 quality_vs_speed) {
    for (const PresetRow& row : quality_presets) {
        if (quality_vs_speed <= row.up_to) return row.preset;
    }
    return quality_presets[std::size(quality_presets) - 1].preset;
}

namespace {

constexpr int max_aom_cpu_used = 8;
// The default quality versus speed of Media Foundation's encoders.
constexpr UINT32 default_quality_vs_speed = 50;

// The H.264 profiles of Media Foundation beside high (mf_attributes.h).
enum : UINT32 {
    eAVEncH264VProfile_Base = 66,
    eAVEncH264VProfile_Main = 77,
};

void tag_colours(AVCodecContext* c, IMFMediaType* out, IMFMediaType* in) {
    const ColourCodes codes = colour_codes(out, in);
    c->colorspace = codes.matrix;
    c->color_range = codes.range;
    c->color_primaries = codes.primaries;
    c->color_trc = codes.transfer;
}

// ---- profile and threads ----

struct H264Profile {
    UINT32 mf;
    const char* name;  // the encoders' "profile" option
    int av;
};
// Anything but baseline and main is high.
constexpr H264Profile h264_profiles[] = {
    {eAVEncH264VProfile_Base, "baseline", FF_PROFILE_H264_CONSTRAINED_BASELINE},
    {eAVEncH264VProfile_Main, "main", FF_PROFILE_H264_MAIN},
    {eAVEncH264VProfile_High, "high", FF_PROFILE_H264_HIGH},
};

const H264Profile& h264_profile(UINT32 value) {
    for (const H264Profile& profile : h264_profiles) {
        if (profile.mf == value) return profile;
    }
    return h264_profiles[std::size(h264_profiles) - 1];
}

// The cores this process may run on (its affinity, as x264 itself counts them), not
// all the machine's: a process held to two cores gains nothing from eight threads.
unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// The worker threads asked for, up to max_requested_threads; without a request (or
// with 0) 1.5 threads per core, as x264 counts them itself, up to max_x264_threads.
int x264_threads(const CodecApiValues& settings) {
    if (settings.worker_threads && *settings.worker_threads > 0)
        return static_cast<int>(std::min<UINT32>(*settings.worker_threads, max_requested_threads));
    return static_cast<int>(std::min<unsigned>(max_x264_threads, std::max(1u, usable_cores() * 3 / 2)));
}

// ---- opening ----

// Size, frame rate, aspect ratio and colour tags; the frame rate's numerator, which
// is the track's time scale.
int describe_picture(AVCodecContext* c, IMFMediaType* out, IMFMediaType* in) {
    UINT32 width = 0, height = 0, rate_num = 0, rate_den = 0, aspect_num = 1, aspect_den = 1;
    first_pair(out, in, MF_MT_FRAME_SIZE, width, height);
    first_pair(out, in, MF_MT_FRAME_RATE, rate_num, rate_den);
    first_pair(out, in, MF_MT_PIXEL_ASPECT_RATIO, aspect_num, aspect_den);
    // Frame times depend only on the ratio, so the reduced fraction gives the same
    // times; unreduced, a rate such as 2147483647/2147483647 overflows the track.
    int fps_num = 0, fps_den = 0;
    av_reduce(&fps_num, &fps_den, std::min<UINT32>(rate_num, INT32_MAX), std::min<UINT32>(rate_den, INT32_MAX),
              INT32_MAX);
    c->width = static_cast<int>(width);
    c->height = static_cast<int>(height);
    c->pix_fmt = AV_PIX_FMT_NV12;
    c->framerate = AVRational{fps_num, fps_den};
    // The encoder counts in frame periods (its stream timing says so to players);
    // the track counts in 1/fps_num, which holds every frame time exactly.
    c->time_base = AVRational{fps_den, fps_num};
    if (aspect_num && aspect_den) c->sample_aspect_ratio = AVRational{int(aspect_num), int(aspect_den)};
    tag_colours(c, out, in);
    return fps_num;
}

// The rate control, GOP size and B-frames.
void apply_rate_settings(AVCodecContext* c, const AVCodec* codec, const CodecApiValues& settings, IMFMediaType* out,
                         AVDictionary*& options) {
    apply_rate_control(c, codec, settings, first_attribute<UINT32>(out, nullptr, MF_MT_AVG_BITRATE, 0), options);
    if (settings.gop_size && *settings.gop_size > 0)
        c->gop_size = static_cast<int>(std::min<UINT32>(*settings.gop_size, INT32_MAX));
    if (settings.b_picture_count) c->max_b_frames = static_cast<int>(std::min<UINT32>(*settings.b_picture_count, 16));
}

// The preset for the quality versus speed and the thread count. A GOP size is the
// key-frame interval exactly: x264's scene-cut detection would otherwise start a GOP
// early wherever a picture differs much from the one before (on noisy pictures one
// frame before every interval's end), so it is off then. x264's GOPs are closed, so
// every key frame is an IDR frame, and with no scene cuts there is no other I frame.
void set_x264_options(AVCodecContext* c, const CodecApiValues& settings, AVDictionary*& options) {
    UINT32 quality = settings.quality_vs_speed.value_or(default_quality_vs_speed);
    av_dict_set(&options, "preset", x264_preset_for_quality(quality), 0);
    // A key frame asked for (CODECAPI_AVEncVideoForceKeyFrame) is an IDR frame, which
    // a player can start from, not only an I frame.
    av_dict_set(&options, "forced-idr", "1", 0);
    if (settings.gop_size && *settings.gop_size > 0) av_dict_set(&options, "sc_threshold", "0", 0);
    c->thread_count = x264_threads(settings);
}

// libx265: the same presets as x264's for the quality versus speed; with a GOP size
// exactly that interval (no scene cuts); its thread pool capped at the request. It
// writes to standard error itself unless its log is off. FFmpeg hands the context's
// thread count to libx265 as its frame threads: 0 lets x265 choose them for its pool
// (3 on a few cores), where the context's default 1 made it about 1.4 times as slow.
void set_x265_options(AVCodecContext* c, const CodecApiValues& settings, AVDictionary*& options) {
    c->thread_count = 0;
    UINT32 quality = settings.quality_vs_speed.value_or(default_quality_vs_speed);
    av_dict_set(&options, "preset", x264_preset_for_quality(quality), 0);
    av_dict_set(&options, "forced-idr", "1", 0);
    std::string params = "log-level=none";
    if (settings.gop_size && *settings.gop_size > 0) {
        const std::string gop = std::to_string(*settings.gop_size);
        params += ":keyint=" + gop + ":min-keyint=" + gop + ":scenecut=0";
    }
    if (settings.worker_threads && *settings.worker_threads > 0)
        params += ":pools=" + std::to_string(std::min<UINT32>(*settings.worker_threads, max_requested_threads));
    av_dict_set(&options, "x265-params", params.c_str(), 0);
}

// SVT-AV1 presets run from 0 (best) to 13 (fastest): 0-100 of quality versus speed
// onto 12 down to 4, so the default 70 gives preset 8, a little faster than real
// time at 1080p. Scene-change key frames are off unless the encoder chooses the GOP.
void set_svtav1_options(const CodecApiValues& settings, AVDictionary*& options) {
    UINT32 quality = std::min<UINT32>(settings.quality_vs_speed.value_or(default_quality_vs_speed), 100);
    av_dict_set_int(&options, "preset", 12 - static_cast<int>(quality * 8 / 100), 0);
    if (settings.worker_threads && *settings.worker_threads > 0)
        av_dict_set(&options, "svtav1-params",
                    ("lp=" + std::to_string(std::min<UINT32>(*settings.worker_threads, max_requested_threads))).c_str(),
                    0);
}

// libaom in its real-time mode; rows in parallel. Its fastest setting through FFmpeg
// 5.1 is cpu-used 8 (a larger one fails the open), which every quality below 60 gets.
void set_aom_options(AVCodecContext* c, const CodecApiValues& settings, AVDictionary*& options) {
    UINT32 quality = std::min<UINT32>(settings.quality_vs_speed.value_or(default_quality_vs_speed), 100);
    av_dict_set(&options, "usage", "realtime", 0);
    av_dict_set_int(&options, "cpu-used", std::min(max_aom_cpu_used, 10 - static_cast<int>(quality * 5 / 100)), 0);
    av_dict_set(&options, "row-mt", "1", 0);
    c->thread_count = x264_threads(settings);
}

// The encoder's own options, by name.
void set_encoder_options(AVCodecContext* c, const AVCodec* codec, const CodecApiValues& settings,
                         UINT32 h264_profile_value, AVDictionary*& options) {
    const std::string name = codec->name;
    if (name == "libx264") set_x264_options(c, settings, options);
    if (name == "libx265") set_x265_options(c, settings, options);
    if (name == "libsvtav1") set_svtav1_options(settings, options);
    if (name == "libaom-av1") set_aom_options(c, settings, options);
    if (codec->id == AV_CODEC_ID_H264) {
        const H264Profile& profile = h264_profile(h264_profile_value);
        c->profile = profile.av;
        av_dict_set(&options, "profile", profile.name, 0);
    }
}

// NV12 where the encoder takes it (libx264, the hardware ones), else planar 4:2:0,
// which the writer makes from each NV12 sample.
AVPixelFormat input_format_for(const AVCodec* codec) {
    for (const AVPixelFormat* format = codec->pix_fmts; format && *format != AV_PIX_FMT_NONE; ++format)
        if (*format == AV_PIX_FMT_NV12) return AV_PIX_FMT_NV12;
    return AV_PIX_FMT_YUV420P;
}

HRESULT try_video_encoder(WriterStream& s, const EncoderChoice& choice) {
    IMFMediaType* out = s.output_type.get();
    IMFMediaType* in = s.input_type.get();
    CodecContextHandle c(avcodec_alloc_context3(choice.codec));
    if (!c) return E_OUTOFMEMORY;
    int fps_num = describe_picture(c.get(), out, in);
    // The host's own times are kept in 100-ns ticks; the nominal rate stays the
    // encoder's frame rate.
    if (s.host_times) c->time_base = hns_time_base;
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const CodecApiValues& settings = *s.settings;
    c->pix_fmt = input_format_for(choice.codec);

    AVDictionary* options = nullptr;
    apply_rate_settings(c.get(), choice.codec, settings, out, options);
    set_encoder_options(c.get(), choice.codec, settings,
                        first_attribute<UINT32>(out, nullptr, MF_MT_MPEG2_PROFILE, eAVEncH264VProfile_High), options);
    errno = 0;
    int error = avcodec_open2(c.get(), choice.codec, &options);
    const int cause = errno;
    av_dict_free(&options);
    if (error < 0) return ran_out_of_memory(error, cause, true) ? E_OUTOFMEMORY : hresult_from_averror(error);

    error = avcodec_parameters_from_context(s.stream->codecpar, c.get());
    if (error < 0) return hresult_from_averror(error);
    s.stream->time_base = s.host_times ? hns_time_base : AVRational{1, fps_num};
    s.stream->avg_frame_rate = c->framerate;
    s.stream->sample_aspect_ratio = c->sample_aspect_ratio;
    s.time_base = c->time_base;
    s.default_duration = 1;
    s.stride = std::max<UINT32>(first_attribute<UINT32>(in, nullptr, MF_MT_DEFAULT_STRIDE, 0), UINT32(c->width));
    // HEVC with its parameter sets in hvcC alone (a global header) is `hvc1`, the
    // sample entry Apple's players require; `hev1` would say they are in the stream.
    if (c->codec_id == AV_CODEC_ID_HEVC) s.stream->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
    s.encoder = std::move(c);
    return S_OK;
}

// The NV12 picture as planar 4:2:0 in a frame of its own, for encoders that do not
// take NV12: the luma rows copied, the chroma pairs split.
HRESULT planar_from_nv12(const std::uint8_t* data, std::size_t stride, AVFrame* frame) {
    if (av_frame_get_buffer(frame, 0) < 0) return E_OUTOFMEMORY;
    const int width = frame->width, height = frame->height;
    for (int y = 0; y < height; ++y)
        std::memcpy(frame->data[0] + std::size_t(y) * frame->linesize[0], data + std::size_t(y) * stride,
                    std::size_t(width));
    const std::uint8_t* chroma = data + stride * std::size_t(height);
    for (int y = 0; y < height / 2; ++y) {
        const std::uint8_t* row = chroma + std::size_t(y) * stride;
        std::uint8_t* u = frame->data[1] + std::size_t(y) * frame->linesize[1];
        std::uint8_t* v = frame->data[2] + std::size_t(y) * frame->linesize[2];
        for (int x = 0; x < width / 2; ++x) {
            u[x] = row[2 * x];
            v[x] = row[2 * x + 1];
        }
    }
    return S_OK;
}

void release_buffer(void* opaque, uint8_t*) {
    static_cast<IMFMediaBuffer*>(opaque)->Release();
}

}  // namespace

HRESULT nv12_input_acceptable(IMFMediaType* output, IMFMediaType* input) {
    UINT32 out_width = 0, out_height = 0, width = 0, height = 0;
    MFGetAttributeSize(output, MF_MT_FRAME_SIZE, &out_width, &out_height);
    // No scaling: the pictures must come in the size the stream stores.
    if (FAILED(MFGetAttributeSize(input, MF_MT_FRAME_SIZE, &width, &height)) || width != out_width ||
        height != out_height)
        return MF_E_INVALIDMEDIATYPE;
    if ((width & 1) || (height & 1)) return MF_E_INVALIDMEDIATYPE;
    GUID subtype{};
    read_attribute(output, MF_MT_SUBTYPE, subtype);
    if (width > max_h264_side || height > max_h264_side ||
        (subtype == MFVideoFormat_H264 && ((width + 15) / 16) * ((height + 15) / 16) > max_h264_macroblocks))
        return MF_E_INVALIDMEDIATYPE;
    // Rows may be padded, never shorter than the picture; bottom-up NV12 does not exist.
    UINT32 stride = 0;
    if (read_attribute(input, MF_MT_DEFAULT_STRIDE, stride) &&
        static_cast<std::int32_t>(stride) < static_cast<std::int32_t>(width))
        return MF_E_INVALIDMEDIATYPE;
    UINT32 rate_num = 0, rate_den = 0;
    if (!first_pair(output, input, MF_MT_FRAME_RATE, rate_num, rate_den) || !rate_num || !rate_den)
        return MF_E_INVALIDMEDIATYPE;
    return S_OK;
}

HRESULT open_video_encoder(WriterStream& s) {
    HRESULT last = MF_E_TOPO_CODEC_NOT_FOUND;
    while (!s.candidates.empty()) {
        HRESULT hr = try_video_encoder(s, s.candidates.front());
        if (SUCCEEDED(hr)) return hr;
        last = hr;
        if (s.candidates.front().hardware || hr == E_OUTOFMEMORY) return hr;
        s.candidates.erase(s.candidates.begin());
    }
    return last;
}

HRESULT write_video(WriterStream& s, IMFSample* sample, LONGLONG time, AVFormatContext* output) {
    AVCodecContext* c = s.encoder.get();
    SampleBytes bytes;
    if (HRESULT hr = sample_bytes(sample, bytes); FAILED(hr)) return hr;
    const std::size_t stride = s.stride;
    const std::size_t luma = stride * static_cast<std::size_t>(c->height);
    if (bytes.length < luma + luma / 2) return MF_E_BUFFERTOOSMALL;

    FrameHandle frame(av_frame_alloc());
    if (!frame) return E_OUTOFMEMORY;
    frame->format = c->pix_fmt;
    frame->width = c->width;
    frame->height = c->height;
    if (c->pix_fmt == AV_PIX_FMT_NV12) {
        // The encoder reads the sample's memory itself; the frame holds a reference to
        // the buffer until the encoder lets go of it.
        IMFMediaBuffer* buffer = bytes.buffer.get();
        buffer->AddRef();
        frame->buf[0] = av_buffer_create(bytes.data, bytes.length, release_buffer, buffer, AV_BUFFER_FLAG_READONLY);
        if (!frame->buf[0]) {
            buffer->Release();
            return E_OUTOFMEMORY;
        }
        frame->data[0] = bytes.data;
        frame->data[1] = bytes.data + luma;
        frame->linesize[0] = static_cast<int>(stride);
        frame->linesize[1] = static_cast<int>(stride);
    } else if (HRESULT hr = planar_from_nv12(bytes.data, stride, frame.get()); FAILED(hr)) {
        return hr;
    }
    frame->color_range = c->color_range;
    frame->colorspace = c->colorspace;
    frame->color_primaries = c->color_primaries;
    frame->color_trc = c->color_trc;
    frame->pts = ticks_from_hns(time, s.time_base);
    if (s.settings->force_key_frame.value_or(0) != 0) {
        frame->pict_type = AV_PICTURE_TYPE_I;
        s.settings->force_key_frame.reset();
    }
    // Two samples in one frame period would give the encoder one time twice.
    if (s.last_pts != AV_NOPTS_VALUE && frame->pts <= s.last_pts) frame->pts = s.last_pts + 1;
    s.last_pts = frame->pts;
    LONGLONG duration = sample_duration(sample);
    s.durations[frame->pts] = duration < 0
                                  ? s.default_duration
                                  : std::max<int64_t>(1, ticks_from_hns(time + duration, s.time_base) - frame->pts);
    return encode_frame(s, frame.get(), output);
}

}  // namespace mfx
