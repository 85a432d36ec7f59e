#include "encode/encode.h"

#include <cstdio>
#include <string>

#include "base/com_ref.h"
#include "base/media_foundation.h"
#include "base/media_time.h"
#include "base/result.h"
#include "audio/aac_feed.h"
#include "audio/wav.h"
#include "encode/convert.h"
#include "encode/frame_ring.h"
#include "encode/writer_setup.h"
#include "encode/settings.h"
#include "platform/os.h"

namespace {

// Frame i's time: truncated from the absolute position, never accumulated.
std::int64_t frame_time(std::int64_t i, std::int32_t fps_num, std::int32_t fps_den) {
    return scale(i * fps_den, hns_per_second, fps_num);
}

struct StageClock {
    double frequency = 1;
    double ms(std::int64_t from, std::int64_t to) const { return static_cast<double>(to - from) * 1000.0 / frequency; }
};

int fail_after_writer(Mp4Writer& writer, const std::wstring& out_path, const std::string& message) {
    discard_output(writer, out_path);
    return report_failure(message);
}

std::string success_line(const EncodeSettings& settings, const PcmAudio& audio, const Mp4Writer& writer, double seconds,
                         std::int64_t bytes, double read_ms, double convert_ms, double write_ms, double finalize_ms,
                         std::uint64_t wall_ms) {
    char line[1024];
    std::snprintf(line, sizeof line,
                  "{\"ok\": true, \"error\": \"\", \"frames\": %lld, \"seconds\": %.6f, \"width\": %d, \"height\": %d, "
                  "\"fps\": \"%d/%d\", \"has_audio\": %s, \"audio_rate\": %d, \"audio_channels\": %d, \"bytes\": %lld, "
                  "\"bitrate\": %lld, \"encoder\": \"%s\", \"hardware_allowed\": %s, \"read_ms\": %.1f, "
                  "\"convert_ms\": %.1f, \"write_ms\": %.1f, \"finalize_ms\": %.1f, \"wall_ms\": %llu, "
                  "\"input\": \"%s\", \"version\": \"%s\"}",
                  static_cast<long long>(settings.frames), seconds, settings.width, settings.height, settings.fps_num,
                  settings.fps_den, settings.has_audio ? "true" : "false", settings.has_audio ? audio.sample_rate : 0,
                  settings.has_audio ? audio.channels : 0, static_cast<long long>(bytes),
                  static_cast<long long>(settings.bitrate), writer.encoder.c_str(),
                  writer.hardware_allowed ? "true" : "false", read_ms, convert_ms, write_ms, finalize_ms,
                  static_cast<unsigned long long>(wall_ms),
                  settings.input_format == FrameFormat::i420 ? "i420" : "rgba", program_version);
    return line;
}

}  // namespace

int run_encode(const ArgList& args) {
    EncodeSettings settings;
    PcmAudio audio;
    if (std::string message = read_encode_settings(args, settings, audio); !message.empty())
        return report_failure(message);

    const std::uint64_t wall_start = os::tick_count_ms();
    const PcmAudio* audio_in = settings.has_audio ? &audio : nullptr;

    Mp4Writer writer;
    if (std::string message = create_encode_writer(settings, audio_in, writer); !message.empty())
        return report_failure(message);

    const os::InputHandle input = os::standard_input();
    const std::int64_t input_bytes = frame_bytes(settings.input_format, settings.width, settings.height);
    const std::uint32_t picture_bytes = nv12_bytes(settings.width, settings.height);
    std::shared_ptr<FrameRing> ring = make_frame_ring(input_bytes);
    if (!ring) return fail_after_writer(writer, settings.out_path, "out of memory");
    FrameReader reader = start_frame_reader(ring, input, input_bytes, settings.frames);
    if (!reader.thread) return fail_after_writer(writer, settings.out_path, "the frame reader could not be started");

    StageClock clock{static_cast<double>(os::performance_frequency())};
    double read_ms = 0, convert_ms = 0, write_ms = 0;
    AudioFeed feed;
    std::string message;

    for (std::int64_t i = 0; i < settings.frames; ++i) {
        const std::int64_t t0 = os::performance_counter();
        const int index = acquire_filled_buffer(*ring);
        const std::int64_t t1 = os::performance_counter();
        read_ms += clock.ms(t0, t1);
        if (index < 0) {
            message = "the frame stream ended after " + std::to_string(i) + " of " + std::to_string(settings.frames) +
                      " frames";
            break;
        }

        ComRef<IMFMediaBuffer> buffer;
        BYTE* picture = nullptr;
        if (FAILED(MFCreateMemoryBuffer(picture_bytes, buffer.put())) ||
            FAILED(buffer->Lock(&picture, nullptr, nullptr)) || !picture) {
            // A buffer whose memory cannot be reached is as good as none.
            release_buffer(*ring, index);
            message = "out of memory";
            break;
        }
        const std::uint8_t* frame = ring->buffers[index].data();
        if (settings.input_format == FrameFormat::i420) {
            i420_to_nv12(frame, settings.width, settings.height, picture);
        } else {
            const std::size_t luma = static_cast<std::size_t>(settings.width) * settings.height;
            rgba_to_nv12(frame, settings.width, settings.height, picture, picture + luma, settings.width);
        }
        release_buffer(*ring, index);
        buffer->Unlock();
        buffer->SetCurrentLength(picture_bytes);
        const std::int64_t t2 = os::performance_counter();
        convert_ms += clock.ms(t1, t2);

        ComRef<IMFSample> sample;
        HRESULT status = MFCreateSample(sample.put());
        if (SUCCEEDED(status)) {
            sample->AddBuffer(buffer.get());
            const std::int64_t time = frame_time(i, settings.fps_num, settings.fps_den);
            sample->SetSampleTime(time);
            sample->SetSampleDuration(frame_time(i + 1, settings.fps_num, settings.fps_den) - time);
            if (settings.has_audio) {
                const std::int64_t target = lead_target(time, audio.sample_rate);
                if (HRESULT fed = feed_audio_until(writer, audio, feed, target); FAILED(fed)) {
                    message = "AAC encoding failed (" + hresult_text(fed) + ")";
                    break;
                }
            }
            status = writer.sink_writer->WriteSample(writer.video_stream, sample.get());
        }
        sample.reset();
        buffer.reset();
        const std::int64_t t3 = os::performance_counter();
        write_ms += clock.ms(t2, t3);
        if (FAILED(status)) {
            message = "H.264 encoding failed at frame " + std::to_string(i) + " (" + hresult_text(status) + ")";
            break;
        }
    }

    if (!message.empty()) {
        stop_frame_reader(reader);
        return fail_after_writer(writer, settings.out_path, message);
    }

    join_frame_reader(reader);
    const std::int64_t end_time = frame_time(settings.frames, settings.fps_num, settings.fps_den);
    if (settings.has_audio) {
        const std::int64_t target = end_target(end_time, audio.sample_rate);
        if (HRESULT fed = feed_audio_until(writer, audio, feed, target); FAILED(fed))
            return fail_after_writer(writer, settings.out_path, "AAC encoding failed (" + hresult_text(fed) + ")");
    }

    const std::int64_t t4 = os::performance_counter();
    const HRESULT finalized = writer.sink_writer->Finalize();
    const std::int64_t t5 = os::performance_counter();
    const double finalize_ms = clock.ms(t4, t5);
    if (FAILED(finalized))
        return fail_after_writer(writer, settings.out_path,
                                 "finalising the MP4 failed (" + hresult_text(finalized) + ")");
    writer.sink_writer.reset();

    std::int64_t bytes = 0;
    if (!os::file_size(settings.out_path, bytes)) bytes = 0;
    const double seconds = static_cast<double>(end_time) / 10000000.0;
    const std::uint64_t wall_ms = os::tick_count_ms() - wall_start;
    write_result_line(
        success_line(settings, audio, writer, seconds, bytes, read_ms, convert_ms, write_ms, finalize_ms, wall_ms));
    return 0;
}
