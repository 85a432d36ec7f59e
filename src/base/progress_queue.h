// The queue between the run and standard error: progress lines are handed to a
// writer thread of their own, so that a host that reads its standard error slowly,
// or not at all, never holds a run. The writer uses ordinary blocking writes: the
// descriptor the host passed is never made non-blocking (the host and its terminal
// share it, and Windows' anonymous pipes have no usable non-blocking mode).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "platform/os.h"

// Lines the queue holds. A run has at most two lines a phase that must arrive (the
// first and the last) and at most four phases, so a full queue always holds a line
// from the middle of a phase that can give way.
inline constexpr std::size_t progress_queue_lines = 16;
inline constexpr std::size_t progress_line_bytes = 256;

struct QueuedLine {
    std::array<char, progress_line_bytes> text{};
    std::size_t length = 0;
    bool precious = false;  // the first or the last line of its phase
};

struct ProgressQueue {
    std::mutex lock;
    std::condition_variable changed;                     // a line queued, a line written, closing
    std::array<QueuedLine, progress_queue_lines> lines;  // [0, count), oldest first
    std::size_t count = 0;
    std::uint64_t written = 0;                          // lines the writer is done with (written, or failed)
    std::uint64_t dropped = 0;                          // lines given up so that the run never waits
    bool writing = false;                               // the writer is inside a write
    std::chrono::steady_clock::time_point write_began;  // of the write it is in
    bool closing = false;                               // the writer ends once the queue is empty
    std::function<void(std::string_view)> write_line;   // blocking; the line without its line feed
    os::Thread* thread = nullptr;
};

// Starts the writer thread of `queue` with `write_line`; false when no thread can be
// started (the queue then takes no lines).
bool start_progress_writer(ProgressQueue& queue, std::function<void(std::string_view)> write_line);

// Queues `line` (cut at progress_line_bytes) without waiting for the writer. When the
// queue is full the oldest line that is not precious gives way, so the newest line is
// kept. Only when every queued line is precious (more phases than the queue was made
// for) does a new line from the middle of a phase give way itself, and a new precious
// line take the oldest's place.
void queue_progress_line(ProgressQueue& queue, std::string_view line, bool precious);
// Makes the newest queued line precious, when one is still queued: it turned out to
// be the last of its phase.
void keep_newest_progress_line(ProgressQueue& queue);

// Waits while the writer empties the queue, as long as it keeps finishing lines:
// it gives up once a write has taken `patience` (counted from the write's start, so
// a writer blocked long before gives no wait at all: a reader that stopped reading)
// or no line was taken for as long. True when the queue is empty and the writer idle.
bool drain_progress_lines(ProgressQueue& queue, std::chrono::milliseconds patience);

// Tests only: the writer ends after its queue is empty and is joined, which waits
// for the write it is in.
void stop_progress_writer(ProgressQueue& queue);
