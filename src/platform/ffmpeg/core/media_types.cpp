// Media types of the work-alike, and the subtypes of FFmpeg's codecs.
#include "platform/ffmpeg/core/media_types.h"

#include <new>

#include "platform/ffmpeg/core/aac_config.h"
#include "platform/ffmpeg/core/stream_description.h"

namespace mfx {

Owned<IMFMediaType> new_media_type() {
    return Owned<IMFMediaType>(new (std::nothrow) MediaTypeObject);
}

Owned<IMFMediaType> uncompressed_type(const GUID& major, const GUID& subtype) {
    Owned<IMFMediaType> type = new_media_type();
    if (!type) return type;
    type->SetGUID(MF_MT_MAJOR_TYPE, major);
    type->SetGUID(MF_MT_SUBTYPE, subtype);
    type->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
    return type;
}

Owned<IMFMediaType> copy_media_type(IMFMediaType* type) {
    Owned<IMFMediaType> copy = new_media_type();
    if (copy && type) type->CopyAllItems(copy.get());
    return copy;
}

bool first_pair(IMFAttributes* a, IMFAttributes* b, REFGUID key, UINT32& high, UINT32& low) {
    for (IMFAttributes* store : {a, b}) {
        if (store && SUCCEEDED(MFGetAttribute2UINT32asUINT64(store, key, &high, &low))) return true;
    }
    return false;
}

AVCodecID codec_for_subtype(const GUID& subtype) {
    if (subtype == MFVideoFormat_H264) return AV_CODEC_ID_H264;
    if (subtype == MFVideoFormat_HEVC) return AV_CODEC_ID_HEVC;
    if (subtype == MFVideoFormat_AV1) return AV_CODEC_ID_AV1;
    if (subtype == MFAudioFormat_AAC) return AV_CODEC_ID_AAC;
    if (subtype == MFAudioFormat_MP3) return AV_CODEC_ID_MP3;
    return AV_CODEC_ID_NONE;
}

GUID subtype_for_codec(const AVCodecParameters& codec) {
    switch (codec.codec_id) {
        case AV_CODEC_ID_H264: return MFVideoFormat_H264;
        case AV_CODEC_ID_HEVC: return MFVideoFormat_HEVC;
        case AV_CODEC_ID_AV1: return MFVideoFormat_AV1;
        case AV_CODEC_ID_AAC: return MFAudioFormat_AAC;
        case AV_CODEC_ID_MP3: return MFAudioFormat_MP3;
        // What Windows reads as WAVE_FORMAT_PCM: integer PCM of any width.
        case AV_CODEC_ID_PCM_U8:
        case AV_CODEC_ID_PCM_S16LE:
        case AV_CODEC_ID_PCM_S24LE:
        case AV_CODEC_ID_PCM_S32LE: return MFAudioFormat_PCM;
        case AV_CODEC_ID_PCM_F32LE: return MFAudioFormat_Float;
        default: return codec.codec_type == AVMEDIA_TYPE_VIDEO ? MFVideoFormat_Other : MFAudioFormat_Other;
    }
}

// The stream's frame rate; 0/0 where it has none. Where libavformat finds no rate
// (a track without samples, say) it reports the inverse of the time base instead,
// which is no frame rate at all.
AVRational frame_rate_of(const AVStream& stream) {
    if (stream.avg_frame_rate.num > 0 && stream.avg_frame_rate.den > 0) return stream.avg_frame_rate;
    AVRational rate = stream.r_frame_rate;
    if (rate.num > 0 && rate.den > 0 && av_cmp_q(rate, av_inv_q(stream.time_base)) == 0) return AVRational{0, 0};
    return rate;
}

namespace {

// A positive FFmpeg fraction as a Media Foundation ratio; nothing for an unknown one.
void set_ratio(IMFMediaType* type, REFGUID key, AVRational ratio) {
    if (ratio.num > 0 && ratio.den > 0)
        MFSetAttributeRatio(type, key, static_cast<UINT32>(ratio.num), static_cast<UINT32>(ratio.den));
}

void describe_video(IMFMediaType* type, const AVStream& stream) {
    const AVCodecParameters& codec = *stream.codecpar;
    if (codec.width > 0 && codec.height > 0)
        MFSetAttributeSize(type, MF_MT_FRAME_SIZE, static_cast<UINT32>(codec.width), static_cast<UINT32>(codec.height));
    set_ratio(type, MF_MT_FRAME_RATE, frame_rate_of(stream));
    // Colours, rotation and pixel aspect ratio, as Windows' MP4 source gives them.
    describe_display(type, stream);
    if (codec.codec_id == AV_CODEC_ID_H264 && codec.profile > 0)
        type->SetUINT32(MF_MT_MPEG2_PROFILE, static_cast<UINT32>(codec.profile));
}

void describe_audio(IMFMediaType* type, const AVCodecParameters& codec) {
    int rate = codec.sample_rate, channels = codec.ch_layout.nb_channels;
    AacCoreFormat core;
    if (codec.codec_id == AV_CODEC_ID_AAC && codec.extradata_size > 0 &&
        aac_core_format(codec.extradata, static_cast<std::size_t>(codec.extradata_size), core)) {
        // HE-AAC as Windows describes it: the core stream (see aac_config.h).
        rate = core.sample_rate;
        if (core.channels > 0) channels = core.channels;
    }
    if (rate > 0) type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, static_cast<UINT32>(rate));
    if (channels > 0) type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, static_cast<UINT32>(channels));
    int bits = codec.bits_per_coded_sample > 0 ? codec.bits_per_coded_sample : codec.bits_per_raw_sample;
    if (bits > 0) type->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, static_cast<UINT32>(bits));
    if (codec.block_align > 0) type->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, static_cast<UINT32>(codec.block_align));
    if (codec.bit_rate > 0 && codec.bit_rate / 8 <= UINT32_MAX)
        type->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, static_cast<UINT32>(codec.bit_rate / 8));
}

}  // namespace

Owned<IMFMediaType> native_type_of(const AVStream& stream) {
    Owned<IMFMediaType> type = new_media_type();
    if (!type) return type;
    const AVCodecParameters& codec = *stream.codecpar;
    bool video = codec.codec_type == AVMEDIA_TYPE_VIDEO;
    type->SetGUID(MF_MT_MAJOR_TYPE, video ? MFMediaType_Video : MFMediaType_Audio);
    type->SetGUID(MF_MT_SUBTYPE, subtype_for_codec(codec));
    if (codec.bit_rate > 0 && codec.bit_rate <= UINT32_MAX)
        type->SetUINT32(MF_MT_AVG_BITRATE, static_cast<UINT32>(codec.bit_rate));
    if (codec.extradata && codec.extradata_size > 0)
        type->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, codec.extradata, static_cast<UINT32>(codec.extradata_size));
    if (video)
        describe_video(type.get(), stream);
    else
        describe_audio(type.get(), codec);
    return type;
}

}  // namespace mfx
