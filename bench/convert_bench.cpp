// The two NV12 conversions, fast and reference kernels, next to libyuv's ABGRToNV12
// (libyuv's ABGR is bytes R, G, B, A in memory) and I420ToNV12, single-threaded.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <random>
#include <vector>

#include "encode/convert.h"
#include "encode/convert_internal.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t size) {
    std::mt19937 random(1);
    Bytes out(size);
    for (auto& byte : out) byte = static_cast<std::uint8_t>(random());
    return out;
}

// The third argument is the number of source and destination pictures the runs
// rotate through: 1 keeps a 1080p frame in the last-level cache, 12 (about 140 MB at
// 1080p) makes every conversion read and write main memory, as in the program, where
// each frame arrives fresh from the pipe and goes to a new buffer.
struct Frame {
    int width, height;
    std::vector<Bytes> sources, destinations;
    std::size_t current = 0;
    Frame(benchmark::State& state, FrameFormat format)
        : width(static_cast<int>(state.range(0))), height(static_cast<int>(state.range(1))) {
        for (std::int64_t i = 0; i < state.range(2); ++i) {
            sources.push_back(random_bytes(static_cast<std::size_t>(frame_bytes(format, width, height))));
            destinations.emplace_back(nv12_bytes(width, height));
        }
    }
    const std::uint8_t* src() const { return sources[current].data(); }
    std::uint8_t* y() { return destinations[current].data(); }
    std::uint8_t* uv() { return y() + static_cast<std::size_t>(width) * height; }
    void advance() { current = (current + 1) % sources.size(); }
    void count(benchmark::State& state) const {
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                                static_cast<std::int64_t>(sources[0].size() + destinations[0].size()));
        state.SetLabel(std::to_string(width) + "x" + std::to_string(height) +
                       (sources.size() > 1 ? " memory" : " cached"));
    }
};

void rgba_fast(benchmark::State& state) {
    Frame f(state, FrameFormat::rgba);
    for (auto _ : state) {
        rgba_to_nv12(f.src(), f.width, f.height, f.y(), f.uv(), f.width);
        benchmark::ClobberMemory();
        f.advance();
    }
    f.count(state);
}

// One of the kernels this CPU can run (the reference among them), by its place in the list.
void rgba_kernel(benchmark::State& state, convert_detail::RgbaRowPair kernel) {
    Frame f(state, FrameFormat::rgba);
    for (auto _ : state) {
        convert_detail::rgba_to_nv12_with(kernel, f.src(), f.width, f.height, f.y(), f.uv(), f.width);
        benchmark::ClobberMemory();
        f.advance();
    }
    f.count(state);
}

void rgba_libyuv(benchmark::State& state) {
    Frame f(state, FrameFormat::rgba);
    for (auto _ : state) {
        libyuv::ABGRToNV12(f.src(), f.width * 4, f.y(), f.width, f.uv(), f.width, f.width, f.height);
        benchmark::ClobberMemory();
        f.advance();
    }
    f.count(state);
}

void i420_fast(benchmark::State& state) {
    Frame f(state, FrameFormat::i420);
    for (auto _ : state) {
        i420_to_nv12(f.src(), f.width, f.height, f.y());
        benchmark::ClobberMemory();
        f.advance();
    }
    f.count(state);
}

void i420_reference(benchmark::State& state) {
    Frame f(state, FrameFormat::i420);
    for (auto _ : state) {
        convert_detail::i420_to_nv12_with(convert_detail::interleave_reference, f.src(), f.width, f.height, f.y());
        benchmark::ClobberMemory();
        f.advance();
    }
    f.count(state);
}

void i420_libyuv(benchmark::State& state) {
    Frame f(state, FrameFormat::i420);
    const std::size_t luma = static_cast<std::size_t>(f.width) * f.height;
    const std::uint8_t* u = f.src() + luma;
    const std::uint8_t* v = u + luma / 4;
    for (auto _ : state) {
        libyuv::I420ToNV12(f.src(), f.width, u, f.width / 2, v, f.width / 2, f.y(), f.width, f.uv(), f.width, f.width,
                           f.height);
        benchmark::ClobberMemory();
        f.advance();
    }
    f.count(state);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Args({1920, 1080, 1})->Args({1920, 1080, 12})->Args({3840, 2160, 1})->Args({3840, 2160, 4});
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(rgba_fast)->Apply(sizes);
BENCHMARK(rgba_libyuv)->Apply(sizes);
BENCHMARK(i420_fast)->Apply(sizes);
BENCHMARK(i420_reference)->Apply(sizes);
BENCHMARK(i420_libyuv)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::AddCustomContext("rgba kernel", convert_detail::fast_kernel_name());
    for (const auto& kernel : convert_detail::rgba_kernels()) {
        benchmark::RegisterBenchmark((std::string("rgba_") + kernel.name).c_str(), rgba_kernel, kernel.run)
            ->Apply(sizes);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
