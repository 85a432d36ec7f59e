// The pieces of `probe`: the stream descriptions, the two decode passes and the
// statistics they compute.
#pragma once

#include <cstdint>
#include <string>

#include "base/media_foundation.h"
#include "base/progress.h"
#include "probe/probe.h"

struct VideoInfo {
    bool present = false;
    std::string codec;
    UINT32 width = 0;
    UINT32 height = 0;
    UINT32 rate_numerator = 0;
    UINT32 rate_denominator = 1;
};

struct AudioInfo {
    bool present = false;
    std::string codec;
    UINT32 sample_rate = 0;
    UINT32 channels = 0;
};

struct VideoPassResult {
    std::int64_t frames = 0;
    double first_time = -1.0;
    double last_time = -1.0;
    std::string luma_list;  // the entries of "luma", without the brackets
};

struct AudioPassResult {
    std::int64_t decoded_frames = 0;
    double decoded_seconds = 0.0;
    double first_time = -1.0;
    std::string onset_list;  // the entries of "audio_onsets", without the brackets
};

// "h264", "hevc", "aac", "pcm", "mp3", or "other".
std::string codec_name(const GUID& subtype);

// Where a pass reports the seconds it decoded, of the file's duration (0: unknown).
struct PassProgress {
    ProgressReporter* reporter = nullptr;  // none: no lines
    double duration = 0;
};
// Reports `seconds` decoded in `phase`; the last line of the phase with `final_of_phase`.
inline void report_pass(const PassProgress& progress, const char* phase, double seconds, bool final_of_phase = false) {
    if (progress.reporter)
        report_progress(*progress.reporter, phase, seconds < 0 ? 0 : seconds, progress.duration, final_of_phase);
}

// Each pass fills `result` and gives "" or the message the run fails with.
std::string run_video_pass(IMFSourceReader* reader, const VideoInfo& info, const ProbeOptions& options,
                           VideoPassResult& result, const PassProgress& progress = {});
std::string run_audio_pass(IMFSourceReader* reader, const AudioInfo& info, const ProbeOptions& options,
                           AudioPassResult& result, const PassProgress& progress = {});

// Mean of the Y samples at even rows and even columns of an NV12 frame, over the
// nominal number of grid points: rows past the end of the buffer count as zero.
// 0.0 for a frame without area.
double frame_mean_luma(const BYTE* data, DWORD length, UINT32 width, UINT32 height, UINT32 pitch);

// The largest absolute value among the `channels` interleaved 16-bit samples of
// one sample frame (so -32768 gives 32768).
std::int32_t frame_peak(const BYTE* frame, UINT32 channels);

// Peak-threshold onsets: an onset is a loud sample frame (peak >= 3000) that starts
// the stream or follows more than rate / 20 quiet ones. At most 200 are listed.
struct OnsetDetector {
    bool active = false;
    std::int64_t quiet_run = 0;
    std::int32_t emitted = 0;
};

inline constexpr std::int32_t onset_threshold = 3000;
inline constexpr std::int32_t max_onsets = 200;

// Feeds sample frame `index` of a buffer that starts at `buffer_time` seconds;
// appends an onset entry to `list` (the entries so far, comma separated).
void feed_onset_detector(OnsetDetector& detector, std::int32_t peak, UINT32 index, double buffer_time,
                         UINT32 sample_rate, std::string& list);
