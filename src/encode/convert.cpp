/*
 * Converts whole frames to NV12 by walking their planes and rows and leaving the per-sample work
 * to a kernel passed as a function pointer. The two public I420 conversions differ only in that
 * kernel: the first of the run-time list, or the plain reference. Packed layouts arrive through
 * the internal header's templates, which call packed_to_nv12_with.
 */
#include "encode/convert.h"

#include <cstring>

#include "encode/convert_internal.h"

namespace convert_detail {

void rgba_row_pair_reference(const std::uint8_t* row0, const std::uint8_t* row1, std::int32_t width, std::uint8_t* y0,
                             std::uint8_t* y1, std::uint8_t* uv) {
    row_pair_reference<4, 0, 2>(row0, row1, width, y0, y1, uv);
}

void bgra_row_pair_reference(const std::uint8_t* row0, const std::uint8_t* row1, std::int32_t width, std::uint8_t* y0,
                             std::uint8_t* y1, std::uint8_t* uv) {
    row_pair_reference<4, 2, 0>(row0, row1, width, y0, y1, uv);
}

void interleave_reference(const std::uint8_t* u, const std::uint8_t* v, std::size_t count, std::uint8_t* uv) {
    for (std::size_t c = 0; c < count; ++c) {
        uv[2 * c] = u[c];
        uv[2 * c + 1] = v[c];
    }
}

void packed_to_nv12_with(PackedRowPair kernel, const std::uint8_t* src, std::int32_t width, std::int32_t height,
                         std::uint8_t* dst_y, std::uint8_t* dst_uv, std::int32_t stride, std::int32_t bytes_per_pixel) {
    const std::ptrdiff_t src_row = static_cast<std::ptrdiff_t>(width) * bytes_per_pixel;
    // Each pass takes two source rows and yields two luma rows but one chroma row, so luma
    // advances by 2 * stride and chroma by one stride.
    for (std::int32_t i = 0; i < height / 2; ++i) {
        const std::uint8_t* row0 = src + 2 * i * src_row;
        std::uint8_t* y0 = dst_y + static_cast<std::ptrdiff_t>(2 * i) * stride;
        kernel(row0, row0 + src_row, width, y0, y0 + stride, dst_uv + static_cast<std::ptrdiff_t>(i) * stride);
    }
}

void i420_to_nv12_with(InterleaveRow kernel, const std::uint8_t* src, std::int32_t width, std::int32_t height,
                       std::uint8_t* dst) {
    // For a 4x2 frame this is 8: U is read from byte 8, V from byte 10, and their two pairs fill
    // bytes 8 to 11 of `dst`.
    const std::size_t luma = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::memcpy(dst, src, luma);
    // The destination rows are `width` apart and a chroma row holds width / 2 samples,
    // so one flat walk puts every pair in its row.
    kernel(src + luma, src + luma + luma / 4, luma / 4, dst + luma);
}

PackedRowPair fastest_kernel(const PackedLayout& layout) {
    // front() needs a list that is not empty; the kernel lists meet this by ending with the
    // reference.
    return layout.kernels ? layout.kernels().front().run : layout.reference;
}

InterleaveRow fast_interleave() {
    return interleave_kernels().front().run;
}

const char* fast_kernel_name() {
    return rgba_kernels().front().name;
}

}  // namespace convert_detail

std::uint32_t nv12_bytes(std::int32_t width, std::int32_t height) {
    // 4x2 gives 12. The product is formed in 32-bit signed arithmetic before the cast, so width *
    // height * 3 must not exceed 2147483647.
    return static_cast<std::uint32_t>(width * height * 3 / 2);
}

void i420_to_nv12(const std::uint8_t* frame, std::int32_t width, std::int32_t height, std::uint8_t* picture) {
    // Chosen on the first call and reused, so later frames do not build the kernel list again.
    static const convert_detail::InterleaveRow kernel = convert_detail::fast_interleave();
    convert_detail::i420_to_nv12_with(kernel, frame, width, height, picture);
}

void i420_reference_to_nv12(const std::uint8_t* frame, std::int32_t width, std::int32_t height, std::uint8_t* picture) {
    convert_detail::i420_to_nv12_with(convert_detail::interleave_reference, frame, width, height, picture);
}

void nv12_copy(const std::uint8_t* frame, std::int32_t width, std::int32_t height, std::uint8_t* picture) {
    std::memcpy(picture, frame, nv12_bytes(width, height));
}
