// Faster row kernels for x86 (AVX2 for RGBA, SSE2 for the chroma interleave), chosen
// at run time. They produce exactly the bytes of the reference kernels.
#include "encode/convert_internal.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QM_X86_KERNELS 1
#include <immintrin.h>
#endif

namespace convert_detail {

#ifdef QM_X86_KERNELS
namespace {

// 32 dwords (values 0..255 after the saturating packs, which clamp U and V exactly as
// the reference does) to 32 bytes in their order.
__attribute__((target("avx2"))) inline __m256i pack_bytes_avx2(const __m256i* v) {
    // packs and packus work within 128-bit lanes and leave the groups of four in the
    // order 0, 2, 4, 6, 1, 3, 5, 7.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i words01 = _mm256_packs_epi32(v[0], v[1]);
    const __m256i words23 = _mm256_packs_epi32(v[2], v[3]);
    return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words01, words23), order);
}

// 32 pixels of two rows. Each 32-bit pixel is read as two 16-bit words: masking the
// low bytes gives (R, B), shifting them down gives (G, A), so pmaddwd forms the luma
// sums without any shuffling, and the same words summed over the 2x2 block give the
// chroma inputs. All lanes stay below 65536 (luma at most 60324, block sums 1020).
__attribute__((target("avx2"))) inline void rgba_block32_avx2(const std::uint8_t* row0, const std::uint8_t* row1,
                                                              std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv) {
    const __m256i low_bytes = _mm256_set1_epi16(0x00FF);
    const __m256i luma_rb = _mm256_set1_epi32((16 << 16) | 47);    // words 47 (R), 16 (B)
    const __m256i luma_ga = _mm256_set1_epi32(157);                // words 157 (G), 0 (A)
    const __m256i luma_bias = _mm256_set1_epi32(128 + (16 << 8));  // rounding and the +16 offset
    // Per block the (R, B) and (G, A) averages are duplicated into both dwords of a
    // qword; the first dword becomes U, the second V.
    const __m256i chroma_rb =
        _mm256_setr_epi16(-26, 112, 112, -10, -26, 112, 112, -10, -26, 112, 112, -10, -26, 112, 112, -10);
    const __m256i chroma_ga = _mm256_setr_epi16(-86, 0, -102, 0, -86, 0, -102, 0, -86, 0, -102, 0, -86, 0, -102, 0);
    // Rounding and the +128 offset: adding 128 * 256 before the arithmetic shift is the
    // same as adding 128 after it.
    const __m256i chroma_bias = _mm256_set1_epi32(128 + (128 << 8));
    const __m256i two = _mm256_set1_epi16(2);

    __m256i luma0[4], luma1[4], chroma[4];
    for (int k = 0; k < 4; ++k) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + 32 * k));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + 32 * k));
        const __m256i a_rb = _mm256_and_si256(a, low_bytes);
        const __m256i a_ga = _mm256_srli_epi16(a, 8);
        const __m256i b_rb = _mm256_and_si256(b, low_bytes);
        const __m256i b_ga = _mm256_srli_epi16(b, 8);
        luma0[k] = _mm256_srli_epi32(
            _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(a_rb, luma_rb), _mm256_madd_epi16(a_ga, luma_ga)),
                             luma_bias),
            8);
        luma1[k] = _mm256_srli_epi32(
            _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(b_rb, luma_rb), _mm256_madd_epi16(b_ga, luma_ga)),
                             luma_bias),
            8);
        // Column sums, then the neighbour pixel's sums added into the block's first dword.
        __m256i rb = _mm256_add_epi16(a_rb, b_rb);
        __m256i ga = _mm256_add_epi16(a_ga, b_ga);
        rb = _mm256_add_epi16(rb, _mm256_srli_epi64(rb, 32));
        ga = _mm256_add_epi16(ga, _mm256_srli_epi64(ga, 32));
        rb = _mm256_srli_epi16(_mm256_add_epi16(rb, two), 2);
        ga = _mm256_srli_epi16(_mm256_add_epi16(ga, two), 2);
        rb = _mm256_shuffle_epi32(rb, _MM_SHUFFLE(2, 2, 0, 0));
        ga = _mm256_shuffle_epi32(ga, _MM_SHUFFLE(2, 2, 0, 0));
        chroma[k] = _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rb, chroma_rb), _mm256_madd_epi16(ga, chroma_ga)),
                             chroma_bias),
            8);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0), pack_bytes_avx2(luma0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1), pack_bytes_avx2(luma1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv), pack_bytes_avx2(chroma));
}

__attribute__((target("avx2"))) void rgba_row_pair_avx2(const std::uint8_t* row0, const std::uint8_t* row1,
                                                        std::int32_t width, std::uint8_t* y0, std::uint8_t* y1,
                                                        std::uint8_t* uv) {
    if (width < 32) {
        rgba_row_pair_reference(row0, row1, width, y0, y1, uv);
        return;
    }
    std::int32_t x = 0;
    for (; x + 32 <= width; x += 32) rgba_block32_avx2(row0 + 4 * x, row1 + 4 * x, y0 + x, y1 + x, uv + x);
    // The tail: one more block ending at the row's end. It overlaps pixels already
    // done and writes the same bytes there again; width is even, so blocks stay aligned.
    if (x < width) {
        x = width - 32;
        rgba_block32_avx2(row0 + 4 * x, row1 + 4 * x, y0 + x, y1 + x, uv + x);
    }
}

__attribute__((target("sse2"))) void interleave_sse2(const std::uint8_t* u, const std::uint8_t* v, std::size_t count,
                                                     std::uint8_t* uv) {
    std::size_t c = 0;
    for (; c + 16 <= count; c += 16) {
        const __m128i us = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + c));
        const __m128i vs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + c));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * c), _mm_unpacklo_epi8(us, vs));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * c + 16), _mm_unpackhi_epi8(us, vs));
    }
    interleave_reference(u + c, v + c, count - c, uv + 2 * c);
}

bool has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

bool has_sse2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse2");
}

}  // namespace

RgbaRowPair fast_rgba_row_pair() {
    return has_avx2() ? rgba_row_pair_avx2 : rgba_row_pair_reference;
}

InterleaveRow fast_interleave() {
    return has_sse2() ? interleave_sse2 : interleave_reference;
}

const char* fast_kernel_name() {
    return has_avx2() ? "avx2" : "reference";
}

#else

RgbaRowPair fast_rgba_row_pair() {
    return rgba_row_pair_reference;
}

InterleaveRow fast_interleave() {
    return interleave_reference;
}

const char* fast_kernel_name() {
    return "reference";
}

#endif

}  // namespace convert_detail
