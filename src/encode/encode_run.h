// What one `encode` run holds, shared by its two frame loops: raw frames at the
// nominal rate (encode.cpp) and framed input with the host's own times (framed_loop.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "audio/aac_feed.h"
#include "audio/live_audio.h"
#include "audio/wav.h"
#include "base/com_ref.h"
#include "base/media_foundation.h"
#include "base/progress.h"
#include "base/result.h"
#include "encode/frame_ring.h"
#include "encode/settings.h"
#include "mp4/writer.h"

struct StageClock {
    double frequency = 1;
    double ms(std::int64_t from, std::int64_t to) const { return static_cast<double>(to - from) * 1000.0 / frequency; }
};

struct StageTimes {
    double read_ms = 0, convert_ms = 0, write_ms = 0, finalize_ms = 0;
};

// Everything one run holds, and its one failure exit.
struct EncodeRun {
    EncodeSettings settings;
    PcmAudio audio;
    LiveAudio live_audio;  // audio chunks of framed input
    Mp4Writer writer;
    FrameReader reader;
    AudioFeed feed;
    ProgressReporter progress;
    std::int64_t written_end = 0;  // the end of the last frame handed to the writer (100-ns units)

    // The clean-up of every failure, in its one order: the reader stopped (its blocked
    // read cancelled, not waited for), the writer's media sink shut down and the writer
    // released without finalising, the run's part file removed, then the line.
    int fail(const std::string& message) {
        if (reader.thread) stop_frame_reader(reader);
        discard_output(writer);
        return report_failure(message + part_file_left(writer));
    }

    HRESULT feed_audio(std::int64_t target) { return feed_audio_until(writer, audio, feed, target); }
};

// Frame i's time at the nominal rate: truncated from the absolute position, never accumulated.
std::int64_t video_frame_time(std::int64_t i, std::int32_t fps_num, std::int32_t fps_den);

// One frame from the ring into a new NV12 buffer; the ring buffer goes back to the
// reader as soon as it has been converted. Null when no buffer can be had.
ComRef<IMFMediaBuffer> convert_frame(EncodeRun& run, int index, std::uint32_t picture_bytes);

// Frame i's sample at `time` for `duration` (100-ns units), with the audio due by
// then written ahead of it; a key frame asked for when `key`. Empty on success.
std::string write_video_sample(EncodeRun& run, std::int64_t i, IMFMediaBuffer* buffer, std::int64_t time,
                               std::int64_t duration, bool key);

// What ends the frame loop when the ring has no more frames: the stop, out of
// memory, framed input that broke its rules; empty at the input's end.
std::string ring_end_problem(const EncodeRun& run);

// The frame loop of framed input; empty on success, with `encoded` the frames
// written and `end_time` the end of the last one.
std::string encode_chunks(EncodeRun& run, const StageClock& clock, StageTimes& times, std::int64_t& encoded,
                          std::int64_t& end_time);
