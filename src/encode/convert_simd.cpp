// Faster row kernels for x86 (AVX2 or SSSE3 for RGBA and BGRA, SSE2 for the chroma
// interleave), chosen at run time. They produce exactly the bytes of the reference
// kernels; the arithmetic and its bounds are described at the AVX2 block kernel.
#include "encode/convert_internal.h"

#if defined(__x86_64__) || defined(__i386__) || ((defined(_M_X64) || defined(_M_IX86)) && !defined(_M_ARM64EC))
#define QM_X86_KERNELS 1
#include <immintrin.h>
#if defined(_MSC_VER)
#include <intrin.h>  // __cpuid, __cpuidex
#endif
#if defined(__GNUC__) || defined(__clang__)
// GCC and Clang (mingw and clang-cl too) compile an intrinsic only in a function
// built for its instruction set.
#define QM_TARGET(isa) __attribute__((target(isa)))
#define QM_TARGET_INLINE(isa) __attribute__((target(isa), always_inline)) inline
#else
// MSVC compiles every intrinsic in any function; the choice at run time keeps each
// kernel off CPUs without its instructions.
#define QM_TARGET(isa)
#define QM_TARGET_INLINE(isa) __forceinline
#endif
#endif

namespace convert_detail {

#ifdef QM_X86_KERNELS
namespace {

// Four signed byte weights as one 32-bit group for pmaddubsw, the first in the low byte.
constexpr int weight_bytes(int b0, int b1, int b2, int b3) {
    return static_cast<int>((static_cast<unsigned>(b0) & 0xFFu) | (static_cast<unsigned>(b1) & 0xFFu) << 8 |
                            (static_cast<unsigned>(b2) & 0xFFu) << 16 | (static_cast<unsigned>(b3) & 0xFFu) << 24);
}

// What tells the two pixel layouts apart: the weight of each byte of a pixel (and of
// a block of averages, which keeps the pixel's byte order), and the reference kernel
// for rows too short for a vector. BGRA is RGBA with bytes 0 and 2 swapped.
struct Layout {
    int luma, u, v;
    PackedRowPair reference;
};
constexpr Layout rgba{weight_bytes(47, 157, 16, 0), weight_bytes(-26, -86, 112, 0), weight_bytes(112, -102, -10, 0),
                      rgba_row_pair_reference};
constexpr Layout bgra{weight_bytes(16, 157, 47, 0), weight_bytes(112, -86, -26, 0), weight_bytes(-10, -102, 112, 0),
                      bgra_row_pair_reference};

// Groups of four bytes come out of the lane-wise packs in the order 0, 2, 4, 6, 1, 3,
// 5, 7; this puts them back.
QM_TARGET_INLINE("avx2") __m256i in_order_avx2(__m256i v) {
    return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// 32 luma bytes of one row (four loads of 8 pixels). pmaddubsw needs one signed
// operand and 157 does not fit a signed byte, so the pixels are made signed (p - 128)
// and the coefficients stay unsigned; the 128 * (47 + 157 + 16) removed that way is
// added back with the rounding and the +16 offset. Every partial sum fits a signed
// 16-bit lane (|sum| <= 28160), the final value an unsigned one (at most 60324).
template <const Layout& layout>
QM_TARGET_INLINE("avx2")
__m256i luma_row_avx2(const __m256i* px) {
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i weights = _mm256_set1_epi32(layout.luma);
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i bias = _mm256_set1_epi16(static_cast<short>(128 * 220 + 128 + (16 << 8)));
    __m256i sums[4];
    for (int k = 0; k < 4; ++k) {
        const __m256i pairs = _mm256_maddubs_epi16(weights, _mm256_xor_si256(px[k], flip));
        sums[k] = _mm256_madd_epi16(pairs, ones);
    }
    __m256i y01 = _mm256_packs_epi32(sums[0], sums[1]);
    __m256i y23 = _mm256_packs_epi32(sums[2], sums[3]);
    y01 = _mm256_srli_epi16(_mm256_add_epi16(y01, bias), 8);
    y23 = _mm256_srli_epi16(_mm256_add_epi16(y23, bias), 8);
    return in_order_avx2(_mm256_packus_epi16(y01, y23));
}

// 32 pixels of two rows: both luma rows and 16 U, V pairs.
//
// Chroma: a shuffle puts the same channel of the two pixels of a block next to each
// other (R0 R1 G0 G1 B0 B1 A0 A1), pmaddubsw by 1 adds them, the second row is added,
// and (sum + 2) >> 2 gives the rounded block averages. Packed back to bytes they look
// like pixels (R, G, B, A per block), so pmaddubsw with the signed chroma weights
// (all within -128..127) and a horizontal add give 112 B - 86 G - 26 R and
// 112 R - 102 G - 10 B, both within +-28560. Adding 128 + 128 * 256 before a logical
// shift equals the arithmetic shift followed by +128, and the sum stays in 4336..61584.
// U and V stay within 16..240, so the reference's clamp never applies. For BGRA
// the same holds with the weights of bytes 0 and 2 swapped.
template <const Layout& layout>
QM_TARGET_INLINE("avx2")
void block32_avx2(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0, std::uint8_t* y1,
                  std::uint8_t* uv) {
    const __m256i pair_channels = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2,
                                                   6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    const __m256i ones = _mm256_set1_epi8(1);
    const __m256i two = _mm256_set1_epi16(2);
    const __m256i u_weights = _mm256_set1_epi32(layout.u);
    const __m256i v_weights = _mm256_set1_epi32(layout.v);
    const __m256i chroma_bias = _mm256_set1_epi16(static_cast<short>(128 + (128 << 8)));
    // U0..U3 V0..V3 in each half of a lane to U0 V0 U1 V1 ...
    const __m256i interleave = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6,
                                                3, 7, 8, 12, 9, 13, 10, 14, 11, 15);

    __m256i a[4], b[4], averages[4];
    for (int k = 0; k < 4; ++k) {
        a[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + 32 * k));
        b[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + 32 * k));
        const __m256i top = _mm256_maddubs_epi16(_mm256_shuffle_epi8(a[k], pair_channels), ones);
        const __m256i bottom = _mm256_maddubs_epi16(_mm256_shuffle_epi8(b[k], pair_channels), ones);
        averages[k] = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(top, bottom), two), 2);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0), luma_row_avx2<layout>(a));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1), luma_row_avx2<layout>(b));

    __m256i chroma[2];
    for (int h = 0; h < 2; ++h) {
        const __m256i blocks = _mm256_packus_epi16(averages[2 * h], averages[2 * h + 1]);
        const __m256i u = _mm256_maddubs_epi16(blocks, u_weights);
        const __m256i v = _mm256_maddubs_epi16(blocks, v_weights);
        chroma[h] = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(u, v), chroma_bias), 8);
    }
    const __m256i pairs = _mm256_shuffle_epi8(_mm256_packus_epi16(chroma[0], chroma[1]), interleave);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv), in_order_avx2(pairs));
}

template <const Layout& layout>
QM_TARGET("avx2")
void row_pair_avx2(const std::uint8_t* row0, const std::uint8_t* row1, std::int32_t width, std::uint8_t* y0,
                   std::uint8_t* y1, std::uint8_t* uv) {
    if (width < 32) {
        layout.reference(row0, row1, width, y0, y1, uv);
        return;
    }
    std::int32_t x = 0;
    for (; x + 32 <= width; x += 32) block32_avx2<layout>(row0 + 4 * x, row1 + 4 * x, y0 + x, y1 + x, uv + x);
    // The tail: one more block ending at the row's end. It overlaps pixels already
    // done and writes the same bytes there again; width is even, so blocks stay aligned.
    if (x < width) {
        x = width - 32;
        block32_avx2<layout>(row0 + 4 * x, row1 + 4 * x, y0 + x, y1 + x, uv + x);
    }
    // Upper halves clear for the SSE code that runs next, whichever compiler built this
    // (GCC and Clang insert it themselves; MSVC, building the rest for SSE2, is not relied on).
    _mm256_zeroupper();
}

// The same kernel on 16-byte vectors: 16 pixels of two rows. The packs keep their
// inputs in order here, so no permutation is needed.
template <const Layout& layout>
QM_TARGET_INLINE("ssse3")
__m128i luma_row_ssse3(const __m128i* px) {
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i weights = _mm_set1_epi32(layout.luma);
    const __m128i ones = _mm_set1_epi16(1);
    const __m128i bias = _mm_set1_epi16(static_cast<short>(128 * 220 + 128 + (16 << 8)));
    __m128i sums[4];
    for (int k = 0; k < 4; ++k) {
        sums[k] = _mm_madd_epi16(_mm_maddubs_epi16(weights, _mm_xor_si128(px[k], flip)), ones);
    }
    const __m128i y01 = _mm_srli_epi16(_mm_add_epi16(_mm_packs_epi32(sums[0], sums[1]), bias), 8);
    const __m128i y23 = _mm_srli_epi16(_mm_add_epi16(_mm_packs_epi32(sums[2], sums[3]), bias), 8);
    return _mm_packus_epi16(y01, y23);
}

template <const Layout& layout>
QM_TARGET_INLINE("ssse3")
void block16_ssse3(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0, std::uint8_t* y1,
                   std::uint8_t* uv) {
    const __m128i pair_channels = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    const __m128i ones = _mm_set1_epi8(1);
    const __m128i two = _mm_set1_epi16(2);
    const __m128i u_weights = _mm_set1_epi32(layout.u);
    const __m128i v_weights = _mm_set1_epi32(layout.v);
    const __m128i chroma_bias = _mm_set1_epi16(static_cast<short>(128 + (128 << 8)));

    __m128i a[4], b[4], averages[4];
    for (int k = 0; k < 4; ++k) {
        a[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + 16 * k));
        b[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + 16 * k));
        const __m128i top = _mm_maddubs_epi16(_mm_shuffle_epi8(a[k], pair_channels), ones);
        const __m128i bottom = _mm_maddubs_epi16(_mm_shuffle_epi8(b[k], pair_channels), ones);
        averages[k] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(top, bottom), two), 2);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0), luma_row_ssse3<layout>(a));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1), luma_row_ssse3<layout>(b));

    __m128i chroma[2];
    for (int h = 0; h < 2; ++h) {
        const __m128i blocks = _mm_packus_epi16(averages[2 * h], averages[2 * h + 1]);
        const __m128i u = _mm_maddubs_epi16(blocks, u_weights);
        const __m128i v = _mm_maddubs_epi16(blocks, v_weights);
        chroma[h] = _mm_srli_epi16(_mm_add_epi16(_mm_hadd_epi16(u, v), chroma_bias), 8);
    }
    // U0..U3 V0..V3 U4..U7 V4..V7 to U0 V0 U1 V1 ...
    const __m128i interleave = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv),
                     _mm_shuffle_epi8(_mm_packus_epi16(chroma[0], chroma[1]), interleave));
}

template <const Layout& layout>
QM_TARGET("ssse3")
void row_pair_ssse3(const std::uint8_t* row0, const std::uint8_t* row1, std::int32_t width, std::uint8_t* y0,
                    std::uint8_t* y1, std::uint8_t* uv) {
    if (width < 16) {
        layout.reference(row0, row1, width, y0, y1, uv);
        return;
    }
    std::int32_t x = 0;
    for (; x + 16 <= width; x += 16) block16_ssse3<layout>(row0 + 4 * x, row1 + 4 * x, y0 + x, y1 + x, uv + x);
    if (x < width) {
        x = width - 16;  // overlapping tail, as in the AVX2 kernel
        block16_ssse3<layout>(row0 + 4 * x, row1 + 4 * x, y0 + x, y1 + x, uv + x);
    }
}

QM_TARGET("sse2")
void interleave_sse2(const std::uint8_t* u, const std::uint8_t* v, std::size_t count, std::uint8_t* uv) {
    std::size_t c = 0;
    for (; c + 16 <= count; c += 16) {
        const __m128i us = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + c));
        const __m128i vs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + c));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * c), _mm_unpacklo_epi8(us, vs));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * c + 16), _mm_unpackhi_epi8(us, vs));
    }
    interleave_reference(u + c, v + c, count - c, uv + 2 * c);
}

// CPUID leaf 1: SSE2 is EDX bit 26, SSSE3 ECX bit 9; leaf 7: AVX2 is EBX bit 5. AVX2
// also needs the system to save the YMM registers: OSXSAVE (leaf 1 ECX bit 27) and
// AVX (bit 28) set, and XCR0 with its SSE and AVX state bits (1 and 2).
struct CpuFeatures {
    bool sse2, ssse3, avx2;
};

#if defined(_MSC_VER)
QM_TARGET("xsave") CpuFeatures cpu_features() {
    int leaf0[4], leaf1[4], leaf7[4] = {0, 0, 0, 0};
    __cpuid(leaf0, 0);
    __cpuid(leaf1, 1);
    if (leaf0[0] >= 7) __cpuidex(leaf7, 7, 0);
    const bool ymm_saved = (leaf1[2] & (1 << 27)) != 0 && (leaf1[2] & (1 << 28)) != 0 && (_xgetbv(0) & 6) == 6;
    return {(leaf1[3] & (1 << 26)) != 0, (leaf1[2] & (1 << 9)) != 0, ymm_saved && (leaf7[1] & (1 << 5)) != 0};
}
#else
CpuFeatures cpu_features() {
    __builtin_cpu_init();  // also checks the system's YMM state before reporting AVX2
    return {__builtin_cpu_supports("sse2") != 0, __builtin_cpu_supports("ssse3") != 0,
            __builtin_cpu_supports("avx2") != 0};
}
#endif

template <const Layout& layout>
std::vector<PackedKernel> packed_kernels() {
    const CpuFeatures cpu = cpu_features();
    std::vector<PackedKernel> kernels;
    if (cpu.avx2) kernels.push_back({"avx2", row_pair_avx2<layout>});
    if (cpu.ssse3) kernels.push_back({"ssse3", row_pair_ssse3<layout>});
    kernels.push_back({"reference", layout.reference});
    return kernels;
}

}  // namespace

std::vector<PackedKernel> rgba_kernels() {
    return packed_kernels<rgba>();
}

std::vector<PackedKernel> bgra_kernels() {
    return packed_kernels<bgra>();
}

std::vector<InterleaveKernel> interleave_kernels() {
    std::vector<InterleaveKernel> kernels;
    if (cpu_features().sse2) kernels.push_back({"sse2", interleave_sse2});
    kernels.push_back({"reference", interleave_reference});
    return kernels;
}

#else

std::vector<PackedKernel> rgba_kernels() {
    return {{"reference", rgba_row_pair_reference}};
}

std::vector<PackedKernel> bgra_kernels() {
    return {{"reference", bgra_row_pair_reference}};
}

std::vector<InterleaveKernel> interleave_kernels() {
    return {{"reference", interleave_reference}};
}

#endif

}  // namespace convert_detail
