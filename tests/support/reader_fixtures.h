// Media that make the source reader show what Windows' reader does and that the
// ffmpeg command line does not make directly: HE-AAC with explicit SBR signalling, a
// size change in the middle of a video stream, an MP4 video track without samples,
// and PCM WAVs of every sample width. Each is made once per test program (as a
// shared clip); a path is empty when it could not be made.
#pragma once

#include <cstdint>
#include <string>

// 1 s of AAC-LC at 22050 Hz (stereo; mono for `parametric_stereo`) with its
// AudioSpecificConfig rewritten to hierarchical SBR signalling (object type 5, or 29
// for parametric stereo) at 44100 Hz, so that FFmpeg decodes it at 44100 Hz in
// stereo. Silent up to 0.5 s, then a 440 Hz tone.
std::string he_aac_clip(bool parametric_stereo);

// Two MPEG-TS files and their packets one after the other in a third (`whole`).
struct TwoPartClip {
    std::string whole, first, second;
};
// 0.4 s of 96x64 H.264, then 0.4 s of 160x120.
TwoPartClip size_change_clip();
// 0.5 s of mono AAC at 44100 Hz, then 0.5 s of stereo at 48000 Hz.
TwoPartClip rate_change_clip();

// A 64x48 H.264 MP4 whose sample tables are emptied: a video track with no samples.
std::string empty_video_track_clip();

// The value at `frame` of the width WAVs, as 16-bit: silence with two bursts of
// +-8192 (a multiple of 256, so every width holds it exactly), starting at frames
// 12000 and 36000.
std::int16_t width_wav_sample(std::int64_t frame);
inline constexpr int width_wav_rate = 48000;
inline constexpr std::int64_t width_wav_frames = 48000;

// 1 s of mono width_wav_sample at width_wav_rate: integer PCM of `bits` (8, 16, 24,
// 32), or 32-bit float when `is_float`.
std::string width_wav(int bits, bool is_float);

// An MPEG-TS of one program whose table is sent again and again, each version naming
// 33 new H.264 streams: `streams` of them declared in 2 packets per 33, and no media.
std::string many_stream_ts(int streams);
