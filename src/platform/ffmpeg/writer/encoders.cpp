// Encoder catalogue and MFTEnumEx on libavcodec.
#include <mutex>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "platform/ffmpeg/core/av_handles.h"
#include "platform/ffmpeg/core/com_object.h"
#include "platform/ffmpeg/writer/encoder_catalog.h"
#include "platform/os.h"

namespace mfx {

namespace {

// Per subtype, the encoders that take frames from system memory, so the writer can
// feed hardware ones like the software ones. SVT-AV1 comes before libaom: at the
// same rate it encodes about twenty times as fast here (1280x720, 4 s: 1.1 s against
// 20.5 s at libaom's fastest real-time setting), with constant-quality and VBR rate
// control and key frames on request; libaom remains for pictures SVT-AV1 refuses
// (a side below 64).
struct VideoCatalogue {
    const GUID* subtype;
    std::vector<const char*> hardware;
    std::vector<const char*> software;
};
const VideoCatalogue video_catalogue[] = {
    {&MFVideoFormat_H264, {"h264_nvenc", "h264_amf", "h264_v4l2m2m"}, {"libx264", "libopenh264"}},
    {&MFVideoFormat_HEVC, {"hevc_nvenc", "hevc_amf", "hevc_v4l2m2m"}, {"libx265"}},
    {&MFVideoFormat_AV1, {"av1_nvenc", "av1_amf"}, {"libsvtav1", "libaom-av1"}},
};

const VideoCatalogue* catalogue_for(const GUID& subtype) {
    for (const VideoCatalogue& row : video_catalogue)
        if (*row.subtype == subtype) return &row;
    return nullptr;
}

// A hardware encoder is usable only if it opens on this machine: that is the test
// that its device exists and answers.
bool hardware_encoder_opens(const AVCodec* codec) {
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context) return false;
    context->width = 256;
    context->height = 256;
    context->pix_fmt = AV_PIX_FMT_NV12;
    context->time_base = AVRational{1, 30};
    context->framerate = AVRational{30, 1};
    context->bit_rate = 1000000;
    prepare_ffmpeg();
    bool opened = avcodec_open2(context, codec, nullptr) >= 0;
    avcodec_free_context(&context);
    return opened;
}

std::string friendly_name(const AVCodec* codec) {
    std::string name = codec->long_name ? codec->long_name : codec->name;
    return name;
}

// Opening a device is slow: each catalogue row's hardware is probed once a process.
const std::vector<EncoderChoice>& usable_hardware(const VideoCatalogue& row) {
    static std::once_flag once[std::size(video_catalogue)];
    static auto* found = new std::vector<EncoderChoice>[std::size(video_catalogue)];
    const std::size_t index = static_cast<std::size_t>(&row - video_catalogue);
    std::call_once(once[index], [&] {
        for (const char* name : row.hardware) {
            const AVCodec* codec = avcodec_find_encoder_by_name(name);
            if (codec && hardware_encoder_opens(codec)) found[index].push_back({codec, true, friendly_name(codec)});
        }
    });
    return found[index];
}

}  // namespace

bool is_encoded_video(const GUID& subtype) {
    return catalogue_for(subtype) != nullptr;
}

std::vector<EncoderChoice> video_encoders(const GUID& subtype, bool include_hardware) {
    std::vector<EncoderChoice> list;
    const VideoCatalogue* row = catalogue_for(subtype);
    if (!row) return list;
    if (include_hardware) list = usable_hardware(*row);
    for (const char* name : row->software) {
        if (const AVCodec* codec = avcodec_find_encoder_by_name(name)) list.push_back({codec, false, friendly_name(codec)});
    }
    return list;
}

std::vector<EncoderChoice> aac_encoders() {
    std::vector<EncoderChoice> list;
    if (const AVCodec* codec = avcodec_find_encoder_by_name("aac"))
        list.push_back({codec, false, friendly_name(codec)});
    return list;
}

namespace {

class Activate final : public AttributeStore<IMFActivate> {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        return query_from(riid, object, {&IID_IMFAttributes, &IID_IMFActivate});
    }
};

UINT32 registration_flags(bool hardware) {
    return hardware ? (MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_ASYNCMFT) : MFT_ENUM_FLAG_SYNCMFT;
}

}  // namespace

}  // namespace mfx

HRESULT MFTEnumEx(GUID category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input_type,
                  const MFT_REGISTER_TYPE_INFO* output_type, IMFActivate*** activates, UINT32* count) {
    using namespace mfx;
    if (!activates || !count) return E_POINTER;
    *activates = nullptr;
    *count = 0;
    if (HRESULT hr = injected_fault("MFTEnumEx"); FAILED(hr)) return hr;

    // The catalogue has encoders only, and each takes raw input of its own kind.
    bool video = category == MFT_CATEGORY_VIDEO_ENCODER;
    bool audio = category == MFT_CATEGORY_AUDIO_ENCODER;
    const GUID video_subtype = output_type ? output_type->guidSubtype : MFVideoFormat_H264;
    bool video_output =
        !output_type || (output_type->guidMajorType == MFMediaType_Video && is_encoded_video(video_subtype));
    bool audio_output = !output_type || (output_type->guidMajorType == MFMediaType_Audio &&
                                         output_type->guidSubtype == MFAudioFormat_AAC);
    bool input_ok = !input_type || (video && input_type->guidSubtype == MFVideoFormat_NV12) ||
                    (audio && input_type->guidSubtype == MFAudioFormat_PCM);

    std::vector<EncoderEntry> entries;
    const FaultHooks* hooks = fault_hooks();
    bool hide_real = hooks && hooks->hide_real_encoders();
    if (!hide_real && input_ok && ((video && video_output) || (audio && audio_output))) {
        std::vector<EncoderChoice> choices =
            video ? video_encoders(video_subtype, (flags & MFT_ENUM_FLAG_HARDWARE) != 0) : aac_encoders();
        for (const EncoderChoice& choice : choices) {
            if (!choice.hardware && !(flags & (MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_ASYNCMFT))) continue;
            entries.push_back(
                {true, os::utf8_to_wide(choice.friendly_name), true, registration_flags(choice.hardware)});
        }
    }
    // The tests' extra encoders stand for H.264 and AAC ones.
    if (hooks && (!video || video_subtype == MFVideoFormat_H264)) hooks->add_extra_encoders(category, entries);
    if (entries.empty()) return S_OK;

    auto** array = static_cast<IMFActivate**>(CoTaskMemAlloc(entries.size() * sizeof(IMFActivate*)));
    if (!array) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto* activate = new (std::nothrow) Activate;
        if (!activate) {
            for (std::size_t j = 0; j < i; ++j) array[j]->Release();
            CoTaskMemFree(array);
            return E_OUTOFMEMORY;
        }
        if (entries[i].has_name) activate->SetString(MFT_FRIENDLY_NAME_Attribute, entries[i].name.c_str());
        if (entries[i].has_flags) activate->SetUINT32(MF_TRANSFORM_FLAGS_Attribute, entries[i].flags);
        array[i] = activate;
    }
    *activates = array;
    *count = static_cast<UINT32>(entries.size());
    return S_OK;
}
