// The reader thread and its ring with real threads on real pipes.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "encode/frame_ring.h"
#include "support/files.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read_end >= 0) close(read_end);
        read_end = -1;
    }
    void close_write() {
        if (write_end >= 0) close(write_end);
        write_end = -1;
    }
    os::InputHandle input() const { return os::InputHandle{read_end}; }
};

void write_all(int fd, const Bytes& bytes, std::size_t chunk) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t n = std::min(chunk, bytes.size() - done);
        const ssize_t wrote = write(fd, bytes.data() + done, n);
        if (wrote <= 0) return;
        done += static_cast<std::size_t>(wrote);
    }
}

// Frame k holds the bytes k*7 + i, so both order and offset mistakes show.
Bytes frame_stream(std::int64_t frame_bytes, double frames) {
    Bytes out(static_cast<std::size_t>(frame_bytes * frames));
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>((i / frame_bytes) * 7 + i % frame_bytes);
    }
    return out;
}

Bytes expected_frame(std::int64_t frame_bytes, std::int64_t k) {
    Bytes all = frame_stream(frame_bytes, static_cast<double>(k + 1));
    return Bytes(all.end() - frame_bytes, all.end());
}

// Takes frames until the end, checking each against the stream; returns how many.
std::int64_t consume(FrameRing& ring, std::int64_t frame_bytes, std::chrono::milliseconds pause = {}) {
    std::int64_t k = 0;
    for (int index; (index = acquire_filled_buffer(ring)) >= 0; ++k) {
        EXPECT_LE(index, 2);
        EXPECT_EQ(ring.buffers[index], expected_frame(frame_bytes, k)) << "frame " << k;
        if (pause.count()) std::this_thread::sleep_for(pause);
        release_buffer(ring, index);
    }
    return k;
}

// Bounded wait for a detached reader to drop the ring: a hang guard, not a timing test.
bool released(const std::weak_ptr<FrameRing>& ring) {
    for (int i = 0; i < 10000 && !ring.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ring.expired();
}

Bytes read_rest(int fd) {
    Bytes out;
    std::uint8_t block[4096];
    for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;) out.insert(out.end(), block, block + n);
    return out;
}

struct FeedCase {
    const char* name;
    std::size_t write_chunk;  // bytes per write() of the host
    int consumer_pause_ms;    // a slow consumer makes the reader wait for free buffers
};

class ThreadedFrameDelivery : public ::testing::TestWithParam<FeedCase> {};

TEST_P(ThreadedFrameDelivery, EveryFrameWholeAndInOrder) {
    const std::int64_t frame_bytes = 301, frames = 9;
    Pipe pipe;
    const Bytes stream = frame_stream(frame_bytes, frames);
    std::thread host([&] {
        write_all(pipe.write_end, stream, GetParam().write_chunk);
        pipe.close_write();
    });
    auto ring = make_frame_ring(frame_bytes);
    FrameReader reader = start_frame_reader(ring, pipe.input(), frame_bytes, frames);
    ASSERT_NE(reader.thread, nullptr);
    EXPECT_EQ(consume(*ring, frame_bytes, std::chrono::milliseconds(GetParam().consumer_pause_ms)), frames);
    join_frame_reader(reader);
    host.join();
    EXPECT_TRUE(ring->end_of_stream);
    EXPECT_EQ(ring->free_queue.size(), 3u);
}

// No prefix: the suite's own name leads, where the TSan run's Threaded* finds it.
INSTANTIATE_TEST_SUITE_P(, ThreadedFrameDelivery,
                         ::testing::Values(FeedCase{"one_byte_writes", 1, 0}, FeedCase{"frame_writes", 301, 0},
                                           FeedCase{"odd_writes", 97, 0}, FeedCase{"all_at_once", 1 << 20, 0},
                                           FeedCase{"slow_consumer", 1 << 20, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ThreadedFrameReader, ShortInputDeliversTheWholeFramesThenEnds) {
    const std::int64_t frame_bytes = 1000;
    for (double sent : {0.0, 2.5, 1.0}) {
        Pipe pipe;
        write_all(pipe.write_end, frame_stream(frame_bytes, sent), 1 << 20);
        pipe.close_write();
        auto ring = make_frame_ring(frame_bytes);
        FrameReader reader = start_frame_reader(ring, pipe.input(), frame_bytes, 10);
        EXPECT_EQ(consume(*ring, frame_bytes), static_cast<std::int64_t>(sent)) << sent;
        EXPECT_EQ(acquire_filled_buffer(*ring), -1);  // the end stays reported
        join_frame_reader(reader);
        EXPECT_EQ(ring->free_queue.size(), 3u);  // the partial frame's buffer came back
    }
}

TEST(ThreadedFrameReader, SurplusInputStaysUnread) {
    const std::int64_t frame_bytes = 500, frames = 3;
    Pipe pipe;
    Bytes stream = frame_stream(frame_bytes, frames);
    const Bytes surplus = {'t', 'a', 'i', 'l', 0, 1, 2};
    stream.insert(stream.end(), surplus.begin(), surplus.end());
    write_all(pipe.write_end, stream, 1 << 20);
    pipe.close_write();
    auto ring = make_frame_ring(frame_bytes);
    FrameReader reader = start_frame_reader(ring, pipe.input(), frame_bytes, frames);
    EXPECT_EQ(consume(*ring, frame_bytes), frames);
    join_frame_reader(reader);
    EXPECT_EQ(read_rest(pipe.read_end), surplus);
}

TEST(ThreadedFrameReader, HostKeepingThePipeOpenDoesNotHoldTheJoin) {
    const std::int64_t frame_bytes = 64, frames = 3;
    Pipe pipe;
    write_all(pipe.write_end, frame_stream(frame_bytes, frames), 1 << 20);
    auto ring = make_frame_ring(frame_bytes);
    FrameReader reader = start_frame_reader(ring, pipe.input(), frame_bytes, frames);
    EXPECT_EQ(consume(*ring, frame_bytes), frames);
    join_frame_reader(reader);  // returns although the write end is still open
    EXPECT_EQ(reader.thread, nullptr);
}

TEST(ThreadedFrameReader, FramesLargerThanOneRead) {
    // Above the 16 MiB a single read asks for, from a regular file.
    const std::int64_t frame_bytes = (16 << 20) + 4099, frames = 2;
    TempDir dir;
    const std::string path = dir.file("frames.raw");
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    write_all(fd, frame_stream(frame_bytes, frames), 1 << 24);
    close(fd);
    fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto ring = make_frame_ring(frame_bytes);
    FrameReader reader = start_frame_reader(ring, os::InputHandle{fd}, frame_bytes, frames);
    EXPECT_EQ(consume(*ring, frame_bytes), frames);
    join_frame_reader(reader);
    close(fd);
}

TEST(ThreadedFrameReader, StopWhileWaitingForAFreeBuffer) {
    const std::int64_t frame_bytes = 128, frames = 6;
    Pipe pipe;
    write_all(pipe.write_end, frame_stream(frame_bytes, frames), 1 << 20);
    pipe.close_write();
    auto ring = make_frame_ring(frame_bytes);
    std::weak_ptr<FrameRing> watch = ring;
    FrameReader reader = start_frame_reader(ring, pipe.input(), frame_bytes, frames);
    // Wait until all three buffers are filled: the reader now waits for a free one.
    for (bool full = false; !full; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
        std::lock_guard<std::mutex> hold(ring->lock);
        full = ring->filled_queue.size() == 3;
    }
    stop_frame_reader(reader);
    EXPECT_EQ(reader.thread, nullptr);
    ring.reset();
    reader.ring.reset();
    ASSERT_TRUE(released(watch));
    // No read was made after the third frame.
    const Bytes stream = frame_stream(frame_bytes, frames);
    EXPECT_EQ(read_rest(pipe.read_end), Bytes(stream.begin() + 3 * frame_bytes, stream.end()));
}

// The host keeps the pipe open and sends nothing more: the stop must end a reader
// blocked in its read, and the ring must stay valid for the reader after the
// command's own references are gone.
TEST(ThreadedFrameReader, StopWhileBlockedInARead) {
    const std::int64_t frame_bytes = 4096;
    for (int delay_ms : {0, 30}) {
        for (bool part_frame : {false, true}) {
            Pipe pipe;
            if (part_frame) write_all(pipe.write_end, Bytes(100, 1), 100);
            auto ring = make_frame_ring(frame_bytes);
            std::weak_ptr<FrameRing> watch = ring;
            FrameReader reader = start_frame_reader(ring, pipe.input(), frame_bytes, 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            stop_frame_reader(reader);
            {
                std::lock_guard<std::mutex> hold(ring->lock);
                EXPECT_TRUE(ring->stop_requested);
            }
            ring.reset();
            reader.ring.reset();
            EXPECT_TRUE(released(watch)) << delay_ms << " " << part_frame;
        }
    }
}

TEST(ThreadedFrameRing, StartsZeroFilledWithAllBuffersFree) {
    auto ring = make_frame_ring(10);
    for (const auto& buffer : ring->buffers) EXPECT_EQ(buffer, Bytes(10, 0));
    EXPECT_EQ(ring->free_queue, (std::deque<int>{0, 1, 2}));
    EXPECT_TRUE(ring->filled_queue.empty());
    EXPECT_FALSE(ring->end_of_stream);
    EXPECT_FALSE(ring->stop_requested);
}

TEST(ThreadedFrameRing, MemoryThatCannotBeHadGivesNoRing) {
    // 3 x 512 GiB: refused by the kernel's overcommit check, so the allocation fails
    // instead of the process ending without its result line.
    if (read_file("/proc/sys/vm/overcommit_memory").rfind('1', 0) == 0)
        GTEST_SKIP() << "this kernel grants any allocation (vm.overcommit_memory = 1)";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers end the process on a failed operator new instead of throwing";
#endif
    EXPECT_EQ(make_frame_ring(std::int64_t{1} << 39), nullptr);
}

}  // namespace
