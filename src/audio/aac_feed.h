// Feeds PCM to the AAC stream of a sink writer in timed chunks of up to 100 ms.
#pragma once

#include <cstdint>
#include <string>

#include "audio/wav.h"
#include "base/media_foundation.h"
#include "mp4/writer.h"

struct AudioFeed {
    std::int64_t next_frame = 0;
};

// Writes sample frames [next_frame, min(target_frames, frame_count)) to the audio
// stream; S_OK or the first failing HRESULT.
HRESULT feed_audio_until(const Mp4Writer& writer, const PcmAudio& audio, AudioFeed& feed, std::int64_t target_frames);
// The target before a video sample at `time` (100-ns units): half a second past it,
// ((time + 5000000) * sample_rate) / 10000000, truncated.
std::int64_t lead_target(std::int64_t time, std::int32_t sample_rate);
// The target after the last video sample, for a video ending at `end_time`: the end
// in sample frames rounded half up, end_time * sample_rate / 10000000.0 + 0.5.
std::int64_t end_target(std::int64_t end_time, std::int32_t sample_rate);
// Sample frames [first, first + frames) of the audio stream from `pcm` (silence when
// `pcm` is null) as one timed sample, its time from its position.
HRESULT write_pcm_chunk(const Mp4Writer& writer, std::int32_t sample_rate, std::int32_t channels,
                        const std::uint8_t* pcm, std::int64_t first, std::int64_t frames);
// The message both commands report when feeding fails.
std::string aac_encoding_failed(HRESULT status);
