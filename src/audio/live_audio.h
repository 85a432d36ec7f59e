// Audio that arrives in chunks during the take (framed input): one contiguous AAC
// track whose clock is its sample count. Chunk times only find real gaps.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "base/media_foundation.h"
#include "mp4/writer.h"

// A gap larger than this between the audio so far and a chunk's time is filled with
// silence (a paused or restarted device); anything less is capture jitter or drift.
inline constexpr std::int64_t live_audio_gap_hns = 1000000;  // 100 ms
// Received audio is held until the video reaches it, at most this much of it; past
// that it is written anyway, ahead of the video.
inline constexpr std::int64_t live_audio_held_seconds = 10;

struct LiveAudio {
    std::int32_t sample_rate = 0;
    std::int32_t channels = 0;
    std::int64_t written = 0;  // sample frames written to the stream
    std::int64_t held = 0;     // sample frames received and not yet written

    struct Piece {
        std::vector<std::uint8_t> pcm;  // empty: `frames` of silence
        std::int64_t frames = 0;
        std::int64_t taken = 0;  // frames of it already written
    };
    std::deque<Piece> pieces;
};

// Takes a chunk of `bytes` PCM bytes whose time is `time` (100-ns units from the
// take's start): silence first when it starts more than live_audio_gap_hns after
// the audio so far ends.
void add_live_audio(LiveAudio& audio, const std::uint8_t* pcm, std::uint32_t bytes, std::int64_t time);
// Writes the held audio up to sample frame `target` (what is held; never past it).
HRESULT write_live_audio(const Mp4Writer& writer, LiveAudio& audio, std::int64_t target);
// The end of the take: the track ends at sample frame `end`, silence making up a
// shortfall and held audio past it dropped.
HRESULT finish_live_audio(const Mp4Writer& writer, LiveAudio& audio, std::int64_t end);
// What is held beyond live_audio_held_seconds is written now.
HRESULT bound_live_audio(const Mp4Writer& writer, LiveAudio& audio);
