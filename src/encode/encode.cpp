#include "encode/encode.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "audio/aac_feed.h"
#include "audio/wav.h"
#include "base/buffer_lock.h"
#include "base/com_ref.h"
#include "base/media_foundation.h"
#include "base/media_time.h"
#include "base/out_of_memory.h"
#include "base/progress.h"
#include "base/result.h"
#include "encode/convert.h"
#include "encode/frame_ring.h"
#include "encode/input_format.h"
#include "encode/settings.h"
#include "encode/writer_setup.h"
#include "platform/os.h"

namespace {

// ERROR_TOO_MANY_OPEN_FILES: the process has no descriptor left.
constexpr std::int32_t too_many_open_files = static_cast<std::int32_t>(0x80070004u);

// Frame i's time: truncated from the absolute position, never accumulated.
std::int64_t video_frame_time(std::int64_t i, std::int32_t fps_num, std::int32_t fps_den) {
    return multiply_divide_truncated(i * fps_den, hns_per_second, fps_num);
}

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
    Mp4Writer writer;
    FrameReader reader;
    AudioFeed feed;
    ProgressReporter progress;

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

std::string success_line(const EncodeRun& run, double seconds, std::int64_t bytes, const StageTimes& times,
                         std::uint64_t wall_ms) {
    const EncodeSettings& settings = run.settings;
    char line[1024];
    std::snprintf(line, sizeof line,
                  "{\"ok\": true, \"error\": \"\", \"frames\": %lld, \"seconds\": %.6f, \"width\": %d, \"height\": %d, "
                  "\"fps\": \"%d/%d\", \"has_audio\": %s, \"audio_rate\": %d, \"audio_channels\": %d, \"bytes\": %lld, "
                  "\"bitrate\": %lld, \"encoder\": \"%s\", \"hardware_allowed\": %s, \"read_ms\": %.1f, "
                  "\"convert_ms\": %.1f, \"write_ms\": %.1f, \"finalize_ms\": %.1f, \"wall_ms\": %llu, "
                  "\"input\": \"%s\", \"version\": \"%s\"}",
                  static_cast<long long>(settings.frames), seconds, settings.width, settings.height, settings.fps_num,
                  settings.fps_den, settings.has_audio ? "true" : "false",
                  settings.has_audio ? run.audio.sample_rate : 0, settings.has_audio ? run.audio.channels : 0,
                  static_cast<long long>(bytes), static_cast<long long>(settings.bitrate), run.writer.encoder.c_str(),
                  run.writer.hardware_allowed ? "true" : "false", times.read_ms, times.convert_ms, times.write_ms,
                  times.finalize_ms, static_cast<unsigned long long>(wall_ms),
                  input_format(settings.input_format).json_name, program_version);
    return line;
}

// One frame from the ring into a new NV12 buffer; the ring buffer goes back to the
// reader as soon as it has been converted. Null when no buffer can be had.
ComRef<IMFMediaBuffer> convert_frame(EncodeRun& run, int index, std::uint32_t picture_bytes) {
    const EncodeSettings& settings = run.settings;
    FrameRing& ring = *run.reader.ring;
    ComRef<IMFMediaBuffer> buffer;
    if (FAILED(MFCreateMemoryBuffer(picture_bytes, buffer.put())) || !buffer) {
        release_buffer(ring, index);
        return {};
    }
    {
        BufferLock lock(buffer.get());
        // A buffer whose memory cannot be reached is as good as none.
        if (!lock.data()) {
            release_buffer(ring, index);
            return {};
        }
        input_format(settings.input_format)
            .to_nv12(ring.buffers[index].data(), settings.width, settings.height, lock.data());
        release_buffer(ring, index);
    }
    buffer->SetCurrentLength(picture_bytes);
    return buffer;
}

// Frame i's sample, with its share of audio written ahead of it. Empty on success.
std::string write_frame(EncodeRun& run, std::int64_t i, IMFMediaBuffer* buffer) {
    const EncodeSettings& settings = run.settings;
    ComRef<IMFSample> sample;
    HRESULT status = MFCreateSample(sample.put());
    if (SUCCEEDED(status)) {
        sample->AddBuffer(buffer);
        const std::int64_t time = video_frame_time(i, settings.fps_num, settings.fps_den);
        sample->SetSampleTime(time);
        sample->SetSampleDuration(video_frame_time(i + 1, settings.fps_num, settings.fps_den) - time);
        if (settings.has_audio) {
            if (HRESULT fed = run.feed_audio(lead_target(time, run.audio.sample_rate)); FAILED(fed))
                return aac_encoding_failed(fed);
        }
        status = run.writer.sink_writer->WriteSample(run.writer.video_stream, sample.get());
    }
    if (FAILED(status)) return failure_with_status("H.264 encoding failed at frame " + std::to_string(i), status);
    return {};
}

// The most frames the run reads: live capture reads to the end of the input, up to
// the bound when there is one.
std::int64_t frames_to_read(const EncodeSettings& settings) {
    return settings.until_eof && settings.frames == 0 ? INT64_MAX : settings.frames;
}

// The frame loop; empty when every frame was written, with `encoded` the frames written.
std::string encode_frames(EncodeRun& run, const StageClock& clock, StageTimes& times, std::int64_t& encoded) {
    const EncodeSettings& settings = run.settings;
    const std::uint32_t picture_bytes = nv12_bytes(settings.width, settings.height);
    const std::int64_t limit = frames_to_read(settings);
    const auto total = static_cast<double>(settings.frames);
    report_progress(run.progress, "frames", 0, total);
    for (std::int64_t i = 0; i < limit; ++i) {
        if (os::stop_requested()) return os::stop_message();
        const std::int64_t t0 = os::performance_counter();
        const int index = acquire_filled_buffer(*run.reader.ring);
        const std::int64_t t1 = os::performance_counter();
        times.read_ms += clock.ms(t0, t1);
        if (index < 0) {
            if (os::stop_requested()) return os::stop_message();
            // Set by the reader before it ended the stream, which this wait has seen.
            if (run.reader.ring->out_of_memory) return out_of_memory;
            if (settings.until_eof) {
                if (i == 0) return "the frame stream ended before its first frame";
                encoded = i;
                break;
            }
            return "the frame stream ended after " + std::to_string(i) + " of " + std::to_string(settings.frames) +
                   " frames";
        }

        ComRef<IMFMediaBuffer> buffer = convert_frame(run, index, picture_bytes);
        if (!buffer) return out_of_memory;
        const std::int64_t t2 = os::performance_counter();
        times.convert_ms += clock.ms(t1, t2);

        std::string message = write_frame(run, i, buffer.get());
        buffer.reset();
        times.write_ms += clock.ms(t2, os::performance_counter());
        if (!message.empty()) return message;
        encoded = i + 1;
        report_progress(run.progress, "frames", static_cast<double>(encoded), total);
    }
    report_progress(run.progress, "frames", static_cast<double>(encoded), total, true);
    return {};
}

// The run from its settings to its line.
int encode(EncodeRun& run, const ArgList& args) {
    const EncodeSettings& settings = run.settings;
    if (std::string message = read_encode_settings(args, run.settings, run.audio); !message.empty())
        return report_failure(message);
    run.progress = progress_from_options(args, "encode");

    const std::uint64_t wall_start = os::tick_count_ms();
    // On failure the set-up has already released its writer and removed its part file.
    if (std::string message = create_encode_writer(settings, settings.has_audio ? &run.audio : nullptr, run.writer);
        !message.empty())
        return run.fail(message);

    const os::InputHandle input = os::standard_input();
    const std::int64_t input_bytes = frame_bytes(settings.input_format, settings.width, settings.height);
    std::shared_ptr<FrameRing> ring = make_frame_ring(input_bytes);
    if (!ring) return run.fail(out_of_memory);
    run.reader = start_frame_reader(ring, input, input_bytes, frames_to_read(settings));
    // A thread that cannot be had is memory that cannot be had (out_of_memory.h); a
    // process out of descriptors says so with its code.
    if (!run.reader.thread)
        return run.fail(run.reader.start_status == too_many_open_files
                            ? failure_with_status("cannot start the frame reader", run.reader.start_status)
                            : std::string(out_of_memory));

    const StageClock clock{static_cast<double>(os::performance_frequency())};
    StageTimes times;
    std::int64_t encoded = 0;
    if (std::string message = encode_frames(run, clock, times, encoded); !message.empty()) return run.fail(message);
    // From here on the run's frames are the ones encoded (fewer under live capture).
    run.settings.frames = encoded;

    join_frame_reader(run.reader);
    const std::int64_t end_time = video_frame_time(settings.frames, settings.fps_num, settings.fps_den);
    if (settings.has_audio) {
        if (HRESULT fed = run.feed_audio(end_target(end_time, run.audio.sample_rate)); FAILED(fed))
            return run.fail(aac_encoding_failed(fed));
    }

    std::string line;
    const std::string message = finish_mp4(
        run.writer,
        [&](const Mp4Finished& finished) {
            times.finalize_ms = finished.finalize_ms;
            return success_line(run, hns_to_seconds(end_time), finished.bytes, times, os::tick_count_ms() - wall_start);
        },
        line,
        [&](const char* phase) {
            const auto frames = static_cast<double>(settings.frames);
            report_progress(run.progress, phase, frames, frames, true);
        });
    if (!message.empty()) return run.fail(message);
    write_result_line(line);
    return 0;
}

}  // namespace

int run_encode(const ArgList& args) {
    EncodeRun run;
    return guard_out_of_memory([&] { return encode(run, args); }, [&] { return run.fail(out_of_memory); });
}
