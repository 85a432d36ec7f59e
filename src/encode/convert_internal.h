// Row kernels behind the conversions: the plain reference of each and the kernel
// the program picks for this CPU. Tests and benchmarks compare them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace convert_detail {

// One pair of rows of `width` (even) four-byte pixels, RGBA or BGRA depending on the
// kernel, to two luma rows and one row of interleaved U, V pairs.
using PackedRowPair = void (*)(const std::uint8_t* row0, const std::uint8_t* row1, std::int32_t width, std::uint8_t* y0,
                               std::uint8_t* y1, std::uint8_t* uv);
// `count` U and V samples to `count` U, V pairs.
using InterleaveRow = void (*)(const std::uint8_t* u, const std::uint8_t* v, std::size_t count, std::uint8_t* uv);

void rgba_row_pair_reference(const std::uint8_t* row0, const std::uint8_t* row1, std::int32_t width, std::uint8_t* y0,
                             std::uint8_t* y1, std::uint8_t* uv);
void bgra_row_pair_reference(const std::uint8_t* row0, const std::uint8_t* row1, std::int32_t width, std::uint8_t* y0,
                             std::uint8_t* y1, std::uint8_t* uv);
void interleave_reference(const std::uint8_t* u, const std::uint8_t* v, std::size_t count, std::uint8_t* uv);

struct PackedKernel {
    const char* name;
    PackedRowPair run;
};
struct InterleaveKernel {
    const char* name;
    InterleaveRow run;
};
// Every kernel this CPU can run, the fastest first and the reference last.
std::vector<PackedKernel> rgba_kernels();
std::vector<PackedKernel> bgra_kernels();
std::vector<InterleaveKernel> interleave_kernels();

// The kernels the program uses: the first of each list.
PackedRowPair fast_rgba_row_pair();
PackedRowPair fast_bgra_row_pair();
InterleaveRow fast_interleave();
// The instruction set of the first RGBA kernel (BGRA has the same list).
const char* fast_kernel_name();

// The whole-picture conversions with the given kernels.
void packed_to_nv12_with(PackedRowPair kernel, const std::uint8_t* src, std::int32_t width, std::int32_t height,
                         std::uint8_t* dst_y, std::uint8_t* dst_uv, std::int32_t stride);
void i420_to_nv12_with(InterleaveRow kernel, const std::uint8_t* src, std::int32_t width, std::int32_t height,
                       std::uint8_t* dst);

}  // namespace convert_detail
