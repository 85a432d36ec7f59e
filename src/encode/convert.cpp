#include "encode/convert.h"

#include <cstring>

#include "encode/convert_internal.h"

namespace convert_detail {
namespace {

// BT.709 (Kr 0.2126, Kg 0.7152, Kb 0.0722) in limited range, scaled by 256: luma
// K * 219/255 * 256 gives 47, 157, 16; chroma 0.5 * 224/255 * 256 gives 112 for the main
// weight and -26, -87 (U) and -102, -10 (V) for the others. U's green weight is taken
// as 86 so that its three weights sum to zero and every grey lands exactly on 128.
// `red` and `blue` are the places of R and B in a pixel; G is byte 1, A (byte 3) is
// never read.
template <int red, int blue>
void row_pair_reference(const std::uint8_t* row0, const std::uint8_t* row1, std::int32_t width, std::uint8_t* y0,
                        std::uint8_t* y1, std::uint8_t* uv) {
    for (std::int32_t x = 0; x < width; x += 2) {
        const std::uint8_t* p00 = row0 + 4 * x;
        const std::uint8_t* p01 = p00 + 4;
        const std::uint8_t* p10 = row1 + 4 * x;
        const std::uint8_t* p11 = p10 + 4;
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

}  // namespace

void rgba_row_pair_reference(const std::uint8_t* row0, const std::uint8_t* row1, std::int32_t width, std::uint8_t* y0,
                             std::uint8_t* y1, std::uint8_t* uv) {
    row_pair_reference<0, 2>(row0, row1, width, y0, y1, uv);
}

void bgra_row_pair_reference(const std::uint8_t* row0, const std::uint8_t* row1, std::int32_t width, std::uint8_t* y0,
                             std::uint8_t* y1, std::uint8_t* uv) {
    row_pair_reference<2, 0>(row0, row1, width, y0, y1, uv);
}

void interleave_reference(const std::uint8_t* u, const std::uint8_t* v, std::size_t count, std::uint8_t* uv) {
    for (std::size_t c = 0; c < count; ++c) {
        uv[2 * c] = u[c];
        uv[2 * c + 1] = v[c];
    }
}

void packed_to_nv12_with(PackedRowPair kernel, const std::uint8_t* src, std::int32_t width, std::int32_t height,
                         std::uint8_t* dst_y, std::uint8_t* dst_uv, std::int32_t stride) {
    const std::ptrdiff_t src_row = static_cast<std::ptrdiff_t>(width) * 4;
    for (std::int32_t i = 0; i < height / 2; ++i) {
        const std::uint8_t* row0 = src + 2 * i * src_row;
        std::uint8_t* y0 = dst_y + static_cast<std::ptrdiff_t>(2 * i) * stride;
        kernel(row0, row0 + src_row, width, y0, y0 + stride, dst_uv + static_cast<std::ptrdiff_t>(i) * stride);
    }
}

void i420_to_nv12_with(InterleaveRow kernel, const std::uint8_t* src, std::int32_t width, std::int32_t height,
                       std::uint8_t* dst) {
    const std::size_t luma = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::memcpy(dst, src, luma);
    // The destination rows are `width` apart and a chroma row holds width / 2 samples,
    // so one flat walk puts every pair in its row.
    kernel(src + luma, src + luma + luma / 4, luma / 4, dst + luma);
}

PackedRowPair fast_rgba_row_pair() {
    return rgba_kernels().front().run;
}

PackedRowPair fast_bgra_row_pair() {
    return bgra_kernels().front().run;
}

InterleaveRow fast_interleave() {
    return interleave_kernels().front().run;
}

const char* fast_kernel_name() {
    return rgba_kernels().front().name;
}

}  // namespace convert_detail

std::uint32_t nv12_bytes(std::int32_t width, std::int32_t height) {
    return static_cast<std::uint32_t>(width * height * 3 / 2);
}

void rgba_to_nv12(const std::uint8_t* src, std::int32_t width, std::int32_t height, std::uint8_t* dst_y,
                  std::uint8_t* dst_uv, std::int32_t stride) {
    static const convert_detail::PackedRowPair kernel = convert_detail::fast_rgba_row_pair();
    convert_detail::packed_to_nv12_with(kernel, src, width, height, dst_y, dst_uv, stride);
}

void bgra_to_nv12(const std::uint8_t* src, std::int32_t width, std::int32_t height, std::uint8_t* dst_y,
                  std::uint8_t* dst_uv, std::int32_t stride) {
    static const convert_detail::PackedRowPair kernel = convert_detail::fast_bgra_row_pair();
    convert_detail::packed_to_nv12_with(kernel, src, width, height, dst_y, dst_uv, stride);
}

void i420_to_nv12(const std::uint8_t* src, std::int32_t width, std::int32_t height, std::uint8_t* dst) {
    static const convert_detail::InterleaveRow kernel = convert_detail::fast_interleave();
    convert_detail::i420_to_nv12_with(kernel, src, width, height, dst);
}

void nv12_copy(const std::uint8_t* src, std::int32_t width, std::int32_t height, std::uint8_t* dst) {
    std::memcpy(dst, src, nv12_bytes(width, height));
}
