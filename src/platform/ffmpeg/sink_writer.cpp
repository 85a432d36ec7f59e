// The sink writer of the work-alike: an MP4 file written by libavformat, H.264 from
// NV12 through libx264 (or a hardware or OpenH264 encoder), AAC from 16-bit PCM
// through libswresample and libavcodec's native encoder, and compressed samples
// passed through unchanged.
#include "platform/ffmpeg/sink_writer.h"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "platform/ffmpeg/av_handles.h"
#include "platform/ffmpeg/com_object.h"
#include "platform/ffmpeg/encoder_catalog.h"
#include "platform/ffmpeg/memory_buffer.h"
#include "platform/os.h"

namespace mfx {

HRESULT hresult_from_create_errno(int error, bool parent_exists) {
    switch (error) {
        case ENOENT: return parent_exists ? HRESULT_FILE_NOT_FOUND : HRESULT_PATH_NOT_FOUND;
        case ENOTDIR: return HRESULT_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:  // CreateFileW on a directory is refused as access denied
        case ETXTBSY: return HRESULT_ACCESS_DENIED;
        case ENOSPC:
        case EDQUOT: return HRESULT_DISK_FULL;
        case ENAMETOOLONG: return make_hresult(0x800700CEu);  // ERROR_FILENAME_EXCED_RANGE
        case ELOOP: return make_hresult(0x80070781u);         // ERROR_CANT_RESOLVE_FILENAME
        case EMFILE:
        case ENFILE: return make_hresult(0x80070004u);  // ERROR_TOO_MANY_OPEN_FILES
        case EINVAL: return HRESULT_INVALID_NAME;
        case ENOMEM: return E_OUTOFMEMORY;
        default: return E_FAIL;
    }
}

HRESULT hresult_from_averror(int error) {
    if (error >= 0) return S_OK;
    if (error == AVERROR(ENOMEM)) return E_OUTOFMEMORY;
    if (error == AVERROR(ENOSPC) || error == AVERROR(EDQUOT)) return HRESULT_DISK_FULL;
    if (error == AVERROR(EACCES) || error == AVERROR(EPERM)) return HRESULT_ACCESS_DENIED;
    if (error == AVERROR(EINVAL)) return E_INVALIDARG;
    if (error == AVERROR_ENCODER_NOT_FOUND) return MF_E_TOPO_CODEC_NOT_FOUND;
    return E_FAIL;
}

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

constexpr LONGLONG hns_per_second = 10000000;
// The default quality versus speed of Media Foundation's encoders.
constexpr UINT32 default_quality_vs_speed = 50;
// Samples per AAC frame.
constexpr int aac_frame_samples = 1024;

// The cores this process may run on (its affinity, as x264 itself counts them), not
// all the machine's: a process held to two cores gains nothing from eight threads.
unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Frees the muxer and closes the file; the trailer is written (or not) before.
struct OutputFree {
    void operator()(AVFormatContext* c) const {
        AVIOContext* pb = c->pb;
        c->pb = nullptr;
        avformat_free_context(c);
        avio_closep(&pb);
    }
};
using OutputPtr = std::unique_ptr<AVFormatContext, OutputFree>;

UINT32 upper_half(UINT64 value) {
    return static_cast<UINT32>(value >> 32);
}
UINT32 lower_half(UINT64 value) {
    return static_cast<UINT32>(value & 0xFFFFFFFFu);
}

// A 100-ns time in ticks of `time_base`, rounded up: a frame time that was truncated
// to 100 ns (i * den * 10^7 / num) comes back as exactly i ticks of a den/num time
// base, and as i * den ticks of 1/num.
int64_t hns_to_ticks(LONGLONG hns, AVRational time_base) {
    return av_rescale_rnd(hns, time_base.den, hns_per_second * time_base.num,
                          static_cast<AVRounding>(AV_ROUND_UP | AV_ROUND_PASS_MINMAX));
}

AVCodecID codec_for(const GUID& subtype) {
    if (subtype == MFVideoFormat_H264) return AV_CODEC_ID_H264;
    if (subtype == MFVideoFormat_HEVC) return AV_CODEC_ID_HEVC;
    if (subtype == MFAudioFormat_AAC) return AV_CODEC_ID_AAC;
    if (subtype == MFAudioFormat_MP3) return AV_CODEC_ID_MP3;
    return AV_CODEC_ID_NONE;
}

// ---- colour description: Media Foundation values to FFmpeg's ----

AVColorSpace matrix_for(UINT32 value) {
    switch (value) {
        case 1: return AVCOL_SPC_BT709;
        case 2: return AVCOL_SPC_SMPTE170M;  // BT.601
        case 3: return AVCOL_SPC_SMPTE240M;
        default: return AVCOL_SPC_UNSPECIFIED;
    }
}
AVColorRange range_for(UINT32 value) {
    switch (value) {
        case 1: return AVCOL_RANGE_JPEG;  // 0-255
        case 2: return AVCOL_RANGE_MPEG;  // 16-235
        default: return AVCOL_RANGE_UNSPECIFIED;
    }
}
AVColorPrimaries primaries_for(UINT32 value) {
    switch (value) {
        case 2: return AVCOL_PRI_BT709;
        case 3: return AVCOL_PRI_BT470M;
        case 4: return AVCOL_PRI_BT470BG;
        case 5: return AVCOL_PRI_SMPTE170M;
        case 6: return AVCOL_PRI_SMPTE240M;
        default: return AVCOL_PRI_UNSPECIFIED;
    }
}
AVColorTransferCharacteristic transfer_for(UINT32 value) {
    switch (value) {
        case 1: return AVCOL_TRC_LINEAR;
        case 5: return AVCOL_TRC_BT709;
        case 6: return AVCOL_TRC_SMPTE240M;
        case 7: return AVCOL_TRC_IEC61966_2_1;  // sRGB
        default: return AVCOL_TRC_UNSPECIFIED;
    }
}

// The attribute from the first store that has it.
UINT32 first_uint32(IMFAttributes* a, IMFAttributes* b, REFGUID key, UINT32 fallback) {
    UINT32 value = fallback;
    if (read_attribute(a, key, value)) return value;
    if (read_attribute(b, key, value)) return value;
    return fallback;
}
UINT64 first_uint64(IMFAttributes* a, IMFAttributes* b, REFGUID key, UINT64 fallback) {
    UINT64 value = fallback;
    if (read_attribute(a, key, value)) return value;
    if (read_attribute(b, key, value)) return value;
    return fallback;
}

Owned<IMFMediaType> copy_type(IMFMediaType* type) {
    auto* copy = new (std::nothrow) MediaTypeObject;
    if (copy) type->CopyAllItems(copy);
    return Owned<IMFMediaType>(copy);
}

// ---- the two encoder services ----

class CodecApi final : public RefCounted<ICodecAPI> {
public:
    explicit CodecApi(std::shared_ptr<EncoderSettings> settings) : settings_(std::move(settings)) {}
    HRESULT QueryInterface(REFIID riid, void** object) override { return query_from(riid, object, {&IID_ICodecAPI}); }
    HRESULT SetValue(const GUID* api, VARIANT* value) override {
        if (!api || !value) return E_POINTER;
        if (HRESULT hr = injected_fault("ICodecAPI::SetValue"); FAILED(hr)) return hr;
        std::optional<UINT32>* held = slot(*api);
        if (!held) return E_NOTIMPL;
        if (value->vt != VT_UI4) return E_INVALIDARG;
        if (*api == CODECAPI_AVEncCommonQualityVsSpeed && value->ulVal > 100) return E_INVALIDARG;
        if (*api == CODECAPI_AVEncCommonRateControlMode && value->ulVal > 7) return E_INVALIDARG;
        *held = value->ulVal;
        return S_OK;
    }

private:
    std::optional<UINT32>* slot(const GUID& api) {
        if (api == CODECAPI_AVEncCommonRateControlMode) return &settings_->rate_control;
        if (api == CODECAPI_AVEncCommonMeanBitRate) return &settings_->mean_bit_rate;
        if (api == CODECAPI_AVEncMPVGOPSize) return &settings_->gop_size;
        if (api == CODECAPI_AVEncCommonQualityVsSpeed) return &settings_->quality_vs_speed;
        return nullptr;
    }
    std::shared_ptr<EncoderSettings> settings_;
};

class Transform final : public RefCounted<IMFTransform> {
public:
    Transform(bool hardware, std::string name) : hardware_(hardware), name_(std::move(name)) {}
    HRESULT QueryInterface(REFIID riid, void** object) override {
        return query_from(riid, object, {&IID_IMFTransform});
    }
    // Only a hardware encoder carries a hardware URL, as on Windows.
    HRESULT GetAttributes(IMFAttributes** attributes) override {
        if (!attributes) return E_POINTER;
        *attributes = nullptr;
        if (HRESULT hr = injected_fault("IMFTransform::GetAttributes"); FAILED(hr)) return hr;
        auto* store = new (std::nothrow) AttributesObject;
        if (!store) return E_OUTOFMEMORY;
        std::wstring name = os::utf8_to_wide(name_);
        store->SetString(MFT_FRIENDLY_NAME_Attribute, name.c_str());
        if (hardware_) store->SetString(MFT_ENUM_HARDWARE_URL_Attribute, name.c_str());
        *attributes = store;
        return S_OK;
    }

private:
    bool hardware_;
    std::string name_;
};

// ---- the writer ----

enum class StreamKind { video_encode, audio_encode, passthrough };

struct WriterStream {
    Owned<IMFMediaType> output_type;
    Owned<IMFMediaType> input_type;  // empty until SetInputMediaType; empty means pass-through
    StreamKind kind = StreamKind::passthrough;
    AVStream* stream = nullptr;
    AVRational time_base{1, static_cast<int>(hns_per_second)};  // of the packets handed to the muxer

    // Encoders.
    std::vector<EncoderChoice> candidates;  // in order of preference; the first is the chosen one
    std::shared_ptr<EncoderSettings> settings = std::make_shared<EncoderSettings>();
    CodecContextHandle encoder;

    // Video: frame durations by presentation time, for the packets that come back.
    std::map<int64_t, int64_t> durations;
    int64_t default_duration = 0;
    int64_t last_pts = AV_NOPTS_VALUE;
    UINT32 stride = 0;  // bytes per row of both NV12 planes

    // Audio.
    ResamplerHandle resampler;
    FifoHandle fifo;
    std::vector<std::vector<float>> planes;
    int64_t next_audio_pts = 0;
    bool audio_started = false;
};

class SinkWriter final : public RefCounted<IMFSinkWriter> {
public:
    SinkWriter(OutputPtr output, bool hardware_allowed)
        : output_(std::move(output)), hardware_allowed_(hardware_allowed) {}

    HRESULT QueryInterface(REFIID riid, void** object) override {
        return query_from(riid, object, {&IID_IMFSinkWriter});
    }

    HRESULT AddStream(IMFMediaType* target_type, DWORD* stream_index) override {
        if (HRESULT hr = injected_fault("IMFSinkWriter::AddStream"); FAILED(hr)) return hr;
        if (!target_type || !stream_index) return E_POINTER;
        if (state_ != State::configuring) return MF_E_INVALIDREQUEST;
        GUID major{}, subtype{};
        if (!read_attribute(target_type, MF_MT_MAJOR_TYPE, major) ||
            !read_attribute(target_type, MF_MT_SUBTYPE, subtype))
            return MF_E_INVALIDMEDIATYPE;
        AVCodecID codec = codec_for(subtype);
        bool video = major == MFMediaType_Video && (codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC);
        bool audio = major == MFMediaType_Audio && (codec == AV_CODEC_ID_AAC || codec == AV_CODEC_ID_MP3);
        if (!video && !audio) return MF_E_INVALIDMEDIATYPE;
        UINT64 size = 0;
        UINT32 rate = 0, channels = 0;
        if (video && (!read_attribute(target_type, MF_MT_FRAME_SIZE, size) || !upper_half(size) || !lower_half(size)))
            return MF_E_INVALIDMEDIATYPE;
        if (audio && (!read_attribute(target_type, MF_MT_AUDIO_SAMPLES_PER_SECOND, rate) || !rate ||
                      !read_attribute(target_type, MF_MT_AUDIO_NUM_CHANNELS, channels) || !channels))
            return MF_E_INVALIDMEDIATYPE;
        auto stream = std::make_unique<WriterStream>();
        stream->output_type = copy_type(target_type);
        if (!stream->output_type) return E_OUTOFMEMORY;
        streams_.push_back(std::move(stream));
        *stream_index = static_cast<DWORD>(streams_.size() - 1);
        return S_OK;
    }

    HRESULT SetInputMediaType(DWORD stream_index, IMFMediaType* input_type, IMFAttributes*) override {
        if (HRESULT hr = injected_fault("IMFSinkWriter::SetInputMediaType"); FAILED(hr)) return hr;
        if (!input_type) return E_POINTER;
        if (state_ != State::configuring) return MF_E_INVALIDREQUEST;
        if (stream_index >= streams_.size()) return MF_E_INVALIDSTREAMNUMBER;
        WriterStream& stream = *streams_[stream_index];
        IMFMediaType* output = stream.output_type.get();
        GUID out_major{}, out_sub{}, in_major{}, in_sub{};
        read_attribute(output, MF_MT_MAJOR_TYPE, out_major);
        read_attribute(output, MF_MT_SUBTYPE, out_sub);
        if (!read_attribute(input_type, MF_MT_MAJOR_TYPE, in_major) ||
            !read_attribute(input_type, MF_MT_SUBTYPE, in_sub) || in_major != out_major)
            return MF_E_INVALIDMEDIATYPE;

        Owned<IMFMediaType> input = copy_type(input_type);
        if (!input) return E_OUTOFMEMORY;
        if (in_sub == out_sub) {
            stream.kind = StreamKind::passthrough;
            stream.candidates.clear();
        } else if (out_sub == MFVideoFormat_H264 && in_sub == MFVideoFormat_NV12) {
            if (HRESULT hr = accept_nv12(output, input_type); FAILED(hr)) return hr;
            stream.candidates = h264_encoders(hardware_allowed_);
            if (stream.candidates.empty()) return MF_E_TOPO_CODEC_NOT_FOUND;
            stream.kind = StreamKind::video_encode;
        } else if (out_sub == MFAudioFormat_AAC && in_sub == MFAudioFormat_PCM) {
            if (HRESULT hr = accept_pcm(output, input_type); FAILED(hr)) return hr;
            stream.candidates = aac_encoders();
            if (stream.candidates.empty()) return MF_E_TOPO_CODEC_NOT_FOUND;
            stream.kind = StreamKind::audio_encode;
        } else {
            return MF_E_TOPO_CODEC_NOT_FOUND;
        }
        stream.input_type = std::move(input);
        return S_OK;
    }

    HRESULT GetServiceForStream(DWORD stream_index, REFGUID service, REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (HRESULT hr = injected_fault("IMFSinkWriter::GetServiceForStream"); FAILED(hr)) return hr;
        if (stream_index >= streams_.size()) return MF_E_INVALIDSTREAMNUMBER;
        WriterStream& stream = *streams_[stream_index];
        if (service != GUID_NULL || stream.kind == StreamKind::passthrough || stream.candidates.empty())
            return MF_E_UNSUPPORTED_SERVICE;
        if (riid == IID_ICodecAPI) {
            auto* api = new (std::nothrow) CodecApi(stream.settings);
            if (!api) return E_OUTOFMEMORY;
            *object = static_cast<ICodecAPI*>(api);
            return S_OK;
        }
        if (riid == IID_IMFTransform) {
            const EncoderChoice& choice = stream.candidates.front();
            auto* transform = new (std::nothrow) Transform(choice.hardware, choice.friendly_name);
            if (!transform) return E_OUTOFMEMORY;
            *object = static_cast<IMFTransform*>(transform);
            return S_OK;
        }
        return E_NOINTERFACE;
    }

    HRESULT BeginWriting() override {
        if (HRESULT hr = injected_fault("IMFSinkWriter::BeginWriting"); FAILED(hr)) return hr;
        if (state_ != State::configuring) return MF_E_INVALIDREQUEST;
        if (streams_.empty()) return MF_E_SINK_NO_STREAMS;
        for (auto& stream : streams_) {
            HRESULT hr = open_stream(*stream);
            if (FAILED(hr)) return fail(hr);
        }
        AVDictionary* options = nullptr;
        // The colour description goes into the container as well as the stream.
        av_dict_set(&options, "movflags", "+write_colr", 0);
        // Edit lists and the movie's duration are counted in the movie time scale;
        // one that every track's scale divides keeps them exact, so that the encoder
        // delay hidden by the audio's edit list is cut to the sample.
        choose_video_timescale();
        if (video_timescale_) av_dict_set_int(&options, "video_track_timescale", video_timescale_, 0);
        av_dict_set_int(&options, "movie_timescale", movie_timescale(), 0);
        int error = avformat_write_header(output_.get(), &options);
        av_dict_free(&options);
        if (error < 0) return fail(hresult_from_averror(error));
        state_ = State::writing;
        return S_OK;
    }

    HRESULT WriteSample(DWORD stream_index, IMFSample* sample) override {
        if (HRESULT hr = injected_fault("IMFSinkWriter::WriteSample"); FAILED(hr)) return hr;
        if (!sample) return E_POINTER;
        if (state_ == State::failed) return failure_;
        if (state_ != State::writing) return MF_E_INVALIDREQUEST;
        if (stream_index >= streams_.size()) return MF_E_INVALIDSTREAMNUMBER;
        LONGLONG time = 0;
        if (FAILED(sample->GetSampleTime(&time))) return MF_E_NO_SAMPLE_TIMESTAMP;
        WriterStream& stream = *streams_[stream_index];
        HRESULT hr = S_OK;
        switch (stream.kind) {
            case StreamKind::video_encode: hr = write_video(stream, sample, time); break;
            case StreamKind::audio_encode: hr = write_audio(stream, sample, time); break;
            case StreamKind::passthrough: hr = write_passthrough(stream, sample, time); break;
        }
        return FAILED(hr) ? fail(hr) : S_OK;
    }

    HRESULT Finalize() override {
        if (HRESULT hr = injected_fault("IMFSinkWriter::Finalize"); FAILED(hr)) return hr;
        if (state_ == State::failed) return failure_;
        if (state_ != State::writing) return MF_E_INVALIDREQUEST;
        for (auto& stream : streams_) {
            HRESULT hr = S_OK;
            if (stream->kind == StreamKind::audio_encode) hr = drain_audio_fifo(*stream, true);
            if (SUCCEEDED(hr) && stream->encoder) hr = encode(*stream, nullptr);
            if (FAILED(hr)) return fail(hr);
        }
        int error = av_write_trailer(output_.get());
        if (error < 0) return fail(hresult_from_averror(error));
        error = avio_closep(&output_->pb);
        if (error < 0) return fail(hresult_from_averror(error));
        state_ = State::finalized;
        return S_OK;
    }

private:
    enum class State { configuring, writing, finalized, failed };

    HRESULT fail(HRESULT hr) {
        state_ = State::failed;
        failure_ = hr;
        return hr;
    }

    // The time scale the MP4 muxer gives a track: the sample rate for audio, the
    // stream's time base for video, doubled up to at least 10000 unless it is set.
    int64_t track_timescale(const AVStream* stream) const {
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && stream->codecpar->sample_rate > 0)
            return stream->codecpar->sample_rate;
        if (video_timescale_) return video_timescale_;
        int64_t scale = stream->time_base.den;
        while (scale < 10000) scale *= 2;
        return scale;
    }

    // At very slow frame rates the doubled time scale would make a frame last more
    // ticks than the 32-bit sample durations of MP4 hold; the single video track
    // then keeps 1/fps_num itself.
    void choose_video_timescale() {
        int video_streams = 0;
        const WriterStream* encoded = nullptr;
        for (const auto& stream : streams_) {
            if (stream->stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
            ++video_streams;
            if (stream->kind == StreamKind::video_encode) encoded = stream.get();
        }
        if (video_streams != 1 || !encoded) return;
        int64_t scale = track_timescale(encoded->stream);
        int64_t frame_ticks = int64_t{encoded->time_base.num} * (scale / encoded->stream->time_base.den);
        if (frame_ticks > INT32_MAX) video_timescale_ = encoded->stream->time_base.den;
    }

    // The least common multiple of the track time scales when it fits the field,
    // otherwise the largest of them.
    int64_t movie_timescale() const {
        int64_t common = 1, largest = 1;
        bool fits = true;
        for (unsigned i = 0; i < output_->nb_streams; ++i) {
            int64_t scale = track_timescale(output_->streams[i]);
            largest = std::max(largest, scale);
            if (fits) {
                common = common / av_gcd(common, scale) * scale;
                fits = common <= INT32_MAX;
            }
        }
        return fits ? common : largest;
    }

    static HRESULT accept_nv12(IMFMediaType* output, IMFMediaType* input) {
        UINT64 out_size = 0, in_size = 0;
        read_attribute(output, MF_MT_FRAME_SIZE, out_size);
        // No scaling: the pictures must come in the size the stream stores.
        if (!read_attribute(input, MF_MT_FRAME_SIZE, in_size) || in_size != out_size) return MF_E_INVALIDMEDIATYPE;
        if ((upper_half(in_size) & 1) || (lower_half(in_size) & 1)) return MF_E_INVALIDMEDIATYPE;
        // Rows may be padded, never shorter than the picture; bottom-up NV12 does not exist.
        UINT32 stride = 0;
        if (read_attribute(input, MF_MT_DEFAULT_STRIDE, stride) &&
            (static_cast<std::int32_t>(stride) < static_cast<std::int32_t>(upper_half(in_size))))
            return MF_E_INVALIDMEDIATYPE;
        UINT64 rate = 0;
        if (!read_attribute(output, MF_MT_FRAME_RATE, rate) && !read_attribute(input, MF_MT_FRAME_RATE, rate))
            return MF_E_INVALIDMEDIATYPE;
        if (!upper_half(rate) || !lower_half(rate)) return MF_E_INVALIDMEDIATYPE;
        return S_OK;
    }

    // What Windows' AAC encoder takes: 16-bit PCM at 44.1 or 48 kHz, mono or stereo,
    // in the rate and channel count of the output, at one of its four byte rates.
    static HRESULT accept_pcm(IMFMediaType* output, IMFMediaType* input) {
        UINT32 bits = 0, rate = 0, channels = 0, out_rate = 0, out_channels = 0, byte_rate = 0;
        read_attribute(input, MF_MT_AUDIO_BITS_PER_SAMPLE, bits);
        read_attribute(input, MF_MT_AUDIO_SAMPLES_PER_SECOND, rate);
        read_attribute(input, MF_MT_AUDIO_NUM_CHANNELS, channels);
        read_attribute(output, MF_MT_AUDIO_SAMPLES_PER_SECOND, out_rate);
        read_attribute(output, MF_MT_AUDIO_NUM_CHANNELS, out_channels);
        if (bits != 16 || rate != out_rate || channels != out_channels) return MF_E_INVALIDMEDIATYPE;
        if ((rate != 44100 && rate != 48000) || (channels != 1 && channels != 2)) return MF_E_INVALIDMEDIATYPE;
        UINT32 block = 0, pcm_rate = 0;
        if (read_attribute(input, MF_MT_AUDIO_BLOCK_ALIGNMENT, block) && block != channels * 2)
            return MF_E_INVALIDMEDIATYPE;
        if (read_attribute(input, MF_MT_AUDIO_AVG_BYTES_PER_SECOND, pcm_rate) && pcm_rate != rate * channels * 2)
            return MF_E_INVALIDMEDIATYPE;
        if (read_attribute(output, MF_MT_AUDIO_AVG_BYTES_PER_SECOND, byte_rate) && byte_rate != 12000 &&
            byte_rate != 16000 && byte_rate != 20000 && byte_rate != 24000)
            return MF_E_INVALIDMEDIATYPE;
        return S_OK;
    }

    HRESULT open_stream(WriterStream& s) {
        AVStream* stream = avformat_new_stream(output_.get(), nullptr);
        if (!stream) return E_OUTOFMEMORY;
        s.stream = stream;
        switch (s.kind) {
            case StreamKind::video_encode: return open_video_encoder(s);
            case StreamKind::audio_encode: return open_audio_encoder(s);
            case StreamKind::passthrough: return describe_passthrough(s);
        }
        return E_UNEXPECTED;
    }

    // Opens the chosen encoder; a software choice that fails gives way to the next
    // software one, a hardware choice fails the call (the caller retries without).
    HRESULT open_video_encoder(WriterStream& s) {
        HRESULT last = MF_E_TOPO_CODEC_NOT_FOUND;
        while (!s.candidates.empty()) {
            HRESULT hr = try_video_encoder(s, s.candidates.front());
            if (SUCCEEDED(hr)) return hr;
            last = hr;
            if (s.candidates.front().hardware) return hr;
            s.candidates.erase(s.candidates.begin());
        }
        return last;
    }

    HRESULT try_video_encoder(WriterStream& s, const EncoderChoice& choice) {
        IMFMediaType* out = s.output_type.get();
        IMFMediaType* in = s.input_type.get();
        CodecContextHandle c(avcodec_alloc_context3(choice.codec));
        if (!c) return E_OUTOFMEMORY;
        UINT64 size = first_uint64(out, in, MF_MT_FRAME_SIZE, 0);
        UINT64 rate = first_uint64(out, in, MF_MT_FRAME_RATE, 0);
        UINT64 aspect = first_uint64(out, in, MF_MT_PIXEL_ASPECT_RATIO, (UINT64{1} << 32) | 1);
        // Frame times depend only on the ratio, so the reduced fraction gives the same
        // times; unreduced, a rate such as 2147483647/2147483647 overflows the track.
        int fps_num = 0, fps_den = 0;
        av_reduce(&fps_num, &fps_den, std::min<UINT32>(upper_half(rate), INT32_MAX),
                  std::min<UINT32>(lower_half(rate), INT32_MAX), INT32_MAX);
        c->width = static_cast<int>(upper_half(size));
        c->height = static_cast<int>(lower_half(size));
        c->pix_fmt = AV_PIX_FMT_NV12;
        c->framerate = AVRational{fps_num, fps_den};
        // The encoder counts in frame periods (its stream timing says so to players);
        // the track counts in 1/fps_num, which holds every frame time exactly.
        c->time_base = AVRational{fps_den, fps_num};
        if (upper_half(aspect) && lower_half(aspect))
            c->sample_aspect_ratio = AVRational{int(upper_half(aspect)), int(lower_half(aspect))};
        c->colorspace = matrix_for(first_uint32(out, in, MF_MT_YUV_MATRIX, 0));
        c->color_range = range_for(first_uint32(out, in, MF_MT_VIDEO_NOMINAL_RANGE, 0));
        c->color_primaries = primaries_for(first_uint32(out, in, MF_MT_VIDEO_PRIMARIES, 0));
        c->color_trc = transfer_for(first_uint32(out, in, MF_MT_TRANSFER_FUNCTION, 0));
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

        const EncoderSettings& settings = *s.settings;
        UINT32 type_bit_rate = first_uint32(out, nullptr, MF_MT_AVG_BITRATE, 0);
        c->bit_rate = settings.mean_bit_rate.value_or(type_bit_rate);
        // Constant bit rate keeps a one-second buffer; every other mode is an average
        // bit rate over the whole run.
        if (settings.rate_control == 0u && c->bit_rate > 0) {
            c->rc_max_rate = c->bit_rate;
            c->rc_buffer_size = static_cast<int>(std::min<int64_t>(c->bit_rate, INT32_MAX));
        }
        if (settings.gop_size && *settings.gop_size > 0)
            c->gop_size = static_cast<int>(std::min<UINT32>(*settings.gop_size, INT32_MAX));

        UINT32 profile = first_uint32(out, nullptr, MF_MT_MPEG2_PROFILE, eAVEncH264VProfile_High);
        const char* profile_name = profile == 66 ? "baseline" : profile == 77 ? "main" : "high";
        c->profile = profile == 66   ? FF_PROFILE_H264_CONSTRAINED_BASELINE
                     : profile == 77 ? FF_PROFILE_H264_MAIN
                                     : FF_PROFILE_H264_HIGH;

        AVDictionary* options = nullptr;
        std::string name = choice.codec->name;
        if (name == "libx264") {
            UINT32 quality = settings.quality_vs_speed.value_or(default_quality_vs_speed);
            av_dict_set(&options, "preset", x264_preset_for_quality(quality), 0);
            av_dict_set(&options, "profile", profile_name, 0);
            unsigned cores = usable_cores();
            c->thread_count = static_cast<int>(std::min<unsigned>(max_x264_threads, std::max(1u, cores * 3 / 2)));
        } else if (name == "libopenh264") {
            av_dict_set(&options, "profile", profile_name, 0);
        } else {
            av_dict_set(&options, "profile", profile_name, 0);
        }
        int error = avcodec_open2(c.get(), choice.codec, &options);
        av_dict_free(&options);
        if (error < 0) return hresult_from_averror(error);

        error = avcodec_parameters_from_context(s.stream->codecpar, c.get());
        if (error < 0) return hresult_from_averror(error);
        s.stream->time_base = AVRational{1, fps_num};
        s.stream->avg_frame_rate = c->framerate;
        s.stream->sample_aspect_ratio = c->sample_aspect_ratio;
        s.time_base = c->time_base;
        s.default_duration = 1;
        s.stride = std::max<UINT32>(first_uint32(in, nullptr, MF_MT_DEFAULT_STRIDE, 0), UINT32(c->width));
        s.encoder = std::move(c);
        return S_OK;
    }

    HRESULT open_audio_encoder(WriterStream& s) {
        IMFMediaType* out = s.output_type.get();
        IMFMediaType* in = s.input_type.get();
        const EncoderChoice& choice = s.candidates.front();
        CodecContextHandle c(avcodec_alloc_context3(choice.codec));
        if (!c) return E_OUTOFMEMORY;
        int rate = static_cast<int>(first_uint32(out, in, MF_MT_AUDIO_SAMPLES_PER_SECOND, 0));
        int channels = static_cast<int>(first_uint32(out, in, MF_MT_AUDIO_NUM_CHANNELS, 0));
        UINT32 byte_rate = first_uint32(out, nullptr, MF_MT_AUDIO_AVG_BYTES_PER_SECOND, channels == 2 ? 20000 : 12000);
        c->sample_rate = rate;
        av_channel_layout_default(&c->ch_layout, channels);
        c->sample_fmt = AV_SAMPLE_FMT_FLTP;
        c->bit_rate = int64_t{byte_rate} * 8;
        c->profile = FF_PROFILE_AAC_LOW;
        c->time_base = AVRational{1, rate};
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        int error = avcodec_open2(c.get(), choice.codec, nullptr);
        if (error < 0) return hresult_from_averror(error);

        SwrContext* resampler = nullptr;
        error = swr_alloc_set_opts2(&resampler, &c->ch_layout, AV_SAMPLE_FMT_FLTP, rate, &c->ch_layout,
                                    AV_SAMPLE_FMT_S16, rate, 0, nullptr);
        s.resampler.reset(resampler);
        if (error < 0) return hresult_from_averror(error);
        error = swr_init(resampler);
        if (error < 0) return hresult_from_averror(error);
        int frame_size = c->frame_size > 0 ? c->frame_size : aac_frame_samples;
        s.fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, frame_size * 2));
        if (!s.fifo) return E_OUTOFMEMORY;
        s.planes.assign(static_cast<std::size_t>(channels), {});

        error = avcodec_parameters_from_context(s.stream->codecpar, c.get());
        if (error < 0) return hresult_from_averror(error);
        s.stream->time_base = c->time_base;
        s.time_base = c->time_base;
        s.encoder = std::move(c);
        return S_OK;
    }

    HRESULT describe_passthrough(WriterStream& s) {
        IMFMediaType* out = s.output_type.get();
        AVCodecParameters* par = s.stream->codecpar;
        GUID major{}, subtype{};
        read_attribute(out, MF_MT_MAJOR_TYPE, major);
        read_attribute(out, MF_MT_SUBTYPE, subtype);
        par->codec_id = codec_for(subtype);
        if (major == MFMediaType_Video) {
            par->codec_type = AVMEDIA_TYPE_VIDEO;
            UINT64 size = first_uint64(out, nullptr, MF_MT_FRAME_SIZE, 0);
            par->width = static_cast<int>(upper_half(size));
            par->height = static_cast<int>(lower_half(size));
            UINT64 rate = 0;
            if (read_attribute(out, MF_MT_FRAME_RATE, rate) && upper_half(rate) && lower_half(rate))
                s.stream->avg_frame_rate =
                    AVRational{int(upper_half(rate) & INT32_MAX), int(lower_half(rate) & INT32_MAX)};
        } else {
            par->codec_type = AVMEDIA_TYPE_AUDIO;
            par->sample_rate = static_cast<int>(first_uint32(out, nullptr, MF_MT_AUDIO_SAMPLES_PER_SECOND, 0));
            av_channel_layout_default(&par->ch_layout,
                                      static_cast<int>(first_uint32(out, nullptr, MF_MT_AUDIO_NUM_CHANNELS, 0)));
        }
        std::vector<UINT8> header = read_blob(out, MF_MT_MPEG_SEQUENCE_HEADER);
        if (!header.empty()) {
            par->extradata = static_cast<uint8_t*>(av_mallocz(header.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!par->extradata) return E_OUTOFMEMORY;
            std::memcpy(par->extradata, header.data(), header.size());
            par->extradata_size = static_cast<int>(header.size());
        }
        // Copied samples keep their 100-ns times exactly.
        s.time_base = AVRational{1, static_cast<int>(hns_per_second)};
        s.stream->time_base = s.time_base;
        return S_OK;
    }

    // The bytes of a sample's one buffer (or of its buffers joined), held by `buffer`.
    static HRESULT sample_bytes(IMFSample* sample, Owned<IMFMediaBuffer>& buffer, BYTE*& data, DWORD& length) {
        DWORD count = 0;
        sample->GetBufferCount(&count);
        IMFMediaBuffer* raw = nullptr;
        HRESULT hr = count == 1 ? sample->GetBufferByIndex(0, &raw) : sample->ConvertToContiguousBuffer(&raw);
        if (FAILED(hr)) return hr;
        buffer.reset(raw);
        if (auto* own = dynamic_cast<MemoryBuffer*>(raw)) {
            // Our own buffers are read in place; their lock has nothing to guard.
            data = own->data();
            length = own->length();
            return S_OK;
        }
        hr = raw->Lock(&data, nullptr, &length);
        if (FAILED(hr)) return hr;
        raw->Unlock();  // the reference held keeps the memory
        return S_OK;
    }

    static LONGLONG sample_duration(IMFSample* sample) {
        LONGLONG duration = 0;
        if (FAILED(sample->GetSampleDuration(&duration))) return -1;
        return duration;
    }

    static void release_buffer(void* opaque, uint8_t*) { static_cast<IMFMediaBuffer*>(opaque)->Release(); }

    HRESULT write_video(WriterStream& s, IMFSample* sample, LONGLONG time) {
        AVCodecContext* c = s.encoder.get();
        Owned<IMFMediaBuffer> buffer;
        BYTE* data = nullptr;
        DWORD length = 0;
        if (HRESULT hr = sample_bytes(sample, buffer, data, length); FAILED(hr)) return hr;
        const std::size_t stride = s.stride;
        const std::size_t luma = stride * static_cast<std::size_t>(c->height);
        if (length < luma + luma / 2) return MF_E_BUFFERTOOSMALL;

        FrameHandle frame(av_frame_alloc());
        if (!frame) return E_OUTOFMEMORY;
        frame->format = AV_PIX_FMT_NV12;
        frame->width = c->width;
        frame->height = c->height;
        // The encoder reads the sample's memory itself; the frame holds a reference
        // to the buffer until the encoder lets go of it.
        buffer->AddRef();
        frame->buf[0] = av_buffer_create(data, length, release_buffer, buffer.get(), AV_BUFFER_FLAG_READONLY);
        if (!frame->buf[0]) {
            buffer->Release();
            return E_OUTOFMEMORY;
        }
        frame->data[0] = data;
        frame->data[1] = data + luma;
        frame->linesize[0] = static_cast<int>(stride);
        frame->linesize[1] = static_cast<int>(stride);
        frame->color_range = c->color_range;
        frame->colorspace = c->colorspace;
        frame->color_primaries = c->color_primaries;
        frame->color_trc = c->color_trc;
        frame->pts = hns_to_ticks(time, s.time_base);
        // Two samples in one frame period would give the encoder one time twice.
        if (s.last_pts != AV_NOPTS_VALUE && frame->pts <= s.last_pts) frame->pts = s.last_pts + 1;
        s.last_pts = frame->pts;
        LONGLONG duration = sample_duration(sample);
        s.durations[frame->pts] = duration < 0
                                      ? s.default_duration
                                      : std::max<int64_t>(1, hns_to_ticks(time + duration, s.time_base) - frame->pts);
        return encode(s, frame.get());
    }

    HRESULT write_audio(WriterStream& s, IMFSample* sample, LONGLONG time) {
        Owned<IMFMediaBuffer> buffer;
        BYTE* data = nullptr;
        DWORD length = 0;
        if (HRESULT hr = sample_bytes(sample, buffer, data, length); FAILED(hr)) return hr;
        AVCodecContext* c = s.encoder.get();
        int channels = c->ch_layout.nb_channels;
        int count = static_cast<int>(length / (2u * static_cast<unsigned>(channels)));
        if (!s.audio_started) {
            // The track starts where the first sample does; later samples follow on.
            s.next_audio_pts = av_rescale(time, c->sample_rate, hns_per_second);
            s.audio_started = true;
        }
        if (count == 0) return S_OK;
        std::vector<uint8_t*> planes(static_cast<std::size_t>(channels));
        for (int ch = 0; ch < channels; ++ch) {
            s.planes[ch].resize(static_cast<std::size_t>(count));
            planes[ch] = reinterpret_cast<uint8_t*>(s.planes[ch].data());
        }
        const uint8_t* in = data;
        int converted = swr_convert(s.resampler.get(), planes.data(), count, &in, count);
        if (converted < 0) return hresult_from_averror(converted);
        if (av_audio_fifo_write(s.fifo.get(), reinterpret_cast<void**>(planes.data()), converted) < converted)
            return E_OUTOFMEMORY;
        return drain_audio_fifo(s, false);
    }

    // Whole AAC frames from the FIFO to the encoder; at the end the short rest too.
    HRESULT drain_audio_fifo(WriterStream& s, bool last) {
        AVCodecContext* c = s.encoder.get();
        int frame_size = c->frame_size > 0 ? c->frame_size : aac_frame_samples;
        while (av_audio_fifo_size(s.fifo.get()) >= frame_size || (last && av_audio_fifo_size(s.fifo.get()) > 0)) {
            int n = std::min(frame_size, av_audio_fifo_size(s.fifo.get()));
            FrameHandle frame(av_frame_alloc());
            if (!frame) return E_OUTOFMEMORY;
            frame->nb_samples = n;
            frame->format = c->sample_fmt;
            frame->sample_rate = c->sample_rate;
            if (av_channel_layout_copy(&frame->ch_layout, &c->ch_layout) < 0) return E_OUTOFMEMORY;
            int error = av_frame_get_buffer(frame.get(), 0);
            if (error < 0) return hresult_from_averror(error);
            if (av_audio_fifo_read(s.fifo.get(), reinterpret_cast<void**>(frame->data), n) < n) return E_FAIL;
            frame->pts = s.next_audio_pts;
            s.next_audio_pts += n;
            if (HRESULT hr = encode(s, frame.get()); FAILED(hr)) return hr;
        }
        return S_OK;
    }

    // One frame (or the flush, for null) into the encoder, and every packet that
    // comes out into the file.
    HRESULT encode(WriterStream& s, AVFrame* frame) {
        AVCodecContext* c = s.encoder.get();
        int error = avcodec_send_frame(c, frame);
        if (error < 0) return hresult_from_averror(error);
        PacketHandle packet(av_packet_alloc());
        if (!packet) return E_OUTOFMEMORY;
        for (;;) {
            error = avcodec_receive_packet(c, packet.get());
            if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) return S_OK;
            if (error < 0) return hresult_from_averror(error);
            if (s.kind == StreamKind::video_encode) {
                auto it = s.durations.find(packet->pts);
                if (it != s.durations.end()) {
                    packet->duration = it->second;
                    s.durations.erase(it);
                } else if (packet->duration <= 0) {
                    packet->duration = s.default_duration;
                }
            }
            if (HRESULT hr = mux(s, packet.get()); FAILED(hr)) return hr;
        }
    }

    HRESULT mux(WriterStream& s, AVPacket* packet) {
        packet->stream_index = s.stream->index;
        av_packet_rescale_ts(packet, s.time_base, s.stream->time_base);
        int error = av_interleaved_write_frame(output_.get(), packet);
        return hresult_from_averror(error);
    }

    HRESULT write_passthrough(WriterStream& s, IMFSample* sample, LONGLONG time) {
        Owned<IMFMediaBuffer> buffer;
        BYTE* data = nullptr;
        DWORD length = 0;
        if (HRESULT hr = sample_bytes(sample, buffer, data, length); FAILED(hr)) return hr;
        PacketHandle packet(av_packet_alloc());
        if (!packet || av_new_packet(packet.get(), static_cast<int>(length)) < 0) return E_OUTOFMEMORY;
        if (length) std::memcpy(packet->data, data, length);
        UINT64 decode_time = 0;
        LONGLONG dts = time;
        if (SUCCEEDED(sample->GetUINT64(MFSampleExtension_DecodeTimestamp, &decode_time)))
            dts = static_cast<LONGLONG>(decode_time);
        UINT32 clean = 0;
        if (SUCCEEDED(sample->GetUINT32(MFSampleExtension_CleanPoint, &clean)) && clean)
            packet->flags |= AV_PKT_FLAG_KEY;
        packet->pts = time;
        packet->dts = dts;
        LONGLONG duration = sample_duration(sample);
        packet->duration = duration < 0 ? 0 : duration;
        return mux(s, packet.get());
    }

    OutputPtr output_;
    bool hardware_allowed_;
    std::vector<std::unique_ptr<WriterStream>> streams_;
    State state_ = State::configuring;
    int64_t video_timescale_ = 0;  // set only when the muxer's own choice would overflow
    HRESULT failure_ = S_OK;
};

bool is_mp4_name(const std::string& path) {
    std::size_t dot = path.rfind('.');
    std::size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string extension = path.substr(dot + 1);
    for (char& ch : extension) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return extension == "mp4" || extension == "m4v" || extension == "m4a" || extension == "mov" || extension == "3gp";
}

bool parent_directory_exists(const std::string& path) {
    std::size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat info {};
    return ::stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

}  // namespace mfx

HRESULT MFCreateSinkWriterFromURL(LPCWSTR url, IMFByteStream* byte_stream, IMFAttributes* attributes,
                                  IMFSinkWriter** sink_writer) {
    using namespace mfx;
    if (!sink_writer) return E_POINTER;
    *sink_writer = nullptr;
    if (HRESULT hr = injected_fault("MFCreateSinkWriterFromURL"); FAILED(hr)) return hr;
    if (byte_stream) return E_NOTIMPL;  // the commands always write to a path
    if (!url || !*url) return E_INVALIDARG;
    silence_ffmpeg_log();

    std::string path = os::native_path(url);
    GUID container{};
    if (read_attribute(attributes, MF_TRANSCODE_CONTAINERTYPE, container)) {
        if (container != MFTranscodeContainerType_MPEG4) return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
    } else if (!is_mp4_name(path)) {
        return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
    }
    UINT32 hardware = 0;
    read_attribute(attributes, MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS, hardware);

    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr) < 0 || !raw) return E_OUTOFMEMORY;
    OutputPtr output(raw);
    // The file protocol only, whatever the path looks like: the file is created here.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    int error = avio_open2(&output->pb, ("file:" + path).c_str(), AVIO_FLAG_WRITE, nullptr, &options);
    av_dict_free(&options);
    if (error < 0) {
        int code = AVUNERROR(error);
        return code > 0 && code < 4096 ? hresult_from_create_errno(code, parent_directory_exists(path)) : E_FAIL;
    }
    auto* writer = new (std::nothrow) SinkWriter(std::move(output), hardware != 0);
    if (!writer) return E_OUTOFMEMORY;
    *sink_writer = writer;
    return S_OK;
}
