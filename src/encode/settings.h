// The options of `encode`, validated, with the derived bit rate and the WAV loaded.
#pragma once

#include <cstdint>
#include <string>

#include "audio/wav.h"
#include "base/options.h"
#include "encode/input_format.h"
#include "encode/video_codec.h"

struct EncodeSettings {
    std::wstring out_path;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t fps_num = 24;
    std::int32_t fps_den = 1;
    std::int64_t frames = 0;  // the frames to read; with until_eof the most to read (0: no bound)
    bool until_eof = false;   // frames until standard input ends, the whole ones kept
    std::wstring audio_path;
    std::int32_t gop = 0;
    std::int32_t threads = 0;   // the encoder's worker threads; 0 (or less) leaves its choice
    std::int32_t quality = 70;  // the encoder's quality versus speed, 0 fastest to 100 best
    bool allow_hardware = true;
    bool faststart = false;  // the index (moov) before the media data
    std::int64_t bitrate = 0;
    FrameFormat input_format = FrameFormat::rgba;
    const VideoCodec* codec = &video_codecs()[0];  // --codec: H.264 unless asked
    bool has_audio = false;
    // Framed input (--framed 1): chunks with the host's own times, to the end of the
    // input or an END0 chunk; audio from its AUD0 chunks when audio_rate is set.
    bool framed = false;
    bool framed_audio = false;
    std::int32_t audio_rate = 0;
    std::int32_t audio_channels = 0;
};

// Reads, validates and derives the settings and loads the WAV into `audio`. Empty on
// success, otherwise the failure message.
std::string read_encode_settings(const ArgList& args, EncodeSettings& settings, PcmAudio& audio);
