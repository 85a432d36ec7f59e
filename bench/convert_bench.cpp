// The NV12 conversions, the public entry points and every kernel this CPU can run,
// next to libyuv single-threaded: ABGRToNV12 for RGBA (libyuv's ABGR is bytes R, G,
// B, A in memory), ARGBToNV12 for BGRA (libyuv's ARGB is bytes B, G, R, A),
// I420ToNV12 and NV12Copy. After the runs it prints each row's time over libyuv's
// for the same input and size.
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "encode/convert.h"
#include "encode/convert_internal.h"
#include "encode/input_format.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t size) {
    std::mt19937 random(1);
    Bytes out(size);
    for (auto& byte : out) byte = static_cast<std::uint8_t>(random());
    return out;
}

std::size_t packed_bytes(int width, int height) {
    return static_cast<std::size_t>(width) * height * 4;
}

std::size_t planar_bytes(int width, int height) {
    return nv12_bytes(width, height);  // I420 and NV12 have the same size
}

// The third argument is the number of source and destination pictures the runs
// rotate through: 1 keeps a 1080p frame in the last-level cache, 12 (about 140 MB at
// 1080p) makes every conversion read and write main memory, as in the program, where
// each frame arrives fresh from the pipe and goes to a new buffer.
struct Frame {
    int width, height;
    std::vector<Bytes> sources, destinations;
    std::size_t current = 0;
    Frame(benchmark::State& state, std::size_t (*source_bytes)(int, int))
        : width(static_cast<int>(state.range(0))), height(static_cast<int>(state.range(1))) {
        for (std::int64_t i = 0; i < state.range(2); ++i) {
            sources.push_back(random_bytes(source_bytes(width, height)));
            destinations.emplace_back(nv12_bytes(width, height));
        }
    }
    const std::uint8_t* src() const { return sources[current].data(); }
    std::uint8_t* y() { return destinations[current].data(); }
    std::uint8_t* uv() { return y() + luma(); }
    std::size_t luma() const { return static_cast<std::size_t>(width) * height; }
    void advance() { current = (current + 1) % sources.size(); }
    void count(benchmark::State& state) const {
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                                static_cast<std::int64_t>(sources[0].size() + destinations[0].size()));
        state.SetLabel(std::to_string(width) + "x" + std::to_string(height) +
                       (sources.size() > 1 ? " memory" : " cached"));
    }
};

// `convert(frame)` once per iteration over the rotating pictures.
template <typename Convert>
void run(benchmark::State& state, std::size_t (*source_bytes)(int, int), Convert convert) {
    Frame f(state, source_bytes);
    for (auto _ : state) {
        convert(f);
        benchmark::ClobberMemory();
        f.advance();
    }
    f.count(state);
}

// The program's conversion of a layout, from its row of the layout table.
void convert(FrameFormat format, Frame& f) {
    input_format(format).to_nv12(f.src(), f.width, f.height, f.y());
}

void rgba_fast(benchmark::State& state) {
    run(state, packed_bytes, [](Frame& f) { convert(FrameFormat::rgba, f); });
}

void rgba_libyuv(benchmark::State& state) {
    run(state, packed_bytes,
        [](Frame& f) { libyuv::ABGRToNV12(f.src(), f.width * 4, f.y(), f.width, f.uv(), f.width, f.width, f.height); });
}

void bgra_fast(benchmark::State& state) {
    run(state, packed_bytes, [](Frame& f) { convert(FrameFormat::bgra, f); });
}

void bgra_libyuv(benchmark::State& state) {
    run(state, packed_bytes,
        [](Frame& f) { libyuv::ARGBToNV12(f.src(), f.width * 4, f.y(), f.width, f.uv(), f.width, f.width, f.height); });
}

// One RGBA or BGRA row kernel through the whole-picture loop.
void packed_kernel(benchmark::State& state, convert_detail::PackedRowPair kernel) {
    run(state, packed_bytes, [kernel](Frame& f) {
        convert_detail::packed_to_nv12_with(kernel, f.src(), f.width, f.height, f.y(), f.uv(), f.width);
    });
}

void i420_fast(benchmark::State& state) {
    run(state, planar_bytes, [](Frame& f) { convert(FrameFormat::i420, f); });
}

void i420_kernel(benchmark::State& state, convert_detail::InterleaveRow kernel) {
    run(state, planar_bytes,
        [kernel](Frame& f) { convert_detail::i420_to_nv12_with(kernel, f.src(), f.width, f.height, f.y()); });
}

void i420_libyuv(benchmark::State& state) {
    run(state, planar_bytes, [](Frame& f) {
        const std::uint8_t* u = f.src() + f.luma();
        const std::uint8_t* v = u + f.luma() / 4;
        libyuv::I420ToNV12(f.src(), f.width, u, f.width / 2, v, f.width / 2, f.y(), f.width, f.uv(), f.width, f.width,
                           f.height);
    });
}

void nv12_fast(benchmark::State& state) {
    run(state, planar_bytes, [](Frame& f) { convert(FrameFormat::nv12, f); });
}

void nv12_libyuv(benchmark::State& state) {
    run(state, planar_bytes, [](Frame& f) {
        libyuv::NV12Copy(f.src(), f.width, f.src() + f.luma(), f.width, f.y(), f.width, f.uv(), f.width, f.width,
                         f.height);
    });
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Args({1920, 1080, 1})->Args({1920, 1080, 12})->Args({3840, 2160, 1})->Args({3840, 2160, 4});
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(rgba_fast)->Apply(sizes);
BENCHMARK(rgba_libyuv)->Apply(sizes);
BENCHMARK(bgra_fast)->Apply(sizes);
BENCHMARK(bgra_libyuv)->Apply(sizes);
BENCHMARK(i420_fast)->Apply(sizes);
BENCHMARK(i420_libyuv)->Apply(sizes);
BENCHMARK(nv12_fast)->Apply(sizes);
BENCHMARK(nv12_libyuv)->Apply(sizes);

// The numbers after the name of a run ("rgba_avx2/1920/1080/12"), to order the columns.
std::vector<long> size_arguments(const std::string& name) {
    std::vector<long> out;
    for (std::size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1)) {
        out.push_back(std::strtol(name.c_str() + at + 1, nullptr, 10));
    }
    return out;
}

// The console output as usual, then a table of time over libyuv's time: one line per
// row ("rgba_avx2"), one column per picture size, each divided by the "<input>_libyuv"
// run of the same size. Of repeated runs the fastest counts.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // In colour on a terminal, like the default reporter.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
            const std::string name = r.benchmark_name();
            columns_[size_arguments(name)] = r.report_label;
            double& best = seconds_[name.substr(0, name.find('/'))][r.report_label];
            const double each = r.real_accumulated_time / static_cast<double>(r.iterations);
            if (best == 0 || each < best) best = each;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\ntime / libyuv time (below 1: ours is faster)\n%-16s", "");
        for (const auto& [arguments, size] : columns_) std::printf(" %18s", size.c_str());
        std::printf("\n");
        for (const auto& [row, times] : seconds_) {
            const auto anchor = seconds_.find(row.substr(0, row.find('_')) + "_libyuv");
            if (anchor == seconds_.end() || row == anchor->first) continue;
            std::printf("%-16s", row.c_str());
            for (const auto& [arguments, size] : columns_) {
                const auto mine = times.find(size);
                const auto theirs = anchor->second.find(size);
                if (mine == times.end() || theirs == anchor->second.end()) {
                    std::printf(" %18s", "-");
                } else {
                    std::printf(" %18.2f", mine->second / theirs->second);
                }
            }
            std::printf("\n");
        }
    }

private:
    std::map<std::vector<long>, std::string> columns_;              // size arguments -> label
    std::map<std::string, std::map<std::string, double>> seconds_;  // row -> size -> seconds per run
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::AddCustomContext("rgba and bgra kernel", convert_detail::fast_kernel_name());
    for (const auto& kernel : convert_detail::rgba_kernels()) {
        benchmark::RegisterBenchmark((std::string("rgba_") + kernel.name).c_str(), packed_kernel, kernel.run)
            ->Apply(sizes);
    }
    for (const auto& kernel : convert_detail::bgra_kernels()) {
        benchmark::RegisterBenchmark((std::string("bgra_") + kernel.name).c_str(), packed_kernel, kernel.run)
            ->Apply(sizes);
    }
    for (const auto& kernel : convert_detail::interleave_kernels()) {
        benchmark::RegisterBenchmark((std::string("i420_") + kernel.name).c_str(), i420_kernel, kernel.run)
            ->Apply(sizes);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
