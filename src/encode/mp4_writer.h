// The MP4 sink writer of `encode` (and `mux`): H.264 from NV12, AAC from PCM.
#pragma once

#include <cstdint>
#include <string>

#include "app/com_ref.h"
#include "app/media_foundation.h"
#include "audio/wav.h"
#include "encode/settings.h"

struct Mp4Writer {
    ComRef<IMFSinkWriter> sink_writer;
    DWORD video_stream = 0;
    DWORD audio_stream = 0;
    bool has_audio_stream = false;
    bool hardware_allowed = false;
    std::string encoder = "unknown";
};

// One set-up attempt; empty on success (writing has begun). `audio` is null for none.
std::string open_mp4_writer(Mp4Writer& writer, const std::wstring& out_path, std::int32_t width, std::int32_t height,
                            std::int32_t fps_num, std::int32_t fps_den, std::uint32_t bitrate, std::int32_t gop,
                            const PcmAudio* audio, bool allow_hardware);
// The fallback rule: hardware first when allowed, then software; on failure the
// writer is released and the output deleted.
std::string create_encode_writer(const EncodeSettings& settings, const PcmAudio* audio, Mp4Writer& writer);
void set_video_colour_attributes(IMFMediaType* media_type);
// The AAC output type and the PCM input type for `audio`, shared with `mux`.
ComRef<IMFMediaType> make_aac_output_type(const PcmAudio& audio);
ComRef<IMFMediaType> make_pcm_input_type(const PcmAudio& audio);
