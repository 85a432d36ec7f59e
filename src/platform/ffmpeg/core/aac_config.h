// The AAC AudioSpecificConfig as far as the native type needs it. Windows describes
// HE-AAC by its core stream, before spectral band replication and parametric stereo:
// half the output rate, and mono where parametric stereo makes the stereo. FFmpeg
// describes the decoded output instead, so the work-alike reads the core from the
// config itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mfx {

struct AacCoreFormat {
    int sample_rate = 0;
    int channels = 0;  // 0 where the config defers to a program config element
};

// The core format of a config that signals SBR (object type 5, or 29 with parametric
// stereo, or the backward-compatible sync extension with its SBR flag set); false for
// every other config, and for one too short to read.
bool aac_core_format(const std::uint8_t* config, std::size_t size, AacCoreFormat& core);

}  // namespace mfx
