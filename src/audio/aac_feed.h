// Feeds PCM to the AAC stream of a sink writer in timed chunks of up to 100 ms.
#pragma once

#include <cstdint>

#include "app/media_foundation.h"
#include "audio/wav.h"
#include "encode/mp4_writer.h"

struct AudioFeed {
    std::int64_t next_frame = 0;
};

// Writes sample frames [next_frame, min(target_frames, frame_count)) to the audio
// stream; S_OK or the first failing HRESULT.
HRESULT feed_audio_until(const Mp4Writer& writer, const PcmAudio& audio, AudioFeed& feed, std::int64_t target_frames);
