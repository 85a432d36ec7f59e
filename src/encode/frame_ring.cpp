#include "encode/frame_ring.h"

#include <new>
#include <string>
#include <utility>

namespace {

// The largest read asked of the platform at once.
constexpr std::int64_t max_read = 16 * 1024 * 1024;

// Fills `buffer` with one frame; false when the input ended, failed or was cancelled first.
bool fill_frame(os::InputHandle input, std::uint8_t* buffer, std::int64_t frame_bytes) {
    std::int64_t got = 0;
    while (got < frame_bytes) {
        const std::int64_t left = frame_bytes - got;
        const auto ask = static_cast<std::uint32_t>(left < max_read ? left : max_read);
        std::uint32_t count = 0;
        if (!os::read_input(input, buffer + got, ask, count) || count == 0) return false;
        got += count;
    }
    return true;
}

// A free buffer, now the reader's alone; -1 once a stop was requested.
int take_free_buffer(FrameRing& ring) {
    std::unique_lock<std::mutex> hold(ring.lock);
    ring.wake.wait(hold, [&] { return !ring.free_queue.empty() || ring.stop_requested; });
    if (ring.stop_requested) return -1;
    const int index = ring.free_queue.front();
    ring.free_queue.pop_front();
    return index;
}

void hand_over(FrameRing& ring, int index, const ChunkSlot& slot) {
    std::lock_guard<std::mutex> hold(ring.lock);
    ring.slots[index] = slot;
    ring.filled_queue.push_back(index);
    ring.wake.notify_all();
}

// The end of the stream; `unused` (a buffer the reader held, or -1) goes back free.
void end_stream(FrameRing& ring, int unused, std::string failure = {}) {
    std::lock_guard<std::mutex> hold(ring.lock);
    if (unused >= 0) ring.free_queue.push_back(unused);
    ring.failure = std::move(failure);
    ring.end_of_stream = true;
    ring.wake.notify_all();
}

// The reader thread's body: reads exactly `frames` frames, or fewer when the input
// ends or a stop is requested. It reports only through the ring.
void read_frames(FrameRing& ring, os::InputHandle input, std::int64_t frame_bytes, std::int64_t frames) {
    for (std::int64_t k = 0; k < frames; ++k) {
        const int index = take_free_buffer(ring);
        if (index < 0) return;
        // The buffer is filled without the lock; a partial frame is dropped.
        if (!fill_frame(input, ring.buffers[index].data(), frame_bytes)) return end_stream(ring, index);
        hand_over(ring, index, ChunkSlot{ChunkKind::video, 0, static_cast<std::uint32_t>(frame_bytes)});
    }
    end_stream(ring, -1);
}

// `time` - `zero`, held within the 64-bit range: a host time that far from the
// first one is meaningless either way, but must not overflow.
std::int64_t time_since(std::int64_t zero, std::int64_t time) {
    if (zero < 0 && time > INT64_MAX + zero) return INT64_MAX;
    if (zero > 0 && time < INT64_MIN + zero) return INT64_MIN;
    return time - zero;
}

// The framed reader's body. Each header is checked before its payload is read, so
// a chunk that breaks the rules costs nothing; a chunk cut short is dropped.
void read_chunks(FrameRing& ring, os::InputHandle input, const ChunkRules& rules, std::int64_t video_frames) {
    std::int64_t videos = 0, previous_video = 0, time_zero = 0;
    for (std::int64_t number = 1; videos < video_frames; ++number) {
        std::uint8_t bytes[chunk_header_bytes];
        if (!fill_frame(input, bytes, chunk_header_bytes)) return end_stream(ring, -1);
        const ChunkHeader header = decode_chunk_header(bytes);
        if (number == 1) time_zero = header.time;
        if (std::string problem = chunk_problem(header, number, rules, videos > 0, previous_video, time_zero);
            !problem.empty())
            return end_stream(ring, -1, std::move(problem));
        if (header.kind == ChunkKind::end) return end_stream(ring, -1);
        const int index = take_free_buffer(ring);
        if (index < 0) return;
        if (!fill_frame(input, ring.buffers[index].data(), header.size)) return end_stream(ring, index);
        if (header.kind != ChunkKind::audio) {
            ++videos;
            previous_video = header.time;
        }
        hand_over(ring, index, ChunkSlot{header.kind, time_since(time_zero, header.time), header.size});
    }
    end_stream(ring, -1);
}

// The thread's body: a queue that cannot grow ends the stream as a failure of the
// run, not as an exception that ends the process without its line.
void run_reader(FrameRing& ring, const std::function<void(FrameRing&)>& body) {
    try {
        body(ring);
    } catch (const std::bad_alloc&) {
        std::lock_guard<std::mutex> hold(ring.lock);
        ring.out_of_memory = true;
        ring.end_of_stream = true;
        ring.wake.notify_all();
    }
}

// Called by the process's stop request: the command waiting for a frame and the
// reader waiting for a free buffer both wake to the stop.
void stop_ring(void* context) {
    auto& ring = *static_cast<FrameRing*>(context);
    std::lock_guard<std::mutex> hold(ring.lock);
    ring.stop_requested = true;
    ring.wake.notify_all();
}

}  // namespace

std::shared_ptr<FrameRing> make_frame_ring(std::int64_t frame_bytes) {
    // Three 64 MiB buffers at 4096 x 4096 RGBA: running out of memory is a failure
    // of the run, not an exception that ends the process without its line.
    try {
        auto ring = std::make_shared<FrameRing>();
        for (auto& buffer : ring->buffers) buffer.assign(static_cast<std::size_t>(frame_bytes), 0);
        ring->free_queue = {0, 1, 2};
        return ring;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

FrameReader::FrameReader(FrameReader&& other) noexcept
    : thread(std::exchange(other.thread, nullptr)), start_status(other.start_status), ring(std::move(other.ring)) {}

FrameReader& FrameReader::operator=(FrameReader&& other) noexcept {
    if (this != &other) {
        if (thread) stop_frame_reader(*this);
        thread = std::exchange(other.thread, nullptr);
        start_status = other.start_status;
        ring = std::move(other.ring);
    }
    return *this;
}

FrameReader::~FrameReader() {
    if (thread) stop_frame_reader(*this);
}

namespace {

FrameReader start_reader(std::shared_ptr<FrameRing> ring, os::InputHandle input, std::function<void(FrameRing&)> body) {
    os::prepare_input(input);
    FrameReader reader;
    reader.ring = ring;
    // The thread holds its own reference: after a stop it may outlive the command.
    reader.thread = os::start_thread([ring, body = std::move(body)] { run_reader(*ring, body); }, &reader.start_status);
    if (reader.thread) os::set_stop_wake(stop_ring, ring.get());
    return reader;
}

}  // namespace

FrameReader start_frame_reader(std::shared_ptr<FrameRing> ring, os::InputHandle input, std::int64_t frame_bytes,
                               std::int64_t frames) {
    return start_reader(std::move(ring), input,
                        [input, frame_bytes, frames](FrameRing& r) { read_frames(r, input, frame_bytes, frames); });
}

FrameReader start_chunk_reader(std::shared_ptr<FrameRing> ring, os::InputHandle input, const ChunkRules& rules,
                               std::int64_t video_frames) {
    return start_reader(std::move(ring), input,
                        [input, rules, video_frames](FrameRing& r) { read_chunks(r, input, rules, video_frames); });
}

int acquire_filled_buffer(FrameRing& ring) {
    std::unique_lock<std::mutex> hold(ring.lock);
    ring.wake.wait(hold, [&] { return !ring.filled_queue.empty() || ring.end_of_stream || ring.stop_requested; });
    // Frames read before the end are all handed out before the end is reported.
    if (ring.stop_requested || ring.filled_queue.empty()) return -1;
    const int index = ring.filled_queue.front();
    ring.filled_queue.pop_front();
    return index;
}

void release_buffer(FrameRing& ring, int index) {
    std::lock_guard<std::mutex> hold(ring.lock);
    ring.free_queue.push_back(index);
    ring.wake.notify_all();
}

void join_frame_reader(FrameReader& reader) {
    if (reader.ring) os::clear_stop_wake(reader.ring.get());
    os::join_thread(reader.thread);
    reader.thread = nullptr;
}

void stop_frame_reader(FrameReader& reader) {
    if (reader.ring) {
        os::clear_stop_wake(reader.ring.get());
        std::lock_guard<std::mutex> hold(reader.ring->lock);
        reader.ring->stop_requested = true;
        reader.ring->wake.notify_all();
    }
    // Without the lock: a read the reader is blocked in fails and ends the fill.
    os::cancel_thread_read(reader.thread);
    os::detach_thread(reader.thread);
    reader.thread = nullptr;
}
