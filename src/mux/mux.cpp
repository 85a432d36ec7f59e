#include "mux/mux.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "audio/aac_feed.h"
#include "audio/wav.h"
#include "base/com_ref.h"
#include "base/media_file.h"
#include "base/media_foundation.h"
#include "base/media_time.h"
#include "base/out_of_memory.h"
#include "base/progress.h"
#include "base/read_loop.h"
#include "base/result.h"
#include "mp4/writer.h"
#include "platform/os.h"

namespace {

// Time stamps come from the source file and may be anywhere in the 64-bit range.
LONGLONG saturating_add(LONGLONG a, LONGLONG b) {
    if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
    if (b < 0 && a < INT64_MIN - b) return INT64_MIN;
    return a + b;
}

// Everything one run holds, and its one failure exit.
struct MuxRun {
    std::wstring video_path, audio_path, out_path;
    PcmAudio audio;
    bool has_audio = false;
    bool faststart = false;  // the index (moov) before the media data
    ComRef<IMFSourceReader> reader;
    ComRef<IMFMediaType> video_type;
    std::wstring language;  // the video track's, where the platform tells it; empty for none
    UINT32 rate_numerator = 24, rate_denominator = 1;
    Mp4Writer writer;
    AudioFeed feed;
    long long frames = 0;
    LONGLONG end_time = 0;
    ProgressReporter progress;
    double expected_samples = 0;  // the source's duration times its frame rate; 0 when either is unknown

    // The clean-up of every failure, in its one order: the reader released, the
    // writer's media sink shut down and the writer released without finalising, the
    // run's part file removed, then the line.
    int fail(const std::string& message) {
        video_type.reset();
        reader.reset();
        discard_output(writer);
        return report_failure(message + part_file_left(writer));
    }

    HRESULT feed_audio(std::int64_t target) { return feed_audio_until(writer, audio, feed, target); }
    HRESULT feed_audio_ahead_of(LONGLONG timestamp) { return feed_audio(lead_target(timestamp, audio.sample_rate)); }
};

// The language of the source's video track (its stream descriptor's MF_SD_LANGUAGE);
// empty when the platform gives none.
std::wstring source_language(IMFSourceReader* reader) {
    PROPVARIANT value;
    PropVariantInit(&value);
    std::wstring language;
    if (SUCCEEDED(reader->GetPresentationAttribute(MF_SOURCE_READER_FIRST_VIDEO_STREAM, MF_SD_LANGUAGE, &value)) &&
        value.vt == VT_LPWSTR && value.pwszVal)
        language = value.pwszVal;
    PropVariantClear(&value);
    return language;
}

// The samples the progress lines count toward: the duration the source gives times
// the frame rate, rounded; 0 when the source tells neither.
double expected_samples(IMFSourceReader* reader, UINT32 numerator, UINT32 denominator) {
    PROPVARIANT value;
    PropVariantInit(&value);
    double samples = 0;
    if (SUCCEEDED(reader->GetPresentationAttribute(MF_SOURCE_READER_MEDIASOURCE, MF_PD_DURATION, &value)) &&
        value.vt == VT_UI8 && numerator > 0 && denominator > 0) {
        const double seconds = static_cast<double>(value.uhVal.QuadPart) / static_cast<double>(hns_per_second);
        samples = static_cast<double>(static_cast<long long>(seconds * numerator / denominator + 0.5));
    }
    PropVariantClear(&value);
    return samples;
}

// The source reader on the first video stream, delivering compressed samples as
// stored. Empty on success.
std::string open_source(MuxRun& run) {
    HRESULT status = open_media_file(run.video_path, nullptr, run.reader);
    if (FAILED(status)) return failure_with_status("cannot open the video-only file", status);

    run.reader->SetStreamSelection(MF_SOURCE_READER_ALL_STREAMS, FALSE);
    run.reader->SetStreamSelection(MF_SOURCE_READER_FIRST_VIDEO_STREAM, TRUE);
    status = run.reader->GetNativeMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, run.video_type.put());
    if (FAILED(status)) return failure_with_status("the video-only file has no video", status);
    // The native type as the current type: compressed samples as stored, no decoder.
    run.reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, run.video_type.get());
    // Only reported; a type without a rate reads 24/1.
    MFGetAttributeRatio(run.video_type.get(), MF_MT_FRAME_RATE, &run.rate_numerator, &run.rate_denominator);
    run.language = source_language(run.reader.get());
    run.expected_samples = expected_samples(run.reader.get(), run.rate_numerator, run.rate_denominator);
    return {};
}

// The type of the copied video stream: the reader's native type (which carries how
// the picture is shown: rotation, colours, pixel aspect ratio), with the track's
// language on a copy of its own, so that the reader's current type stays as it was
// set. The writer's streams take the language as MF_SD_LANGUAGE on their types.
HRESULT video_type_for_writer(const MuxRun& run, ComRef<IMFMediaType>& type) {
    if (run.language.empty()) {
        type = run.video_type;
        return S_OK;
    }
    HRESULT status = MFCreateMediaType(type.put());
    if (FAILED(status) || !type) return FAILED(status) ? status : E_OUTOFMEMORY;
    run.video_type->CopyAllItems(type.get());
    type->SetString(MF_SD_LANGUAGE, run.language.c_str());
    return S_OK;
}

// The writer with the copied video stream and the AAC stream. Empty on success.
std::string open_writer(MuxRun& run) {
    Mp4Request request;
    request.out_path = run.out_path;
    request.faststart = run.faststart;
    if (run.has_audio) {
        request.audio_rate = run.audio.sample_rate;
        request.audio_channels = run.audio.channels;
        // The new track speaks the video's language ("und" where it has none).
        request.audio_language = run.language;
    }
    request.aac_stream_failed = request.aac_input_failed = "AAC stream refused";
    request.video_output_type = [&](ComRef<IMFMediaType>& type) { return video_type_for_writer(run, type); };
    request.video_rejected = [](HRESULT status) { return failure_with_status("H.264 passthrough refused", status); };
    // The samples pass through: the input type is the output type.
    request.set_video_input = [](Mp4Writer& writer, IMFMediaType* output_type) -> std::string {
        const HRESULT status = writer.sink_writer->SetInputMediaType(writer.video_stream, output_type, nullptr);
        if (FAILED(status)) return failure_with_status("H.264 passthrough refused", status);
        return {};
    };
    std::string message = open_mp4(run.writer, request);
    run.video_type.reset();
    return message;
}

// Every video sample copied, each after its share of audio. Empty on success.
std::string copy_samples(MuxRun& run) {
    auto on_read = [&](const SampleRead& read) {
        if (!read.sample) return std::string();
        LONGLONG duration = 0;
        read.sample->GetSampleDuration(&duration);
        run.end_time = saturating_add(read.time, duration);
        if (run.has_audio) {
            if (HRESULT status = run.feed_audio_ahead_of(read.time); FAILED(status)) return aac_encoding_failed(status);
        }
        HRESULT status = run.writer.sink_writer->WriteSample(run.writer.video_stream, read.sample.get());
        if (FAILED(status))
            return failure_with_status("writing video sample " + std::to_string(run.frames) + " failed", status);
        ++run.frames;
        report_progress(run.progress, "samples", static_cast<double>(run.frames), run.expected_samples);
        return std::string();
    };
    auto on_failure = [&](HRESULT status) {
        return failure_with_status("reading video sample " + std::to_string(run.frames) + " failed", status);
    };
    report_progress(run.progress, "samples", 0, run.expected_samples);
    std::string message = read_to_end(run.reader.get(), MF_SOURCE_READER_FIRST_VIDEO_STREAM, on_read, on_failure);
    if (message.empty())
        report_progress(run.progress, "samples", static_cast<double>(run.frames), run.expected_samples, true);
    return message;
}

std::string success_line(const MuxRun& run, std::int64_t bytes, unsigned long long wall_ms) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "{\"ok\": true, \"error\": \"\", \"frames\": %lld, \"seconds\": %.6f, \"fps\": \"%u/%u\", "
                  "\"has_audio\": %s, \"bytes\": %lld, \"wall_ms\": %llu, \"version\": \"%s\"}",
                  run.frames, hns_to_seconds(run.end_time), static_cast<unsigned>(run.rate_numerator),
                  static_cast<unsigned>(run.rate_denominator), run.has_audio ? "true" : "false",
                  static_cast<long long>(bytes), wall_ms, program_version);
    return line;
}

// The run from its options to its line.
int mux(MuxRun& run, const ArgList& args, const CommonOptions& common) {
    run.video_path = option_value(args, option_row(mux_option_rows, L"--video"));
    run.audio_path = option_value(args, option_row(mux_option_rows, L"--audio"));
    run.out_path = option_value(args, option_row(mux_option_rows, L"--out"));
    run.faststart = option_number(args, option_row(mux_option_rows, L"--faststart")) != 0;
    run.progress = common.progress;
    run.progress.written = [&run](double) {
        return WrittenSoFar{hns_to_seconds(run.end_time), bytes_written(run.writer)};
    };
    if (run.video_path.empty() || run.out_path.empty()) return report_failure("mux needs --video and --out");

    const std::uint64_t start_tick = os::tick_count_ms();

    run.has_audio = !run.audio_path.empty();
    if (run.has_audio) {
        std::string message = load_wav(run.audio_path, run.audio);
        if (!message.empty()) return report_failure(message);
        if (run.audio.channels < 1 || frame_count(run.audio) == 0) run.has_audio = false;
    }

    // The MP4 would take the place of an input that --out also names.
    if (os::same_file(run.out_path, run.video_path) ||
        (!run.audio_path.empty() && os::same_file(run.out_path, run.audio_path)))
        return report_failure("--out must not be the --video or --audio file");

    if (std::string message = open_source(run); !message.empty()) return run.fail(message);
    if (std::string message = open_writer(run); !message.empty()) return run.fail(message);
    if (std::string message = copy_samples(run); !message.empty()) return run.fail(message);
    run.reader.reset();

    if (run.has_audio) {
        if (HRESULT status = run.feed_audio(end_target(run.end_time, run.audio.sample_rate)); FAILED(status))
            return run.fail(aac_encoding_failed(status));
    }
    if (run.frames == 0) return run.fail("the video-only file has no frames");

    std::string line;
    const std::string message = finish_mp4(
        run.writer,
        [&](const Mp4Finished& finished) {
            return success_line(run, finished.bytes, os::tick_count_ms() - start_tick);
        },
        line,
        [&](const char* phase) {
            const auto samples = static_cast<double>(run.frames);
            report_progress(run.progress, phase, samples, samples, true);
        });
    if (!message.empty()) return run.fail(message);
    write_result_line(line);
    return 0;
}

}  // namespace

int run_mux(const ArgList& args, CommonOptions& common) {
    MuxRun run;
    return guard_out_of_memory([&] { return mux(run, args, common); }, [&] { return run.fail(out_of_memory); });
}
