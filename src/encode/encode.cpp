#include "encode/encode.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/buffer_lock.h"
#include "base/media_time.h"
#include "base/out_of_memory.h"
#include "encode/convert.h"
#include "encode/encode_run.h"
#include "encode/input_format.h"
#include "encode/writer_setup.h"
#include "platform/os.h"

namespace {

// ERROR_TOO_MANY_OPEN_FILES: the process has no descriptor left.
constexpr std::int32_t too_many_open_files = static_cast<std::int32_t>(0x80070004u);

}  // namespace

std::int64_t video_frame_time(std::int64_t i, std::int32_t fps_num, std::int32_t fps_den) {
    return multiply_divide_truncated(i * fps_den, hns_per_second, fps_num);
}

namespace {

std::string success_line(const EncodeRun& run, double seconds, std::int64_t bytes, const StageTimes& times,
                         std::uint64_t wall_ms) {
    const EncodeSettings& settings = run.settings;
    char line[1024];
    std::snprintf(line, sizeof line,
                  "{\"ok\": true, \"error\": \"\", \"frames\": %lld, \"seconds\": %.6f, \"width\": %d, \"height\": %d, "
                  "\"fps\": \"%d/%d\", \"has_audio\": %s, \"audio_rate\": %d, \"audio_channels\": %d, \"bytes\": %lld, "
                  "\"bitrate\": %lld, \"encoder\": \"%s\", \"hardware_allowed\": %s, \"read_ms\": %.1f, "
                  "\"convert_ms\": %.1f, \"write_ms\": %.1f, \"finalize_ms\": %.1f, \"wall_ms\": %llu, "
                  "\"input\": \"%s\", \"codec\": \"%s\", \"version\": \"%s\"}",
                  static_cast<long long>(settings.frames), seconds, settings.width, settings.height, settings.fps_num,
                  settings.fps_den, settings.has_audio ? "true" : "false",
                  settings.has_audio ? run.audio.sample_rate : 0, settings.has_audio ? run.audio.channels : 0,
                  static_cast<long long>(bytes), static_cast<long long>(settings.bitrate), run.writer.encoder.c_str(),
                  run.writer.hardware_allowed ? "true" : "false", times.read_ms, times.convert_ms, times.write_ms,
                  times.finalize_ms, static_cast<unsigned long long>(wall_ms),
                  input_format(settings.input_format).json_name, settings.codec->name, program_version);
    return line;
}

}  // namespace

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

// Live modes end their audio with the video, so they feed it only up to the end of
// each frame; a fixed count feeds it half a second ahead, for the interleaving.
std::string write_video_sample(EncodeRun& run, std::int64_t i, IMFMediaBuffer* buffer, std::int64_t time,
                               std::int64_t duration, bool key) {
    const EncodeSettings& settings = run.settings;
    ComRef<IMFSample> sample;
    HRESULT status = MFCreateSample(sample.put());
    if (SUCCEEDED(status)) {
        sample->AddBuffer(buffer);
        sample->SetSampleTime(time);
        sample->SetSampleDuration(duration);
        HRESULT fed = S_OK;
        if (settings.framed_audio) {
            fed = write_live_audio(run.writer, run.live_audio, end_target(time + duration, settings.audio_rate));
        } else if (settings.has_audio) {
            fed = run.feed_audio(settings.until_eof ? end_target(time + duration, run.audio.sample_rate)
                                                    : lead_target(time, run.audio.sample_rate));
        }
        if (FAILED(fed)) return aac_encoding_failed(fed);
        if (key) request_key_frame(run.writer.sink_writer.get(), run.writer.video_stream);
        status = run.writer.sink_writer->WriteSample(run.writer.video_stream, sample.get());
        if (SUCCEEDED(status)) run.written_end = time + duration;
    }
    if (FAILED(status))
        return failure_with_status(std::string(settings.codec->label) + " encoding failed at frame " + std::to_string(i),
                                   status);
    return {};
}

std::string ring_end_problem(const EncodeRun& run) {
    if (os::stop_requested()) return os::stop_message();
    // Set by the reader before it ended the stream, which the wait has seen.
    if (run.reader.ring->out_of_memory) return out_of_memory;
    return run.reader.ring->failure;
}

namespace {

// Frame i at the nominal rate.
std::string write_frame(EncodeRun& run, std::int64_t i, IMFMediaBuffer* buffer) {
    const EncodeSettings& settings = run.settings;
    const std::int64_t time = video_frame_time(i, settings.fps_num, settings.fps_den);
    const std::int64_t duration = video_frame_time(i + 1, settings.fps_num, settings.fps_den) - time;
    return write_video_sample(run, i, buffer, time, duration, false);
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
            if (std::string problem = ring_end_problem(run); !problem.empty()) return problem;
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

// The reader of the run's input: raw frames, or chunks of framed input. Empty on
// success, else the message.
std::string start_input(EncodeRun& run) {
    const EncodeSettings& settings = run.settings;
    const os::InputHandle input = os::standard_input();
    const std::int64_t input_bytes = frame_bytes(settings.input_format, settings.width, settings.height);
    const ChunkRules rules{input_bytes, settings.audio_rate, settings.audio_channels};
    std::shared_ptr<FrameRing> ring = make_frame_ring(settings.framed ? largest_chunk_payload(rules) : input_bytes);
    if (!ring) return out_of_memory;
    run.reader = settings.framed ? start_chunk_reader(ring, input, rules, frames_to_read(settings))
                                 : start_frame_reader(ring, input, input_bytes, frames_to_read(settings));
    // A thread that cannot be had is memory that cannot be had (out_of_memory.h); a
    // process out of descriptors says so with its code.
    if (!run.reader.thread)
        return run.reader.start_status == too_many_open_files
                   ? failure_with_status("cannot start the frame reader", run.reader.start_status)
                   : std::string(out_of_memory);
    return {};
}

// The frames of the run, whichever the input; `end_time` the end of the last one.
std::string encode_input(EncodeRun& run, const StageClock& clock, StageTimes& times, std::int64_t& end_time) {
    const EncodeSettings& settings = run.settings;
    std::int64_t encoded = 0;
    std::string message = settings.framed ? encode_chunks(run, clock, times, encoded, end_time)
                                          : encode_frames(run, clock, times, encoded);
    if (!message.empty()) return message;
    // From here on the run's frames are the ones encoded (fewer under live capture).
    run.settings.frames = encoded;
    if (!settings.framed) end_time = video_frame_time(settings.frames, settings.fps_num, settings.fps_den);
    join_frame_reader(run.reader);
    // The audio ends with the video (a WAV that is shorter where it ends).
    HRESULT fed = S_OK;
    if (settings.framed_audio)
        fed = finish_live_audio(run.writer, run.live_audio, end_target(end_time, settings.audio_rate));
    else if (settings.has_audio)
        fed = run.feed_audio(end_target(end_time, run.audio.sample_rate));
    return FAILED(fed) ? aac_encoding_failed(fed) : std::string();
}

// The run from its settings to its line.
int encode(EncodeRun& run, const ArgList& args, const CommonOptions& common) {
    const EncodeSettings& settings = run.settings;
    if (std::string message = read_encode_settings(args, run.settings, run.audio); !message.empty())
        return report_failure(message);
    run.progress = common.progress;
    run.live_audio.sample_rate = settings.audio_rate;
    run.live_audio.channels = settings.audio_channels;
    run.progress.written = [&run](double) {
        return WrittenSoFar{hns_to_seconds(run.written_end), bytes_written(run.writer)};
    };

    const std::uint64_t wall_start = os::tick_count_ms();
    // On failure the set-up has already released its writer and removed its part file.
    if (std::string message = create_encode_writer(settings, settings.has_audio ? &run.audio : nullptr, run.writer);
        !message.empty())
        return run.fail(message);
    if (std::string message = start_input(run); !message.empty()) return run.fail(message);

    const StageClock clock{static_cast<double>(os::performance_frequency())};
    StageTimes times;
    std::int64_t end_time = 0;
    if (std::string message = encode_input(run, clock, times, end_time); !message.empty()) return run.fail(message);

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

int run_encode(const ArgList& args, CommonOptions& common) {
    EncodeRun run;
    return guard_out_of_memory([&] { return encode(run, args, common); }, [&] { return run.fail(out_of_memory); });
}
