// The options of `encode`, validated, with the derived bit rate and the WAV loaded.
#pragma once

#include <cstdint>
#include <string>

#include "audio/wav.h"
#include "base/options.h"
#include "encode/input_format.h"
#include "encode/rate_control.h"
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
    // A fragmented part file that a kill leaves decodable up to its last fragment;
    // `finish`: made an ordinary MP4 at the end (else put in place as it is).
    bool fragmented = false;
    bool finish = true;
    std::int64_t bitrate = 0;
    FrameFormat input_format = FrameFormat::rgba;
    const VideoCodec* codec = &video_codecs()[0];  // --codec: H.264 unless asked
    // --rate-control; without it unconstrained VBR at `bitrate`, or whatever mode an
    // encoder without that one takes instead (Windows' HEVC encoder: CBR).
    RateControl rate_control = RateControl::vbr;
    bool rate_control_given = false;
    std::int32_t target_quality = 70;  // constant-quality's level, 1 worst to 100 best
    std::int64_t peak_bitrate = 0;     // peak's ceiling, bits per second
    std::int64_t buffer_size = 0;      // cbr's and peak's buffer, bits
    bool has_audio = false;
    // Framed input (--framed 1): chunks with the host's own times, to the end of the
    // input or an END0 chunk; audio from its AUD0 chunks when audio_rate is set.
    bool framed = false;
    bool framed_audio = false;
    std::int32_t audio_rate = 0;
    std::int32_t audio_channels = 0;
};

// Every option encode reads, with its default and the range it is held to: the
// 32-bit fields take a number beyond their range as its nearer end.
inline constexpr OptionRow encode_option_rows[] = {
    {L"--out", OptionValue::text},
    {L"--width", OptionValue::number, 0, L"", int32_low, int32_high},
    {L"--height", OptionValue::number, 0, L"", int32_low, int32_high},
    {L"--fps-num", OptionValue::number, 24, L"", int32_low, int32_high},
    {L"--fps-den", OptionValue::number, 1, L"", int32_low, int32_high},
    {L"--frames", OptionValue::number},
    {L"--audio", OptionValue::text},
    {L"--gop", OptionValue::number, 0, L"", int32_low, int32_high},
    {L"--threads", OptionValue::number, 0, L"", int32_low, int32_high},
    {L"--hw", OptionValue::number, 1},
    {L"--faststart", OptionValue::number},
    {L"--bitrate", OptionValue::number},
    {L"--input", OptionValue::text, 0, L"rgba"},
    // 70, a little towards quality from the middle, is about real time for 1080p in
    // software. The encoders refuse values outside 0..100, so a host asking for "more
    // than best" gets the best.
    {L"--quality", OptionValue::number, 70, L"", 0, 100},
    {L"--until-eof", OptionValue::number},
    {L"--framed", OptionValue::number},
    {L"--codec", OptionValue::text, 0, L"h264"},
    {L"--audio-rate", OptionValue::number, 0, L"", int32_low, int32_high},
    {L"--audio-channels", OptionValue::number, 2, L"", int32_low, int32_high},
    {L"--rate-control", OptionValue::text},
    {L"--target-quality", OptionValue::number, 70, L"", 1, 100},
    {L"--peak-bitrate", OptionValue::number},
    {L"--buffer-size", OptionValue::number},
    {L"--fragmented", OptionValue::number},
    {L"--finish", OptionValue::number, 1},
};

// Reads, validates and derives the settings and loads the WAV into `audio`. Empty on
// success, otherwise the failure message.
std::string read_encode_settings(const ArgList& args, EncodeSettings& settings, PcmAudio& audio);
