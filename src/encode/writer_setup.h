// The sink writer set-up of `encode`: H.264 from NV12, AAC from PCM, hardware first.
#pragma once

#include <cstdint>
#include <string>

#include "audio/wav.h"
#include "base/media_foundation.h"
#include "encode/settings.h"
#include "mp4/writer.h"

// One set-up attempt on a new part file for the writer's chosen destination; empty
// on success (writing has begun). `audio` is null for none.
std::string open_mp4_writer(Mp4Writer& writer, std::int32_t width, std::int32_t height, std::int32_t fps_num,
                            std::int32_t fps_den, std::uint32_t bitrate, std::int32_t gop, const PcmAudio* audio,
                            bool allow_hardware);
// The destination chosen, then the fallback rule: hardware first when allowed, then
// software; on failure the writer is released and its part file removed.
std::string create_encode_writer(const EncodeSettings& settings, const PcmAudio* audio, Mp4Writer& writer);
void set_video_colour_attributes(IMFMediaType* media_type);
