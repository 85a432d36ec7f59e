// The figures the flags of `probe` add to the document: their rows, their
// accumulators and the one number format the whole document is written in.
#include <cstdio>

#include "base/buffer_lock.h"
#include "base/com_ref.h"
#include "probe/probe_internal.h"

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string format_entries(const std::vector<double>& numbers, const EntryFormat& format) {
    std::string entries;
    const std::size_t count = static_cast<std::size_t>(format.count);
    for (std::size_t first = 0; first + count <= numbers.size(); first += count) {
        if (first > 0) entries += ", ";
        if (count > 1) entries += "[";
        for (std::size_t i = 0; i < count; ++i)
            entries += (i > 0 ? ", " : "") + fixed(numbers[first + i], format.decimals[i]);
        if (count > 1) entries += "]";
    }
    return entries;
}

// ---- the mean luma of every frame ----

double frame_mean_luma(const BYTE* data, DWORD length, UINT32 width, UINT32 height, UINT32 pitch) {
    std::uint64_t sum = 0;
    // Without columns there is nothing to add (and no mean: see below).
    for (UINT32 y = 0; width > 0 && y < height; y += 2) {
        std::uint64_t row = static_cast<std::uint64_t>(y) * pitch;
        if (row + width > length) break;  // the rest of the grid lies past the buffer
        const BYTE* samples = data + row;
        for (UINT32 x = 0; x < width; x += 2) sum += samples[x];
        if (height - y < 2) break;  // y + 2 would wrap at the top of the range
    }
    UINT32 columns = (width + 1) >> 1;
    UINT32 rows = (height + 1) >> 1;
    double points = static_cast<double>(columns) * static_cast<double>(rows);
    // A frame without area has no mean; 0.0 keeps the document valid JSON.
    if (points == 0.0) return 0.0;
    return static_cast<double>(sum) / points;
}

namespace {

// Entries [time, mean]; a frame without a buffer is not listed, one whose buffer
// cannot be locked is sampled as empty.
struct FrameLuma : FigureAccumulator {
    void feed(const VideoFrame& frame) override {
        ComRef<IMFMediaBuffer> buffer;
        if (FAILED(frame.sample->ConvertToContiguousBuffer(buffer.put()))) return;
        double mean;
        {
            BufferLock lock(buffer.get());
            const PictureLayout& layout = frame.layout;
            mean = frame_mean_luma(lock.data(), lock.current_length(), layout.width, layout.height, layout.pitch);
        }
        numbers.insert(numbers.end(), {frame.time, mean});
    }
};

}  // namespace

// ---- where loud sounds start ----

std::int32_t frame_peak(const BYTE* frame, UINT32 channels) {
    std::int32_t peak = 0;
    for (UINT32 c = 0; c < channels; ++c) {
        // Little-endian 16-bit, read byte by byte: the buffer promises no alignment.
        auto sample = static_cast<std::int16_t>(frame[2 * c] | (frame[2 * c + 1] << 8));
        std::int32_t magnitude = sample < 0 ? -static_cast<std::int32_t>(sample) : sample;
        if (magnitude > peak) peak = magnitude;
    }
    return peak;
}

void feed_onset_detector(OnsetDetector& detector, std::int32_t peak, UINT32 index, double buffer_time,
                         UINT32 sample_rate, std::vector<double>& onsets) {
    if (peak >= onset_threshold) {
        if (!detector.active && detector.emitted < max_onsets) {
            // Without a sample rate the position inside the buffer has no time;
            // the buffer's own time keeps the entry a finite number.
            double offset = sample_rate ? static_cast<double>(index) / static_cast<double>(sample_rate) : 0.0;
            onsets.push_back(offset + buffer_time);
            ++detector.emitted;
        }
        detector.active = true;
        detector.quiet_run = 0;
    } else if (detector.active) {
        ++detector.quiet_run;
        if (detector.quiet_run > static_cast<std::int64_t>(sample_rate / 20)) detector.active = false;
    }
}

namespace {

// Entries: the time of each onset.
struct AudioOnsets : FigureAccumulator {
    OnsetDetector detector;

    void feed(const PcmBuffer& pcm) override {
        const std::size_t frame_bytes = 2u * (pcm.channels == 0 ? 1 : pcm.channels);
        for (UINT32 j = 0; j < pcm.frames; ++j)
            feed_onset_detector(detector, frame_peak(pcm.data + j * frame_bytes, pcm.channels), j, pcm.time,
                                pcm.sample_rate, numbers);
    }
};

// ---- the rows ----

template <class Accumulator>
std::unique_ptr<FigureAccumulator> start() {
    return std::make_unique<Accumulator>();
}

constexpr ProbeFigure figures[] = {
    {probe_option_rows[0].name, &ProbeOptions::luma, "luma", {2, {4, 1}}, start<FrameLuma>},
    {probe_option_rows[1].name, &ProbeOptions::audio_onsets, "audio_onsets", {1, {6}}, start<AudioOnsets>},
};
static_assert(std::size(figures) == std::size(probe_option_rows));

}  // namespace

std::span<const ProbeFigure> probe_figures() {
    return figures;
}

RunningFigures start_figures(const ProbeOptions& options) {
    RunningFigures running;
    for (const ProbeFigure& row : figures)
        if (options.*row.option) running.push_back({&row, row.start()});
    return running;
}

std::string figure_members(const RunningFigures& running) {
    std::string members;
    for (const RunningFigure& figure : running)
        members += std::string(", \"") + figure.row->member + "\": [" +
                   format_entries(figure.accumulator->numbers, figure.row->format) + "]";
    return members;
}
