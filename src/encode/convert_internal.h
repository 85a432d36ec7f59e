// Row kernels behind the conversions: the plain reference of each and the kernel
// the program picks for this CPU. Tests and benchmarks compare them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace convert_detail {

// One pair of rows of `width` (even) packed pixels, in the kernel's layout, to two
// luma rows and one row of interleaved U, V pairs.
using PackedRowPair = void (*)(const std::uint8_t* row0, const std::uint8_t* row1, std::int32_t width, std::uint8_t* y0,
                               std::uint8_t* y1, std::uint8_t* uv);
// `count` U and V samples to `count` U, V pairs.
using InterleaveRow = void (*)(const std::uint8_t* u, const std::uint8_t* v, std::size_t count, std::uint8_t* uv);

// BT.709 (Kr 0.2126, Kg 0.7152, Kb 0.0722) in limited range, scaled by 256: luma
// K * 219/255 * 256 gives 47, 157, 16; chroma 0.5 * 224/255 * 256 gives 112 for the main
// weight and -26, -87 (U) and -102, -10 (V) for the others. U's green weight is taken
// as 86 so that its three weights sum to zero and every grey lands exactly on 128.
// A pixel is `bytes` long; `red` and `blue` are the places of R and B in it, G is
// byte 1, and any other byte (alpha) is never read.
template <int bytes, int red, int blue>
void row_pair_reference(const std::uint8_t* row0, const std::uint8_t* row1, std::int32_t width, std::uint8_t* y0,
                        std::uint8_t* y1, std::uint8_t* uv) {
    for (std::int32_t x = 0; x < width; x += 2) {
        const std::uint8_t* p00 = row0 + bytes * x;
        const std::uint8_t* p01 = p00 + bytes;
        const std::uint8_t* p10 = row1 + bytes * x;
        const std::uint8_t* p11 = p10 + bytes;
        auto luma = [](const std::uint8_t* p) {
            return static_cast<std::uint8_t>(((47 * p[red] + 157 * p[1] + 16 * p[blue] + 128) >> 8) + 16);
        };
        y0[x] = luma(p00);
        y0[x + 1] = luma(p01);
        y1[x] = luma(p10);
        y1[x + 1] = luma(p11);
        const std::int32_t r = (p00[red] + p01[red] + p10[red] + p11[red] + 2) >> 2;
        const std::int32_t g = (p00[1] + p01[1] + p10[1] + p11[1] + 2) >> 2;
        const std::int32_t b = (p00[blue] + p01[blue] + p10[blue] + p11[blue] + 2) >> 2;
        // >> on a negative int is an arithmetic shift (floor) in C++20.
        std::int32_t u = ((112 * b - 86 * g - 26 * r + 128) >> 8) + 128;
        std::int32_t v = ((112 * r - 102 * g - 10 * b + 128) >> 8) + 128;
        u = u < 0 ? 0 : (u > 255 ? 255 : u);
        v = v < 0 ? 0 : (v > 255 ? 255 : v);
        uv[x] = static_cast<std::uint8_t>(u);
        uv[x + 1] = static_cast<std::uint8_t>(v);
    }
}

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

// The interleave kernel the program uses: the first of its list.
InterleaveRow fast_interleave();
// The instruction set of the first RGBA kernel (BGRA has the same list).
const char* fast_kernel_name();

// The whole-picture conversions with the given kernels; `stride` is the row distance
// of both destination planes, `bytes_per_pixel` the kernel's pixel size.
void packed_to_nv12_with(PackedRowPair kernel, const std::uint8_t* src, std::int32_t width, std::int32_t height,
                         std::uint8_t* dst_y, std::uint8_t* dst_uv, std::int32_t stride,
                         std::int32_t bytes_per_pixel = 4);
void i420_to_nv12_with(InterleaveRow kernel, const std::uint8_t* src, std::int32_t width, std::int32_t height,
                       std::uint8_t* dst);

// A packed layout: its pixel size, its reference kernel and, where it has faster
// ones, the list of every kernel this CPU runs (null: the reference alone).
struct PackedLayout {
    std::int32_t bytes_per_pixel;
    PackedRowPair reference;
    std::vector<PackedKernel> (*kernels)();
};
// The first kernel of the layout's list, or its reference where it has none.
PackedRowPair fastest_kernel(const PackedLayout& layout);

inline constexpr PackedLayout rgba_layout{4, rgba_row_pair_reference, rgba_kernels};
inline constexpr PackedLayout bgra_layout{4, bgra_row_pair_reference, bgra_kernels};

// A packed layout's two conversions in the signature of every conversion: with the
// first kernel of its list (chosen once), and with its reference kernel.
template <const PackedLayout& layout>
void packed_frame_to_nv12(const std::uint8_t* frame, std::int32_t width, std::int32_t height, std::uint8_t* picture) {
    static const PackedRowPair kernel = fastest_kernel(layout);
    const std::size_t luma = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    packed_to_nv12_with(kernel, frame, width, height, picture, picture + luma, width, layout.bytes_per_pixel);
}

template <const PackedLayout& layout>
void packed_frame_reference(const std::uint8_t* frame, std::int32_t width, std::int32_t height, std::uint8_t* picture) {
    const std::size_t luma = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    packed_to_nv12_with(layout.reference, frame, width, height, picture, picture + luma, width, layout.bytes_per_pixel);
}

}  // namespace convert_detail
