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
#include "base/read_result.h"
#include "base/out_of_memory.h"
#include "base/result.h"
#include "mp4/faststart.h"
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
    UINT32 rate_numerator = 24, rate_denominator = 1;
    Mp4Writer writer;
    AudioFeed feed;
    long long frames = 0;
    LONGLONG end_time = 0;

    // The clean-up of every failure, in its one order: the reader released, the
    // writer's media sink shut down and the writer released without finalising, the
    // run's part file removed, then the line.
    int fail(const std::string& message) {
        video_type.reset();
        reader.reset();
        discard_output(writer);
        return report_failure(message);
    }

    HRESULT feed_audio(std::int64_t target) { return feed_audio_until(writer, audio, feed, target); }
    HRESULT feed_audio_ahead_of(LONGLONG timestamp) { return feed_audio(lead_target(timestamp, audio.sample_rate)); }
};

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
    return {};
}

// The writer with the copied video stream and the AAC stream. Empty on success.
std::string open_writer(MuxRun& run) {
    if (std::string message = choose_destination(run.out_path, run.writer.file); !message.empty()) return message;
    HRESULT status;
    {
        ComRef<IMFAttributes> attributes;
        status = MFCreateAttributes(attributes.put(), 2);
        if (FAILED(status) || !attributes)
            return failure_with_status("cannot create the MP4 file", FAILED(status) ? status : E_POINTER);
        attributes->SetGUID(MF_TRANSCODE_CONTAINERTYPE, MFTranscodeContainerType_MPEG4);
        // On failure its part file is already removed.
        status = create_sink_writer(run.writer, attributes.get());
    }
    if (FAILED(status)) return failure_with_status("cannot create the MP4 file", status);

    IMFSinkWriter* sink = run.writer.sink_writer.get();
    status = sink->AddStream(run.video_type.get(), &run.writer.video_stream);
    if (SUCCEEDED(status)) status = sink->SetInputMediaType(run.writer.video_stream, run.video_type.get(), nullptr);
    run.video_type.reset();
    if (FAILED(status)) return failure_with_status("H.264 passthrough refused", status);

    if (run.has_audio) {
        status = add_aac_stream(run.writer, run.audio.sample_rate, run.audio.channels).status;
        if (FAILED(status)) return failure_with_status("AAC stream refused", status);
    }

    status = sink->BeginWriting();
    if (FAILED(status)) return failure_with_status("BeginWriting failed", status);
    return {};
}

// Every video sample copied, each after its share of audio. Empty on success.
std::string copy_samples(MuxRun& run) {
    for (;;) {
        if (os::stop_requested()) return os::stop_message();
        DWORD flags = 0;
        LONGLONG timestamp = 0;
        ComRef<IMFSample> sample;
        HRESULT status = read_result(
            run.reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &flags, &timestamp, sample.put()),
            flags);
        if (FAILED(status))
            return failure_with_status("reading video sample " + std::to_string(run.frames) + " failed", status);
        if (sample) {
            LONGLONG duration = 0;
            sample->GetSampleDuration(&duration);
            run.end_time = saturating_add(timestamp, duration);
            if (run.has_audio) {
                status = run.feed_audio_ahead_of(timestamp);
                if (FAILED(status)) return aac_encoding_failed(status);
            }
            status = run.writer.sink_writer->WriteSample(run.writer.video_stream, sample.get());
            if (FAILED(status))
                return failure_with_status("writing video sample " + std::to_string(run.frames) + " failed", status);
            ++run.frames;
        }
        if (flags & MF_SOURCE_READERF_ENDOFSTREAM) return {};
    }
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
int mux(MuxRun& run, const ArgList& args) {
    run.video_path = option_text(args, L"--video", L"");
    run.audio_path = option_text(args, L"--audio", L"");
    run.out_path = option_text(args, L"--out", L"");
    run.faststart = option_int(args, L"--faststart", 0) != 0;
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

    const HRESULT finalized = run.writer.sink_writer->Finalize();
    // A failed Finalize leaves the file open: the clean-up shuts the writer's media sink down.
    if (FAILED(finalized)) return run.fail(failure_with_status("finalising the MP4 failed", finalized));
    run.writer.sink_writer.reset();
    // Fast start (mp4/faststart.h): the finished file rewritten with its index first.
    if (run.faststart)
        if (std::string message = put_index_first(run.writer.file); !message.empty()) return run.fail(message);

    std::int64_t bytes = 0;
    if (!part_file_size(run.writer.file, bytes)) bytes = 0;
    const std::string line = success_line(run, bytes, os::tick_count_ms() - start_tick);
    // A stop that came while finalising still leaves what was there before.
    if (os::stop_requested()) return run.fail(os::stop_message());
    if (HRESULT placed = put_in_place(run.writer.file); FAILED(placed))
        return run.fail(failure_with_status("finalising the MP4 failed", placed));
    write_result_line(line);
    return 0;
}

}  // namespace

int run_mux(const ArgList& args) {
    MuxRun run;
    return guard_out_of_memory([&] { return mux(run, args); }, [&] { return run.fail(out_of_memory); });
}
