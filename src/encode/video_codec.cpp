#include "encode/video_codec.h"

namespace {

const VideoCodec codecs[] = {
    {"h264", "H.264", &MFVideoFormat_H264},
    {"hevc", "HEVC", &MFVideoFormat_HEVC},
    {"av1", "AV1", &MFVideoFormat_AV1},
};

}  // namespace

std::span<const VideoCodec> video_codecs() {
    return codecs;
}

const VideoCodec* video_codec_named(const std::wstring& name) {
    for (const VideoCodec& codec : codecs) {
        const std::string text = codec.name;
        if (name == std::wstring(text.begin(), text.end())) return &codec;
    }
    return nullptr;
}
