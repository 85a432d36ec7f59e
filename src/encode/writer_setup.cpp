#include "encode/writer_setup.h"

#include <vector>

#include "base/activate_array.h"
#include "base/result.h"
#include "encode/convert.h"

namespace {

// One CODECAPI_ property and the value the encoder is given for it; `wide` for a
// VT_UI8 property (the others are VT_UI4).
struct CodecApiValue {
    const GUID* property;
    ULONGLONG value;
    bool wide = false;
};

// The most worker threads Microsoft's H.264 encoder documents for
// CODECAPI_AVEncNumWorkerThreads (0 to 16; 0 is the encoder's choice):
// https://learn.microsoft.com/en-us/windows/win32/medfound/h-264-video-encoder
constexpr std::int32_t most_worker_threads = 16;

// The rate control and its numbers. Windows' H.264 encoder takes the mode only before
// its output type is set, the mean rate, peak and buffer too, and the quality at any
// time (learn.microsoft.com, "H.264 Video Encoder"); its buffer size is the HRD's, in
// bytes (AVEncCommonBufferSize property). Windows' HEVC encoder takes its constant
// quality as CODECAPI_AVEncVideoEncodeQP, a VT_UI8 with the QP in bits 0-15
// ("H.265 / HEVC Video Encoder").
void add_rate_control(const EncodeSettings& settings, std::vector<CodecApiValue>& values) {
    const RateControlMode& mode = rate_control_row(settings.rate_control);
    values.push_back({&CODECAPI_AVEncCommonRateControlMode, mode.codec_api_mode});
    if (settings.rate_control == RateControl::constant_quality) {
        if (*settings.codec->subtype == MFVideoFormat_HEVC)
            values.push_back({&CODECAPI_AVEncVideoEncodeQP, qp_for_target_quality(settings.target_quality), true});
        else
            values.push_back({&CODECAPI_AVEncCommonQuality, static_cast<ULONG>(settings.target_quality)});
        return;
    }
    values.push_back({&CODECAPI_AVEncCommonMeanBitRate, static_cast<ULONG>(settings.bitrate)});
    if (settings.rate_control == RateControl::peak)
        values.push_back({&CODECAPI_AVEncCommonMaxBitRate, static_cast<ULONG>(settings.peak_bitrate)});
    if (settings.rate_control == RateControl::peak || settings.rate_control == RateControl::cbr)
        values.push_back({&CODECAPI_AVEncCommonBufferSize, static_cast<ULONG>(settings.buffer_size / 8)});
}

// Rate control, GOP size and worker threads (each only when one is asked for; threads
// at most 16) and
// quality versus speed (0 fastest to 100 best, already within that range), in the
// order the encoder is given them. Frames at the host's own times get no B-frames:
// decode order is then presentation order, so each frame's duration in the file is
// the time to the next one, and nothing waits for a later frame.
std::vector<CodecApiValue> codec_api_values(const EncodeSettings& settings) {
    std::vector<CodecApiValue> values;
    add_rate_control(settings, values);
    if (settings.gop > 0) values.push_back({&CODECAPI_AVEncMPVGOPSize, static_cast<ULONG>(settings.gop)});
    if (settings.framed) values.push_back({&CODECAPI_AVEncMPVDefaultBPictureCount, 0});
    if (settings.threads > 0)
        values.push_back(
            {&CODECAPI_AVEncNumWorkerThreads,
             static_cast<ULONG>(settings.threads < most_worker_threads ? settings.threads : most_worker_threads)});
    values.push_back({&CODECAPI_AVEncCommonQualityVsSpeed, static_cast<ULONG>(settings.quality)});
    return values;
}

// The encoding parameters of SetInputMediaType: the documented way for settings to
// reach the encoder before the sink writer sets its output type (inside that call),
// which is when Windows' H.264 encoder takes the rate control and the GOP size. Null
// when no store can be had; the settings then go through ICodecAPI alone.
ComRef<IMFAttributes> make_encoding_parameters(const EncodeSettings& settings) {
    ComRef<IMFAttributes> parameters;
    if (FAILED(MFCreateAttributes(parameters.put(), 8)) || !parameters) return {};
    for (const CodecApiValue& setting : codec_api_values(settings)) {
        if (setting.wide)
            parameters->SetUINT64(*setting.property, setting.value);
        else
            parameters->SetUINT32(*setting.property, static_cast<UINT32>(setting.value));
    }
    return parameters;
}

// Whether the encoder has the mode asked for: it lists its modes through
// ICodecAPI::GetParameterValues (learn.microsoft.com, ICodecAPI::GetParameterValues;
// Windows' HEVC encoder has CBR and Quality only and would use CBR for any other). An
// encoder that cannot be asked is taken at its word: it was given the mode already.
bool has_rate_control(ICodecAPI* codec_api, ULONG mode) {
    if (codec_api->IsSupported(&CODECAPI_AVEncCommonRateControlMode) != S_OK) return true;
    VARIANT* values = nullptr;
    ULONG count = 0;
    if (FAILED(codec_api->GetParameterValues(&CODECAPI_AVEncCommonRateControlMode, &values, &count)) || !values)
        return true;
    bool found = false;
    for (ULONG i = 0; i < count; ++i) {
        if (values[i].vt == VT_UI4 && values[i].ulVal == mode) found = true;
        VariantClear(&values[i]);
    }
    CoTaskMemFree(values);
    return found;
}

// The same settings again through ICodecAPI, once the encoder exists; an encoder
// that takes some of them only at this point still gets those. A missing interface
// or a refused value changes nothing; a rate-control mode asked for that the encoder
// lacks is the message.
std::string apply_codec_api_values(IMFSinkWriter* sink_writer, DWORD stream, const EncodeSettings& settings) {
    ComRef<ICodecAPI> codec_api;
    if (FAILED(sink_writer->GetServiceForStream(stream, GUID_NULL, IID_ICodecAPI, codec_api.put_void())) || !codec_api)
        return {};
    const RateControlMode& mode = rate_control_row(settings.rate_control);
    if (settings.rate_control_given && !has_rate_control(codec_api.get(), mode.codec_api_mode))
        return std::string("the ") + settings.codec->label + " encoder has no rate control " + mode.name;
    VARIANT value;
    VariantInit(&value);
    for (const CodecApiValue& setting : codec_api_values(settings)) {
        if (setting.wide) {
            value.vt = VT_UI8;
            value.ullVal = setting.value;
        } else {
            value.vt = VT_UI4;
            value.ulVal = static_cast<ULONG>(setting.value);
        }
        codec_api->SetValue(setting.property, &value);
    }
    return {};
}

// "software" once the encoder answers as a transform, "hardware" when it also
// carries a hardware URL; otherwise the text stays as it was.
void identify_encoder(IMFSinkWriter* sink_writer, DWORD stream, std::string& encoder) {
    ComRef<IMFTransform> transform;
    if (FAILED(sink_writer->GetServiceForStream(stream, GUID_NULL, IID_IMFTransform, transform.put_void())) ||
        !transform)
        return;
    encoder = "software";
    ComRef<IMFAttributes> attributes;
    if (SUCCEEDED(transform->GetAttributes(attributes.put())) && attributes) {
        UINT32 length = 0;
        if (SUCCEEDED(attributes->GetStringLength(MFT_ENUM_HARDWARE_URL_Attribute, &length))) encoder = "hardware";
    }
}

// The codec's output type; H.264 in its High profile, the others in the encoder's
// default (Main for HEVC and AV1 at 8 bits).
ComRef<IMFMediaType> make_video_output_type(const VideoCodec& codec, std::int32_t width, std::int32_t height,
                                            std::int32_t fps_num, std::int32_t fps_den, std::uint32_t bitrate) {
    ComRef<IMFMediaType> type;
    if (FAILED(MFCreateMediaType(type.put())) || !type) return type;
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    type->SetGUID(MF_MT_SUBTYPE, *codec.subtype);
    type->SetUINT32(MF_MT_AVG_BITRATE, bitrate);
    type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    if (*codec.subtype == MFVideoFormat_H264) type->SetUINT32(MF_MT_MPEG2_PROFILE, eAVEncH264VProfile_High);
    MFSetAttributeSize(type.get(), MF_MT_FRAME_SIZE, static_cast<UINT32>(width), static_cast<UINT32>(height));
    MFSetAttributeRatio(type.get(), MF_MT_FRAME_RATE, static_cast<UINT32>(fps_num), static_cast<UINT32>(fps_den));
    MFSetAttributeRatio(type.get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    set_video_colour_attributes(type.get());
    return type;
}

ComRef<IMFMediaType> make_nv12_input_type(std::int32_t width, std::int32_t height, std::int32_t fps_num,
                                          std::int32_t fps_den) {
    ComRef<IMFMediaType> type;
    if (FAILED(MFCreateMediaType(type.put())) || !type) return type;
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
    type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    MFSetAttributeSize(type.get(), MF_MT_FRAME_SIZE, static_cast<UINT32>(width), static_cast<UINT32>(height));
    MFSetAttributeRatio(type.get(), MF_MT_FRAME_RATE, static_cast<UINT32>(fps_num), static_cast<UINT32>(fps_den));
    MFSetAttributeRatio(type.get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    type->SetUINT32(MF_MT_DEFAULT_STRIDE, static_cast<UINT32>(width));
    type->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, 1);
    type->SetUINT32(MF_MT_SAMPLE_SIZE, nv12_bytes(width, height));
    type->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
    set_video_colour_attributes(type.get());
    return type;
}

// A media type that could not be created is never offered to the writer; the step
// fails with the message of its writer call, as if the writer had run out of memory.
constexpr HRESULT no_media_type = E_OUTOFMEMORY;

}  // namespace

void set_video_colour_attributes(IMFMediaType* media_type) {
    media_type->SetUINT32(MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT709);
    media_type->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, MFNominalRange_16_235);
    media_type->SetUINT32(MF_MT_VIDEO_PRIMARIES, MFVideoPrimaries_BT709);
    media_type->SetUINT32(MF_MT_TRANSFER_FUNCTION, MFVideoTransFunc_709);
}

// CODECAPI_AVEncVideoForceKeyFrame "applies to the next frame that the encoder
// receives" (learn.microsoft.com, CODECAPI_AVEncVideoForceKeyFrame property): it is
// set just before the frame's WriteSample.
void request_key_frame(IMFSinkWriter* sink_writer, DWORD stream) {
    ComRef<ICodecAPI> codec_api;
    if (FAILED(sink_writer->GetServiceForStream(stream, GUID_NULL, IID_ICodecAPI, codec_api.put_void())) || !codec_api)
        return;
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_UI4;
    value.ulVal = 1;
    codec_api->SetValue(&CODECAPI_AVEncVideoForceKeyFrame, &value);
}

// Whether the machine has an encoder for the codec (hardware ones only when allowed).
bool has_encoder(const VideoCodec& codec, bool allow_hardware) {
    MFT_REGISTER_TYPE_INFO output_type{MFMediaType_Video, *codec.subtype};
    const UINT32 flags = allow_hardware ? MFT_ENUM_FLAG_ALL : (MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_ASYNCMFT);
    ActivateArray activates;
    return SUCCEEDED(MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, flags, nullptr, &output_type, activates.put_items(),
                               activates.put_count())) &&
           activates.count() > 0;
}

std::string create_encode_writer(const EncodeSettings& settings, const PcmAudio* audio, Mp4Writer& writer) {
    const VideoCodec& codec = *settings.codec;
    // H.264 keeps the writer's own message when it has no encoder; a codec the
    // machine may well lack is named before anything is created.
    if (*codec.subtype != MFVideoFormat_H264 && !has_encoder(codec, settings.allow_hardware))
        return std::string("no ") + codec.label + " encoder on this machine";
    const std::int32_t width = settings.width, height = settings.height;
    const std::int32_t fps_num = settings.fps_num, fps_den = settings.fps_den;
    const auto bitrate = static_cast<std::uint32_t>(settings.bitrate);
    Mp4Request request;
    request.out_path = settings.out_path;
    request.allow_hardware = settings.allow_hardware;
    request.faststart = settings.faststart;
    request.fragmented = settings.fragmented;
    request.finish = settings.finish;
    request.name_attribute_store = true;
    request.host_times = settings.framed;
    if (audio) {
        request.audio_rate = audio->sample_rate;
        request.audio_channels = audio->channels;
    }
    request.video_output_type = [&](ComRef<IMFMediaType>& type) {
        type = make_video_output_type(codec, width, height, fps_num, fps_den, bitrate);
        return type ? S_OK : no_media_type;
    };
    request.video_rejected = [&](HRESULT status) {
        return failure_with_status(std::string(codec.label) + " stream rejected", status) + ": size " +
               std::to_string(width) + "x" + std::to_string(height);
    };
    request.set_video_input = [&](Mp4Writer& opened, IMFMediaType*) -> std::string {
        IMFSinkWriter* sink = opened.sink_writer.get();
        {
            ComRef<IMFMediaType> input = make_nv12_input_type(width, height, fps_num, fps_den);
            ComRef<IMFAttributes> parameters = make_encoding_parameters(settings);
            const HRESULT status =
                input ? sink->SetInputMediaType(opened.video_stream, input.get(), parameters.get()) : no_media_type;
            if (FAILED(status))
                return failure_with_status(std::string(codec.label) + " encoder refused NV12 input", status);
        }
        if (std::string message = apply_codec_api_values(sink, opened.video_stream, settings); !message.empty())
            return message;
        identify_encoder(sink, opened.video_stream, opened.encoder);
        return {};
    };
    return open_mp4(writer, request);
}
