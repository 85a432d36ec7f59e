// Reads `frames` frames of `bytes` bytes from standard input through the reader
// thread and the ring, touching nothing else; prints the wall time in milliseconds.
// Usage: bench_ring_read <bytes> <frames>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "encode/frame_ring.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::int64_t bytes = std::atoll(argv[1]);
    const std::int64_t frames = std::atoll(argv[2]);
    const auto start = std::chrono::steady_clock::now();
    auto ring = make_frame_ring(bytes);
    FrameReader reader = start_frame_reader(ring, os::standard_input(), bytes, frames);
    if (!reader.thread) return 1;
    std::int64_t got = 0;
    for (int index; (index = acquire_filled_buffer(*ring)) >= 0; ++got) release_buffer(*ring, index);
    join_frame_reader(reader);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    std::printf("%.1f\n", took.count());
    return got == frames ? 0 : 1;
}
