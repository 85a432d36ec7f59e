// The sink writer set-up of `encode`: H.264 from NV12, AAC from PCM, hardware first.
#pragma once

#include <cstdint>
#include <string>

#include "audio/wav.h"
#include "base/media_foundation.h"
#include "encode/settings.h"
#include "mp4/writer.h"

// The MP4 of `encode`: H.264 from NV12 (and AAC from PCM when `audio` is not null) on
// the destination `--out` names, hardware first when allowed, then software; on
// failure the writer is released and its part file removed.
std::string create_encode_writer(const EncodeSettings& settings, const PcmAudio* audio, Mp4Writer& writer);
void set_video_colour_attributes(IMFMediaType* media_type);
// Asks the stream's encoder for a key frame at the next frame it receives
// (CODECAPI_AVEncVideoForceKeyFrame through ICodecAPI); an encoder without the
// setting goes on as it would: best effort, as Windows documents it.
void request_key_frame(IMFSinkWriter* sink_writer, DWORD stream);
