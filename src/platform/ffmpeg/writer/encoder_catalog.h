// The libavcodec encoders that the work-alike's sink writer can drive, in the order
// in which it prefers them. The enumeration (MFTEnumEx) lists exactly these, so that
// what `check` reports is what the writer can use.
#pragma once

#include <string>
#include <vector>

#include "platform/ffmpeg/sdk/mf.h"

struct AVCodec;

namespace mfx {

struct EncoderChoice {
    const AVCodec* codec;
    bool hardware;
    std::string friendly_name;  // UTF-8
};

// Whether the writer encodes NV12 to this subtype: H.264, HEVC or AV1.
bool is_encoded_video(const GUID& subtype);

// The encoders of one video subtype that take frames from system memory: hardware
// ones first (each only when its device opens on this machine, and only when
// `include_hardware`), then the software ones: libx264 then OpenH264 for H.264,
// libx265 for HEVC, SVT-AV1 then libaom for AV1. Empty for any other subtype.
std::vector<EncoderChoice> video_encoders(const GUID& subtype, bool include_hardware);
inline std::vector<EncoderChoice> h264_encoders(bool include_hardware) {
    return video_encoders(MFVideoFormat_H264, include_hardware);
}

// The AAC encoders (libavcodec's native one).
std::vector<EncoderChoice> aac_encoders();

}  // namespace mfx
