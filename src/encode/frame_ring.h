// The reader thread of `encode` and the three-buffer ring it fills from stdin.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "encode/framed_input.h"
#include "platform/os.h"

// What a filled buffer holds: a frame of raw input is always `video`.
struct ChunkSlot {
    ChunkKind kind = ChunkKind::video;
    std::int64_t time = 0;    // the chunk's own time (framed input)
    std::uint32_t bytes = 0;  // payload bytes in the buffer
};

struct FrameRing {
    std::mutex lock;
    std::condition_variable wake;
    std::vector<std::uint8_t> buffers[3];
    std::deque<int> free_queue;
    std::deque<int> filled_queue;
    bool end_of_stream = false;
    bool stop_requested = false;
    bool out_of_memory = false;  // the reader could not go on (and ended the stream)
    ChunkSlot slots[3];
    std::string failure;  // framed input that broke the rules: the message (and the stream ended)
};

// Three zero-filled buffers of `frame_bytes` (the largest payload) each and the free queue 0, 1, 2; null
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
// The reader of framed input: chunks until END0, the end of the input or the
// `video_frames`-th video chunk; a chunk that breaks `rules` ends the stream with
// `failure` set, before its payload is read.
FrameReader start_chunk_reader(std::shared_ptr<FrameRing> ring, os::InputHandle input, const ChunkRules& rules,
                               std::int64_t video_frames);
// A filled buffer's index (now held by the caller), or -1 at the end of the stream
// and once a stop was requested (a stop request of the process wakes the wait).
int acquire_filled_buffer(FrameRing& ring);
void release_buffer(FrameRing& ring, int index);
// Successful path: waits for the reader to end.
void join_frame_reader(FrameReader& reader);
// Failure path: stop flag, cancel the blocked read, let the thread go.
void stop_frame_reader(FrameReader& reader);
