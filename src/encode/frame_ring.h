// The reader thread of `encode` and the three-buffer ring it fills from stdin.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/os.h"

struct FrameRing {
    std::mutex lock;
    std::condition_variable wake;
    std::vector<std::uint8_t> buffers[3];
    std::deque<int> free_queue;
    std::deque<int> filled_queue;
    bool end_of_stream = false;
    bool stop_requested = false;
    bool out_of_memory = false;  // the reader could not go on (and ended the stream)
};

// Three zero-filled buffers of `frame_bytes` each and the free queue 0, 1, 2; null
// when the memory cannot be had.
std::shared_ptr<FrameRing> make_frame_ring(std::int64_t frame_bytes);

// The running reader; the ring is shared with it so that a detached reader never
// touches freed memory. It owns its thread: one that was neither joined nor stopped
// when the reader goes away is stopped then, so no path can leave it behind.
struct FrameReader {
    os::Thread* thread = nullptr;
    std::int32_t start_status = 0;  // why the thread could not be started
    std::shared_ptr<FrameRing> ring;

    FrameReader() = default;
    FrameReader(FrameReader&& other) noexcept;
    FrameReader& operator=(FrameReader&& other) noexcept;
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;
    ~FrameReader();
};

// Null thread in the result when the thread cannot be started. While the reader
// runs, a stop request of the process (os::set_stop_wake) stops the ring.
FrameReader start_frame_reader(std::shared_ptr<FrameRing> ring, os::InputHandle input, std::int64_t frame_bytes,
                               std::int64_t frames);
// A filled buffer's index (now held by the caller), or -1 at the end of the stream
// and once a stop was requested (a stop request of the process wakes the wait).
int acquire_filled_buffer(FrameRing& ring);
void release_buffer(FrameRing& ring, int index);
// Successful path: waits for the reader to end.
void join_frame_reader(FrameReader& reader);
// Failure path: stop flag, cancel the blocked read, let the thread go.
void stop_frame_reader(FrameReader& reader);
