// The pieces of `probe`: the stream descriptions, the two decode passes and the
// figures they feed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
};

struct AudioPassResult {
    std::int64_t decoded_frames = 0;
    double decoded_seconds = 0.0;
    double first_time = -1.0;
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

// ---- the figures ----

// `value` with `decimals` decimals, as every number of the document is written.
std::string fixed(double value, int decimals);
// The entries of a figure's numbers, comma separated, without the brackets of the list.
std::string format_entries(const std::vector<double>& numbers, const EntryFormat& format);

// Where and how large the decoded NV12 pictures are; the pitch is the bytes from one
// row's start to the next.
struct PictureLayout {
    UINT32 width = 0;
    UINT32 height = 0;
    UINT32 pitch = 0;
};
// One decoded frame as the figures see it: its sample (a figure that reads the picture
// locks the sample's buffer itself), its time in seconds and its picture's layout.
struct VideoFrame {
    IMFSample* sample;
    double time;
    PictureLayout layout;
};
// One locked buffer of decoded 16-bit PCM: `frames` sample frames of `channels`
// interleaved samples, starting at `time` seconds.
struct PcmBuffer {
    const BYTE* data;
    UINT32 frames;
    UINT32 channels;
    UINT32 sample_rate;
    double time;
};

// A figure's running state, fed per frame by the video pass and per buffer by the
// audio pass (each figure takes what its stream gives and ignores the rest). It
// collects the numbers of its entries, entry after entry, for its row's format.
struct FigureAccumulator {
    virtual ~FigureAccumulator() = default;
    virtual void feed(const VideoFrame&) {}
    virtual void feed(const PcmBuffer&) {}
    std::vector<double> numbers;
};

// The figures one run asks for, each with its accumulator, in the rows' order.
struct RunningFigure {
    const ProbeFigure* row;
    std::unique_ptr<FigureAccumulator> accumulator;
};
using RunningFigures = std::vector<RunningFigure>;
RunningFigures start_figures(const ProbeOptions& options);
template <class Unit>
void feed_figures(RunningFigures& figures, const Unit& unit) {
    for (RunningFigure& figure : figures) figure.accumulator->feed(unit);
}
// The document's members of these figures, each preceded by ", ".
std::string figure_members(const RunningFigures& figures);

// Each pass fills `result` and gives "" or the message the run fails with.
std::string run_video_pass(IMFSourceReader* reader, const VideoInfo& info, RunningFigures& figures,
                           VideoPassResult& result, const PassProgress& progress = {});
std::string run_audio_pass(IMFSourceReader* reader, const AudioInfo& info, RunningFigures& figures,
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
// appends the time of an onset to `onsets`.
void feed_onset_detector(OnsetDetector& detector, std::int32_t peak, UINT32 index, double buffer_time,
                         UINT32 sample_rate, std::vector<double>& onsets);
