// The frame loop of framed input: each chunk as it comes, video at the host's own
// times, audio into the live AAC track.
#include <cstdint>
#include <string>

#include "base/out_of_memory.h"
#include "encode/convert.h"
#include "encode/encode_run.h"
#include "platform/os.h"

namespace {

// A frame converted and waiting for the next one, whose time ends it.
struct HeldFrame {
    ComRef<IMFMediaBuffer> buffer;
    std::int64_t time = 0;
    bool key = false;
};

// Writes the held frame, ending at `end`, as frame `encoded`.
std::string write_held(EncodeRun& run, HeldFrame& held, std::int64_t end, const StageClock& clock, StageTimes& times,
                       std::int64_t& encoded) {
    const std::int64_t t0 = os::performance_counter();
    std::string message = write_video_sample(run, encoded, held.buffer.get(), held.time, end - held.time, held.key);
    held.buffer.reset();
    times.write_ms += clock.ms(t0, os::performance_counter());
    if (!message.empty()) return message;
    ++encoded;
    report_progress(run.progress, "frames", static_cast<double>(encoded), 0);
    return {};
}

// An audio chunk into the live track; its ring buffer goes back at once.
std::string take_audio(EncodeRun& run, int index) {
    FrameRing& ring = *run.reader.ring;
    add_live_audio(run.live_audio, ring.buffers[index].data(), ring.slots[index].bytes, ring.slots[index].time);
    release_buffer(ring, index);
    if (HRESULT status = bound_live_audio(run.writer, run.live_audio); FAILED(status))
        return aac_encoding_failed(status);
    return {};
}

}  // namespace

std::string encode_chunks(EncodeRun& run, const StageClock& clock, StageTimes& times, std::int64_t& encoded,
                          std::int64_t& end_time) {
    const EncodeSettings& settings = run.settings;
    const std::uint32_t picture_bytes = nv12_bytes(settings.width, settings.height);
    FrameRing& ring = *run.reader.ring;
    HeldFrame held;
    report_progress(run.progress, "frames", 0, 0);
    for (;;) {
        if (os::stop_requested()) return os::stop_message();
        const std::int64_t t0 = os::performance_counter();
        const int index = acquire_filled_buffer(ring);
        const std::int64_t t1 = os::performance_counter();
        times.read_ms += clock.ms(t0, t1);
        if (index < 0) {
            if (std::string problem = ring_end_problem(run); !problem.empty()) return problem;
            break;
        }
        const ChunkSlot slot = ring.slots[index];
        if (slot.kind == ChunkKind::audio) {
            if (std::string message = take_audio(run, index); !message.empty()) return message;
            continue;
        }
        ComRef<IMFMediaBuffer> buffer = convert_frame(run, index, picture_bytes);
        if (!buffer) return out_of_memory;
        times.convert_ms += clock.ms(t1, os::performance_counter());
        if (held.buffer) {
            if (std::string message = write_held(run, held, slot.time, clock, times, encoded); !message.empty())
                return message;
        }
        held = HeldFrame{std::move(buffer), slot.time, slot.kind == ChunkKind::video_key};
    }
    if (!held.buffer) return "the frame stream ended before its first frame";
    // The last frame lasts one period of the nominal rate.
    end_time = held.time + video_frame_time(1, settings.fps_num, settings.fps_den);
    if (std::string message = write_held(run, held, end_time, clock, times, encoded); !message.empty()) return message;
    report_progress(run.progress, "frames", static_cast<double>(encoded), 0, true);
    return {};
}
