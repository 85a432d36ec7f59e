// The libavcodec encoders that the work-alike's sink writer can drive, in the order
// in which it prefers them. The enumeration (MFTEnumEx) lists exactly these, so that
// what `check` reports is what the writer can use.
#pragma once

#include <string>
#include <vector>

struct AVCodec;

namespace mfx {

struct EncoderChoice {
    const AVCodec* codec;
    bool hardware;
    std::string friendly_name;  // UTF-8
};

// H.264 encoders that take NV12 from system memory: hardware ones first (each only
// when its device opens on this machine, and only when `include_hardware`), then
// libx264, then OpenH264.
std::vector<EncoderChoice> h264_encoders(bool include_hardware);

// The AAC encoders (libavcodec's native one).
std::vector<EncoderChoice> aac_encoders();

}  // namespace mfx
