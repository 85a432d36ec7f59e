/*
 * Checks the conversions of RGBA, BGRA, I420 and NV12 frames to the NV12 picture that the encoder
 * takes. Known colours and block averages pin the arithmetic to fixed numbers. After that, each
 * kernel is compared byte for byte with a plain reference on seeded random frames, over many
 * widths, strides and source alignments. Different fill bytes reveal output that was not written,
 * and buffers ending at an inaccessible page reveal accesses past the end. The last part walks the
 * layout table, so that the conversions the program picks by format meet the same demands.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "encode/convert.h"
#include "encode/convert_internal.h"
#include "encode/input_format.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Rgb {
    std::uint8_t r, g, b;
};

struct Yuv {
    int y, u, v;
};

// The two four-byte layouts: where R and B sit in a pixel (G is byte 1, A byte 3),
// their kernels and their row in the layout table.
struct PackedFormat {
    // The tests reach a format in two ways: `kernels` and `reference` name the row-pair routines
    // directly, while `layout` leads through the table to the conversion the program uses.
    const char* name;
    int red, blue;
    std::vector<convert_detail::PackedKernel> (*kernels)();
    convert_detail::PackedRowPair reference;
    FrameFormat layout;

    // Goes through the layout table, so a row wired to the wrong conversion fails here even when
    // the kernels are right.
    void convert(const std::uint8_t* frame, std::int32_t width, std::int32_t height, std::uint8_t* picture) const {
        input_format(layout).to_nv12(frame, width, height, picture);
    }
};

// The order matters: the BGRA reference test takes entry 0 as RGBA and entry 1 as BGRA.
const PackedFormat packed_formats[] = {
    {"rgba", 0, 2, convert_detail::rgba_kernels, convert_detail::rgba_row_pair_reference, FrameFormat::rgba},
    {"bgra", 2, 0, convert_detail::bgra_kernels, convert_detail::bgra_row_pair_reference, FrameFormat::bgra},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// PackedFormat. It makes a failing parameter show as its name.
void PrintTo(const PackedFormat& format, std::ostream* out) {
    *out << format.name;
}

void put_pixel(std::uint8_t* pixel, const PackedFormat& format, Rgb c, std::uint8_t alpha) {
    pixel[format.red] = c.r;
    pixel[1] = c.g;
    pixel[format.blue] = c.b;
    pixel[3] = alpha;
}

// A 2x2 frame of one colour (alpha 255) through the public conversion.
Yuv convert_colour(const PackedFormat& format, Rgb c) {
    // Four pixels of 4 bytes go in; four Y, one U and one V come out.
    Bytes src(16);
    for (int i = 0; i < 4; ++i) put_pixel(src.data() + 4 * i, format, c, 255);
    Bytes dst(6, 0xAA);
    format.convert(src.data(), 2, 2, dst.data());
    // One colour must give one luma, whichever of the four positions the pixel has.
    for (int i = 1; i < 4; ++i) EXPECT_EQ(dst[i], dst[0]);
    return {dst[0], dst[4], dst[5]};
}

struct ColourCase {
    Rgb in;
    Yuv out;
};

class KnownColour : public ::testing::TestWithParam<ColourCase> {};

// Both byte orders must give the same result for the same colour, since put_pixel places the
// channels where each format wants them.
TEST_P(KnownColour, MatchesTheFixedPointMatrix) {
    for (const PackedFormat& format : packed_formats) {
        const Yuv got = convert_colour(format, GetParam().in);
        EXPECT_EQ(got.y, GetParam().out.y) << format.name;
        EXPECT_EQ(got.u, GetParam().out.u) << format.name;
        EXPECT_EQ(got.v, GetParam().out.v) << format.name;
    }
}

// White and black give Y 235 and 16, the limits of video range. For red, -6502 / 256 is -25.4, and
// the shift rounds it down to -26, so U is 128 - 26 = 102. A division that cuts toward zero would
// give 103.
INSTANTIATE_TEST_SUITE_P(
    Table, KnownColour,
    ::testing::Values(ColourCase{{255, 255, 255}, {235, 128, 128}},  // U 127 with green 87
                      ColourCase{{0, 0, 0}, {16, 128, 128}}, ColourCase{{128, 128, 128}, {126, 128, 128}},
                      ColourCase{{1, 1, 1}, {17, 128, 128}}, ColourCase{{254, 254, 254}, {234, 128, 128}},
                      ColourCase{{255, 0, 0}, {63, 102, 240}},  // U: -6502 >> 8 is -26
                      ColourCase{{0, 255, 0}, {172, 42, 26}}, ColourCase{{0, 0, 255}, {32, 240, 118}}));

// Runs over all 256 greys because a chroma sum that is slightly out of balance shows at some
// levels only; the note on white in the table above is such a case.
TEST(KnownColour, EveryGreyHasNeutralChroma) {
    for (const PackedFormat& format : packed_formats) {
        for (int g = 0; g < 256; ++g) {
            const Yuv got = convert_colour(format, {std::uint8_t(g), std::uint8_t(g), std::uint8_t(g)});
            EXPECT_EQ(got.u, 128) << format.name << " " << g;
            EXPECT_EQ(got.v, 128) << format.name << " " << g;
            EXPECT_GE(got.y, 16);
            EXPECT_LE(got.y, 235);
        }
    }
}

// The BGRA byte order written out, so that the layout does not rest on put_pixel.
TEST(KnownColour, BgraBytesAreBlueGreenRedAlpha) {
    struct Case {
        // In memory order. The expected values are those of red, green and blue in the KnownColour
        // table, so a swap of red and blue cannot pass.
        std::uint8_t pixel[4];
        Yuv out;
    };
    for (const Case& c : {Case{{0, 0, 255, 255}, {63, 102, 240}},  // red
                          Case{{0, 0, 255, 0}, {63, 102, 240}},    // red, alpha 0
                          Case{{0, 255, 0, 9}, {172, 42, 26}},     // green
                          Case{{255, 0, 0, 255}, {32, 240, 118}}}) {
        Bytes src;
        for (int i = 0; i < 4; ++i) src.insert(src.end(), c.pixel, c.pixel + 4);
        Bytes dst(6, 0xAA);
        input_format(FrameFormat::bgra).to_nv12(src.data(), 2, 2, dst.data());
        EXPECT_EQ(dst, (Bytes{std::uint8_t(c.out.y), std::uint8_t(c.out.y), std::uint8_t(c.out.y),
                              std::uint8_t(c.out.y), std::uint8_t(c.out.u), std::uint8_t(c.out.v)}))
            << int(c.pixel[0]) << " " << int(c.pixel[1]) << " " << int(c.pixel[2]) << " " << int(c.pixel[3]);
    }
}

// A single channel varies, so the average behind U and V can be followed by hand.
struct BlockCase {
    std::uint8_t red[4];  // P00, P01, P10, P11; green and blue 0
    int u, v;
};

class BlockAverage : public ::testing::TestWithParam<BlockCase> {};

// Chroma comes from the rounded block average, not from averaged per-pixel chroma.
TEST_P(BlockAverage, RoundsHalfUp) {
    const auto& c = GetParam();
    for (const PackedFormat& format : packed_formats) {
        Bytes src(16);
        // Pixels 0 and 1 are the upper row of the block, 2 and 3 the lower one.
        for (int i = 0; i < 4; ++i) put_pixel(src.data() + 4 * i, format, {c.red[i], 0, 0}, 255);
        Bytes dst(6, 0);
        format.convert(src.data(), 2, 2, dst.data());
        EXPECT_EQ(dst[4], c.u) << format.name;
        EXPECT_EQ(dst[5], c.v) << format.name;
    }
}

// The row {0, 0, 3, 3} decides the rounding: its average of 1.5 must become 2, which gives V 129,
// while an average of 1 gives 128 as in the row above it. A single 255 averages 63.75, rounded to
// 64, and gives the same chroma from the first corner as from the last.
INSTANTIATE_TEST_SUITE_P(Table, BlockAverage,
                         ::testing::Values(BlockCase{{0, 0, 0, 1}, 128, 128},    // average 0
                                           BlockCase{{0, 0, 1, 1}, 128, 128},    // average 1
                                           BlockCase{{0, 0, 3, 3}, 128, 129},    // 1.5 rounds up to 2
                                           BlockCase{{0, 0, 2, 3}, 128, 128},    // 1.25 rounds down to 1
                                           BlockCase{{255, 0, 0, 0}, 122, 156},  // one red, three black
                                           BlockCase{{0, 0, 0, 255}, 122, 156}));

// Four bytes per pixel for RGBA and BGRA, one and a half for I420 and NV12: 1920 x 1080 is 2073600
// pixels, so 8294400 and 3110400 bytes. nv12_bytes must agree with frame_bytes, though it is
// compared here as a 32-bit value.
TEST(FrameSizes, FollowTheLayouts) {
    struct Case {
        int width, height;
        std::int64_t rgba, i420;
        std::uint32_t nv12;
    };
    for (const Case& c : {Case{2, 2, 16, 6, 6}, Case{4, 2, 32, 12, 12}, Case{1920, 1080, 8294400, 3110400, 3110400},
                          Case{4096, 4096, 67108864, 25165824, 25165824}}) {
        EXPECT_EQ(frame_bytes(FrameFormat::rgba, c.width, c.height), c.rgba) << c.width;
        EXPECT_EQ(frame_bytes(FrameFormat::i420, c.width, c.height), c.i420) << c.width;
        EXPECT_EQ(frame_bytes(FrameFormat::bgra, c.width, c.height), c.rgba) << c.width;
        EXPECT_EQ(frame_bytes(FrameFormat::nv12, c.width, c.height), c.i420) << c.width;
        EXPECT_EQ(nv12_bytes(c.width, c.height), c.nv12) << c.width;
    }
}

// Random pixels, biased towards the extremes where rounding and clamping bite.
Bytes random_frame(std::mt19937& random, std::size_t size) {
    Bytes frame(size);
    for (auto& byte : frame) {
        // One byte in eight is forced to 0 and one in eight to 255; the rest are random. Each test
        // seeds its own generator, so a failing frame comes back on the next run.
        const unsigned pick = random() % 8;
        byte = pick == 0 ? 0 : pick == 1 ? 255 : static_cast<std::uint8_t>(random());
    }
    return frame;
}

// A copy of `bytes` that starts `offset` bytes past a 64-byte boundary, so that the
// kernels also meet sources their vector loads are not aligned to.
class PlacedBytes {
public:
    PlacedBytes(const Bytes& bytes, std::size_t offset) : storage_(bytes.size() + 64 + offset) {
        const auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
        // The outer remainder turns a skip of 64 into 0 when the storage is already aligned. An
        // address 16 past a boundary skips 48 bytes, and `offset` is added after that. The skip is
        // at most 63, which the 64 extra bytes of storage cover.
        data_ = storage_.data() + (64 - address % 64) % 64 + offset;
        std::memcpy(data_, bytes.data(), bytes.size());
    }
    const std::uint8_t* data() const { return data_; }

private:
    Bytes storage_;
    std::uint8_t* data_;
};

// A packed pixel has four bytes, so these offsets cover each way a pixel can lie across a
// four-byte word.
constexpr std::size_t source_offsets[] = {0, 1, 2, 3};

struct Picture {
    Bytes y, uv;
};

// The reference and the kernel under test write into buffers filled with different
// bytes, so a byte the kernel leaves unwritten differs from the reference's.
constexpr std::uint8_t reference_fill = 0x5A;
// Each bit is the opposite of the one in `reference_fill`, so no unwritten byte can match by
// chance.
constexpr std::uint8_t kernel_fill = 0xA5;

// Runs one row-pair kernel over a whole frame into two separate planes. The UV plane has half as
// many rows as the Y plane but the same stride, as each of its rows holds U and V interleaved for
// width / 2 blocks.
Picture convert_with(convert_detail::PackedRowPair kernel, const std::uint8_t* src, int width, int height, int stride,
                     std::uint8_t fill) {
    Picture out{Bytes(static_cast<std::size_t>(stride) * height, fill),
                Bytes(static_cast<std::size_t>(stride) * height / 2, fill)};
    convert_detail::packed_to_nv12_with(kernel, src, width, height, out.y.data(), out.uv.data(), stride);
    return out;
}

Picture reference_picture(const PackedFormat& format, const Bytes& src, int width, int height, int stride) {
    return convert_with(format.reference, src.data(), width, height, stride, reference_fill);
}

// The first `width` bytes of each of `rows` rows `stride` apart.
Bytes visible(const Bytes& plane, int width, int rows, int stride) {
    // Rows are cut to `width` before two pictures are compared, because their padding holds
    // different fill bytes and would never be equal.
    Bytes out;
    for (int row = 0; row < rows; ++row) {
        const auto begin = plane.begin() + static_cast<std::ptrdiff_t>(row) * stride;
        out.insert(out.end(), begin, begin + width);
    }
    return out;
}

// True when every byte between `width` and `stride` still holds `fill`.
bool padding_untouched(const Bytes& plane, int width, int rows, int stride, std::uint8_t fill) {
    for (int row = 0; row < rows; ++row) {
        for (int x = width; x < stride; ++x) {
            if (plane[static_cast<std::size_t>(row) * stride + x] != fill) return false;
        }
    }
    return true;
}

// `size` bytes that end exactly where an inaccessible page begins, so that a kernel
// reading or writing one byte too far crashes even without a sanitizer.
class GuardedBytes {
public:
    explicit GuardedBytes(std::size_t size) : size_(size) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        // Rounds the size up to whole pages and adds one page as the guard. With 4096-byte pages,
        // 24 bytes map 8192: the data starts at 4072 and ends at 4096, where the guard begins.
        // Only the end is guarded; the slack before the data stays accessible.
        mapped_ = (size + page - 1) / page * page + page;
        void* base = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(base, MAP_FAILED);
        base_ = static_cast<std::uint8_t*>(base);
        EXPECT_EQ(mprotect(base_ + mapped_ - page, page, PROT_NONE), 0);
        data_ = base_ + mapped_ - page - size;
    }
    // Unmaps the guard page together with the rest, so `mapped_` has to stay the full length.
    ~GuardedBytes() { munmap(base_, mapped_); }
    // A copy would unmap the same pages a second time.
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    std::uint8_t* data() { return data_; }
    Bytes copy() const { return Bytes(data_, data_ + size_); }

private:
    std::size_t size_, mapped_;
    std::uint8_t* base_;
    std::uint8_t* data_;
};

// RGBA and BGRA: every kernel of the format against the format's reference.
class PackedToNv12 : public ::testing::TestWithParam<PackedFormat> {};

TEST_P(PackedToNv12, AlphaIsNeverRead) {
    std::mt19937 random(7);
    // 70 pixels is not a multiple of 16, 32 or 64, so a vector kernel also has to deal with a
    // remainder, where alpha could be handled differently.
    const int width = 70, height = 6;
    Bytes a(width * height * 4), b;
    for (auto& byte : a) byte = static_cast<std::uint8_t>(random());
    b = a;
    // From here on the two frames differ in their alpha bytes alone, 0 against 255, so any
    // difference in the output comes from alpha.
    for (std::size_t i = 3; i < a.size(); i += 4) a[i] = 0, b[i] = 255;
    for (const auto& kernel : GetParam().kernels()) {
        const Picture out_a = convert_with(kernel.run, a.data(), width, height, width, kernel_fill);
        const Picture out_b = convert_with(kernel.run, b.data(), width, height, width, kernel_fill);
        EXPECT_EQ(out_a.y, out_b.y) << kernel.name;
        EXPECT_EQ(out_a.uv, out_b.uv) << kernel.name;
    }
    // The same check through the conversion the program uses.
    Bytes out_a(nv12_bytes(width, height)), out_b(nv12_bytes(width, height));
    GetParam().convert(a.data(), width, height, out_a.data());
    GetParam().convert(b.data(), width, height, out_b.data());
    EXPECT_EQ(out_a, out_b);
}

// Every kernel this CPU can run must give the reference's bytes for every width,
// including widths that are not a multiple of the vector width, from sources at any
// alignment, and must leave the bytes between `width` and `stride` alone.
TEST_P(PackedToNv12, EveryKernelMatchesReferenceByteForByte) {
    std::vector<int> widths;
    // Widths are even because a chroma sample covers two columns. Going up in steps of two meets
    // every possible remainder behind the vector part; the larger widths sit on and around common
    // sizes.
    for (int w = 2; w <= 140; w += 2) widths.push_back(w);
    for (int w : {254, 256, 258, 638, 1000, 1918, 1920, 1922}) widths.push_back(w);
    for (const auto& kernel : GetParam().kernels()) {
        // Seeded again for each kernel, so all of them convert the same frames.
        std::mt19937 random(42);
        for (int width : widths) {
            const int height = width > 300 ? 4 : 6;
            const Bytes src = random_frame(random, static_cast<std::size_t>(width) * height * 4);
            // The second stride leaves three bytes of padding per row, which shows whether a
            // kernel writes past the width and whether it steps by the stride.
            for (int stride : {width, width + 3}) {
                const Picture want = reference_picture(GetParam(), src, width, height, stride);
                const Bytes want_y = visible(want.y, width, height, stride);
                const Bytes want_uv = visible(want.uv, width, height / 2, stride);
                for (std::size_t offset : source_offsets) {
                    const PlacedBytes placed(src, offset);
                    const Picture got = convert_with(kernel.run, placed.data(), width, height, stride, kernel_fill);
                    const auto where = ::testing::Message() << kernel.name << " width " << width << " stride " << stride
                                                            << " source offset " << offset;
                    // Fatal checks: the first mismatch ends the test with its kernel, width,
                    // stride and offset, instead of thousands of failures that follow from it.
                    ASSERT_EQ(visible(got.y, width, height, stride), want_y) << where;
                    ASSERT_EQ(visible(got.uv, width, height / 2, stride), want_uv) << where;
                    ASSERT_TRUE(padding_untouched(got.y, width, height, stride, kernel_fill)) << where;
                    ASSERT_TRUE(padding_untouched(got.uv, width, height / 2, stride, kernel_fill)) << where;
                }
            }
        }
    }
}

TEST_P(PackedToNv12, PublicConversionUsesAnExactKernel) {
    std::mt19937 random(5);
    // 1282 is 1280 + 2, so the smallest possible remainder is left behind the wide vectors.
    const int width = 1282, height = 8;
    const Bytes src = random_frame(random, static_cast<std::size_t>(width) * height * 4);
    const Picture want = reference_picture(GetParam(), src, width, height, width);
    Bytes dst(nv12_bytes(width, height), kernel_fill);
    GetParam().convert(src.data(), width, height, dst.data());
    // The public conversion writes one packed picture, the Y rows followed directly by the UV
    // rows, so the two reference planes are joined before the comparison.
    Bytes expected = want.y;
    expected.insert(expected.end(), want.uv.begin(), want.uv.end());
    EXPECT_EQ(dst, expected);
}

TEST_P(PackedToNv12, StaysInsideBuffersThatEndAtAPage) {
    std::mt19937 random(3);
    for (const auto& kernel : GetParam().kernels()) {
        // Most of these lie two below, on or two above a multiple of 16, where a load or store of
        // a whole vector at the end of a row would reach too far.
        for (int width : {2, 14, 16, 18, 30, 32, 34, 64, 66, 98, 190}) {
            const int height = 4;
            const Bytes frame = random_frame(random, static_cast<std::size_t>(width) * height * 4);
            GuardedBytes src(frame.size()), y(static_cast<std::size_t>(width) * height), uv(width * height / 2);
            std::memcpy(src.data(), frame.data(), frame.size());
            std::memset(y.data(), kernel_fill, static_cast<std::size_t>(width) * height);
            std::memset(uv.data(), kernel_fill, static_cast<std::size_t>(width) * height / 2);
            // The stride equals the width, so the last row of each plane ends right at its guard
            // page. With padding, an overrun of a few bytes would stay inside the buffer.
            convert_detail::packed_to_nv12_with(kernel.run, src.data(), width, height, y.data(), uv.data(), width);
            const Picture want = reference_picture(GetParam(), frame, width, height, width);
            EXPECT_EQ(y.copy(), want.y) << kernel.name << " " << width;
            EXPECT_EQ(uv.copy(), want.uv) << kernel.name << " " << width;
        }
    }
}

// GoogleTest builds the test names from this string, so it has to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, PackedToNv12, ::testing::ValuesIn(packed_formats),
                         [](const auto& info) { return std::string(info.param.name); });

// BGRA's reference is RGBA's on the same pixels with bytes 0 and 2 swapped.
TEST(BgraToNv12, ReferenceIsTheRgbaReferenceOnSwappedBytes) {
    std::mt19937 random(13);
    for (int width : {2, 6, 34, 258}) {
        const int height = 4;
        const Bytes bgra = random_frame(random, static_cast<std::size_t>(width) * height * 4);
        Bytes rgba = bgra;
        // The BGRA kernels are checked against the BGRA reference alone, so this ties that
        // reference to the RGBA one. An error in its byte order would otherwise pass as long as
        // the kernels shared it.
        for (std::size_t i = 0; i < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
        const Picture want = reference_picture(packed_formats[0], rgba, width, height, width);
        const Picture got = reference_picture(packed_formats[1], bgra, width, height, width);
        EXPECT_EQ(got.y, want.y) << width;
        EXPECT_EQ(got.uv, want.uv) << width;
    }
}

TEST(I420ToNv12, NeutralPictureStaysNeutral) {
    const int width = 6, height = 4;
    Bytes src(frame_bytes(FrameFormat::i420, width, height), 128);
    // The Y plane is black at 16 while both chroma planes keep 128, so a chroma sample that lands
    // in the Y plane, or the reverse, shows.
    std::fill(src.begin(), src.begin() + width * height, 16);
    Bytes dst(nv12_bytes(width, height), kernel_fill);
    i420_to_nv12(src.data(), width, height, dst.data());
    for (int i = 0; i < width * height; ++i) EXPECT_EQ(dst[i], 16);
    for (std::size_t i = width * height; i < dst.size(); ++i) EXPECT_EQ(dst[i], 128);
}

TEST(I420ToNv12, ChromaRowsLandInTheirNv12Rows) {
    // Width 4: two U and two V samples per chroma row.
    const int width = 4, height = 4;
    Bytes src(frame_bytes(FrameFormat::i420, width, height));
    // Every byte holds its own index, so the expected picture can be read as a list of source
    // positions: Y is 0 to 15, U 16 to 19 and V 20 to 23.
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i);
    Bytes dst(nv12_bytes(width, height), kernel_fill);
    i420_to_nv12(src.data(), width, height, dst.data());
    const Bytes expected = {0,  1,  2,  3,  4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,  // Y
                            16, 20, 17, 21,                                            // UV row 0
                            18, 22, 19, 23};                                           // UV row 1
    EXPECT_EQ(dst, expected);
    // The second U row (samples 2 and 3) is at bytes 0 and 2 of the second UV row.
    EXPECT_EQ(dst[width * height + width + 0], src[width * height + 2]);
    // Byte 16 + 4 + 2 = 22 of the output is byte 16 + 3 = 19 of the source.
    EXPECT_EQ(dst[width * height + width + 2], src[width * height + 3]);
}

TEST(I420ToNv12, EveryInterleaveMatchesReference) {
    std::mt19937 random(9);
    for (const auto& kernel : convert_detail::interleave_kernels()) {
        const auto fast = kernel.run;
        // A chroma row has width / 2 samples, so these widths give an interleave every length from
        // 1 to 50.
        for (int width = 2; width <= 100; width += 2) {
            const int height = 6;
            const Bytes src = random_frame(random, frame_bytes(FrameFormat::i420, width, height));
            Bytes want(nv12_bytes(width, height), reference_fill);
            convert_detail::i420_to_nv12_with(convert_detail::interleave_reference, src.data(), width, height,
                                              want.data());
            for (std::size_t offset : source_offsets) {
                const PlacedBytes placed(src, offset);
                Bytes got(nv12_bytes(width, height), kernel_fill);
                convert_detail::i420_to_nv12_with(fast, placed.data(), width, height, got.data());
                ASSERT_EQ(got, want) << kernel.name << " width " << width << " source offset " << offset;
            }
            // The conversion the program calls has to agree too, whichever interleave it picks.
            Bytes public_out(nv12_bytes(width, height), kernel_fill);
            i420_to_nv12(src.data(), width, height, public_out.data());
            ASSERT_EQ(public_out, want) << width;
        }
    }
}

// An NV12 frame reaches the encoder unchanged, from a source at any alignment.
TEST(Nv12Copy, IsByteIdentical) {
    std::mt19937 random(11);
    struct Size {
        int width, height;
    };
    for (const Size size : {Size{2, 2}, Size{6, 4}, Size{66, 6}, Size{1922, 4}, Size{1920, 1080}}) {
        const Bytes frame = random_frame(random, nv12_bytes(size.width, size.height));
        for (std::size_t offset : source_offsets) {
            const PlacedBytes src(frame, offset);
            // The destination ends at the guard page, so a copy that rounds its length up to a
            // whole vector crashes.
            GuardedBytes dst(frame.size());
            std::memset(dst.data(), kernel_fill, frame.size());
            nv12_copy(src.data(), size.width, size.height, dst.data());
            ASSERT_EQ(dst.copy(), frame) << size.width << "x" << size.height << " source offset " << offset;
        }
    }
}

// ---- the layout table ----

class EveryLayout : public ::testing::TestWithParam<InputFormat> {};

}  // namespace

// Stands outside the unnamed namespace, which is closed and reopened around it, because GoogleTest
// looks for it in the namespace of InputFormat.
void PrintTo(const InputFormat& row, std::ostream* out) {
    *out << row.json_name;
}

namespace {

// Each row names itself, sits at its enumerator's index and is found by its option.
TEST_P(EveryLayout, RowIsFoundByItsNameAndItsEnumerator) {
    const InputFormat& row = GetParam();
    // Compares addresses, so the lookup must return the very row at the enumerator's index. This
    // is what breaks when the table and the enumeration fall out of order.
    EXPECT_EQ(&input_format(row.format), &input_formats()[static_cast<std::size_t>(row.format)]);
    EXPECT_EQ(input_format_named(row.option_value), row.format);
    // Narrows the option character by character, which is enough for plain ASCII names.
    EXPECT_EQ(std::string(row.json_name),
              std::string(row.option_value, row.option_value + std::wcslen(row.option_value)));
    // 6 x 4 is 24 pixels: four bytes each make 96, one and a half make 36. Multiplying before
    // dividing keeps the fraction from being cut.
    EXPECT_EQ(frame_bytes(row.format, 6, 4), 24 * row.bytes_per_pixel_num / row.bytes_per_pixel_den);
}

// The program's conversion and the reference give the same bytes, for sources at any
// alignment and destinations that end at a page, at widths around every vector size.
TEST_P(EveryLayout, ConversionMatchesItsReference) {
    const InputFormat& row = GetParam();
    std::mt19937 random(17);
    for (int width : {2, 14, 16, 18, 30, 32, 34, 66, 190}) {
        const int height = 4;
        const Bytes frame = random_frame(random, static_cast<std::size_t>(frame_bytes(row.format, width, height)));
        Bytes want(nv12_bytes(width, height), reference_fill);
        // The reference writes over its own fill and the conversion over another, so a byte that
        // both leave out still fails the comparison.
        row.reference_to_nv12(frame.data(), width, height, want.data());
        for (std::size_t offset : source_offsets) {
            const PlacedBytes src(frame, offset);
            GuardedBytes got(want.size());
            std::memset(got.data(), kernel_fill, want.size());
            row.to_nv12(src.data(), width, height, got.data());
            ASSERT_EQ(got.copy(), want) << row.json_name << " width " << width << " source offset " << offset;
        }
    }
}

// The parameters come from the table itself, so a layout added there is tested without a change
// here.
INSTANTIATE_TEST_SUITE_P(Table, EveryLayout, ::testing::ValuesIn(input_formats().begin(), input_formats().end()),
                         [](const auto& info) { return std::string(info.param.json_name); });

}  // namespace
