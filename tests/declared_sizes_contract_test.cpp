// Work that follows the bytes a file holds, not the sizes it declares: a few
// kilobytes that declare hundreds of gigabytes of padding, or a thousand streams,
// open as quickly and in as little memory as the media they really carry. The files
// are sparse: the padding is never written.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "support/document.h"
#include "support/ffmpeg_tools.h"
#include "support/files.h"
#include "support/host.h"
#include "support/reader_fixtures.h"
#include "support/wav.h"

namespace {

// The EBML size at `at` rewritten as "unknown" (all value bits set) in its own
// length; false when no valid size starts there.
bool make_size_unknown(std::string& bytes, std::size_t at) {
    const auto first = static_cast<unsigned char>(bytes[at]);
    std::size_t length = 1;
    while (length <= 8 && !(first & (0x80u >> (length - 1)))) ++length;
    if (length > 8) return false;
    bytes[at] = static_cast<char>(0xFFu >> (length - 1));
    for (std::size_t i = 1; i < length; ++i) bytes[at + i] = '\xFF';
    return true;
}

constexpr unsigned long long mebibyte = 1024 * 1024;
// Far more than any run could read within the guard below.
constexpr std::uint64_t declared_padding = 256ull * 1024 * mebibyte;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// A `free` box header with a 64-bit size of `size` bytes.
std::string free_box_header(std::uint64_t size) {
    std::string header;
    put_u32(header, 1);
    header += "free";
    put_u32(header, static_cast<std::uint32_t>(size >> 32));
    put_u32(header, static_cast<std::uint32_t>(size));
    return header;
}

// Writes `head`, a padding box of `declared_padding` bytes whose body is a hole, then
// `tail` after it.
void write_padded(const std::string& path, const std::string& head, const std::string& tail) {
    {
        std::ofstream file(path, std::ios::binary);
        file << head << free_box_header(declared_padding);
    }
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(head.size() + declared_padding)), 0);
    std::ofstream(path, std::ios::binary | std::ios::in | std::ios::ate) << tail;
}

// The offset of the top-level box `type` in an MP4's bytes.
std::size_t top_level_box(const std::string& bytes, const char* type) {
    std::size_t at = 0;
    while (at + 8 <= bytes.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        const std::size_t size = (std::size_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        if (bytes.compare(at + 4, 4, type) == 0) return at;
        if (size < 8) break;
        at += size;
    }
    return std::string::npos;
}

// probe and mux of a padded 10-frame file both finish with all 10 frames; the
// generous timeout is a guard against a run that reads or searches the padding.
void expect_ten_frames_past_the_padding(const std::string& padded, const std::string& out) {
    HostOptions options;
    options.timeout_seconds = 60;
    HostRun probe = run_program({"probe", padded}, options);
    expect_one_quiet_line(probe);
    EXPECT_EQ(json_member(probe.out, "video", "frames"), "10") << probe.out;
    HostRun mux = run_program({"mux", "--video", padded, "--out", out}, options);
    expect_one_quiet_line(mux);
    EXPECT_EQ(json_member(mux.out, "", "frames"), "10") << mux.out;
}

class DeclaredPadding : public ::testing::TestWithParam<bool> {};

// The padding after the index, or between the media data and the index (which the
// demuxer then finds behind it).
TEST_P(DeclaredPadding, Mp4FreeBoxIsSkipped) {
    const bool before_index = GetParam();
    TempDir dir;
    const std::string clip = dir.file("clip.mp4");
    ASSERT_TRUE(run_ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 10 -c:v libx264 -pix_fmt yuv420p " +
                           shell_quote(clip)));
    const std::string bytes = read_file(clip);
    const std::size_t moov = top_level_box(bytes, "moov");
    ASSERT_NE(moov, std::string::npos);
    const std::string padded = dir.file("padded.mp4");
    if (before_index)
        write_padded(padded, bytes.substr(0, moov), bytes.substr(moov));
    else
        write_padded(padded, bytes, "");

    expect_ten_frames_past_the_padding(padded, dir.file("out.mp4"));
}

INSTANTIATE_TEST_SUITE_P(Places, DeclaredPadding, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("before_the_index") : std::string("after_the_index");
                         });

// ---- Matroska padding after the last cluster ----

// An element header: `id` and an 8-byte size of `size`.
std::string ebml_header(const std::string& id, std::uint64_t size) {
    std::string header = id;
    header.push_back(0x01);
    for (int shift = 48; shift >= 0; shift -= 8) header.push_back(static_cast<char>((size >> shift) & 0xFF));
    return header;
}

struct MatroskaCase {
    std::string name;
    std::string element_id;  // what follows the clusters, declaring `declared_padding` bytes
};

class MatroskaPadding : public ::testing::TestWithParam<MatroskaCase> {};

// The segment's size made unknown (as a live recording leaves it), so that what
// follows the clusters belongs to it.
TEST_P(MatroskaPadding, TrailingPaddingIsNotSearched) {
    TempDir dir;
    const std::string clip = dir.file("clip.mkv");
    ASSERT_TRUE(run_ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 10 -c:v libx264 -pix_fmt yuv420p " +
                           shell_quote(clip)));
    std::string bytes = read_file(clip);
    const std::size_t segment = bytes.find("\x18\x53\x80\x67");
    ASSERT_NE(segment, std::string::npos);
    ASSERT_TRUE(make_size_unknown(bytes, segment + 4));
    const std::string padded = dir.file("padded.mkv");
    {
        std::ofstream file(padded, std::ios::binary);
        file << bytes << ebml_header(GetParam().element_id, declared_padding);
    }
    ASSERT_EQ(truncate(padded.c_str(),
                       static_cast<off_t>(bytes.size() + 8 + GetParam().element_id.size() + declared_padding)),
              0);

    expect_ten_frames_past_the_padding(padded, dir.file("out.mp4"));
}

INSTANTIATE_TEST_SUITE_P(Elements, MatroskaPadding,
                         ::testing::Values(MatroskaCase{"void", "\xEC"},
                                           MatroskaCase{"cluster_of_nothing", "\x1F\x43\xB6\x75"}),
                         [](const ::testing::TestParamInfo<MatroskaCase>& info) { return info.param.name; });

// ---- Matroska Voids too long to measure in 32 bits ----

#ifndef QM_READ_FAULT
#define QM_READ_FAULT ""
#endif

struct LongVoid {
    const char* name;
    int cluster;          // the Void goes before this cluster (0: the first)
    std::uint64_t bytes;  // its body
    int size_bytes = 8;   // the length of its size field
};

// A Void header with a size field of `size_bytes` bytes.
std::string void_header(std::uint64_t size, int size_bytes) {
    std::string header = "\xEC";
    for (int i = size_bytes - 1; i >= 0; --i) header.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    header[1] = static_cast<char>(header[1] | (0x80 >> (size_bytes - 1)));
    return header;
}

void PrintTo(const LongVoid& c, std::ostream* out) {
    *out << c.name;
}

class MatroskaLongVoid : public ::testing::TestWithParam<LongVoid> {};

// A Void of 2 GiB or more before or between the clusters is seeked over, as a shorter
// one is: the run reads a few blocks of the file, not its gigabytes (the reads are
// counted by the preloaded library that can also fail them).
TEST_P(MatroskaLongVoid, IsSeekedOver) {
    const LongVoid& c = GetParam();
    TempDir dir;
    const std::string clip = dir.file("clip.mkv");
    // Clusters of 100 ms, the index ahead of them, so that nothing after the Void is
    // found by its position.
    ASSERT_TRUE(
        run_ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 10 -c:v libx264 -pix_fmt yuv420p "
                   "-cluster_time_limit 100 -reserve_index_space 4096 " +
                   shell_quote(clip)));
    std::string bytes = read_file(clip);
    const std::size_t segment = bytes.find("\x18\x53\x80\x67");
    ASSERT_NE(segment, std::string::npos);
    // The segment's size made unknown, so that the Void belongs to it.
    ASSERT_TRUE(make_size_unknown(bytes, segment + 4));
    std::size_t at = segment;
    for (int i = 0; i <= c.cluster; ++i) {
        at = bytes.find("\x1F\x43\xB6\x75", at + 1);
        ASSERT_NE(at, std::string::npos) << "no cluster " << i;
    }
    const std::string path = dir.file("void.mkv");
    {
        std::ofstream file(path, std::ios::binary);
        file << bytes.substr(0, at) << void_header(c.bytes, c.size_bytes);
    }
    // The Void's body as a hole, then the rest.
    {
        std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(static_cast<std::streamoff>(at + 1 + c.size_bytes + c.bytes));
        file << bytes.substr(at);
    }
    ASSERT_EQ(file_bytes(path), static_cast<long long>(bytes.size() + 1 + c.size_bytes + c.bytes));

    const std::string reads = dir.file("reads");
    HostOptions options;
    options.timeout_seconds = 60;
    options.environment =
        preloading(QM_READ_FAULT, {"QM_READ_FAULT_FILE=" + path, "QM_READ_FAULT_AT=0", "QM_READ_FAULT_COUNT=" + reads});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"probe", path},
          std::vector<std::string>{"mux", "--video", path, "--out", dir.file("out.mp4")}}) {
        SCOPED_TRACE(args[0]);
        HostRun run = run_program(args, options);
        expect_one_quiet_line(run);
        EXPECT_EQ(json_member(run.out, args[0] == "probe" ? "video" : "", "frames"), "10") << run.out;
        // Reading through the Void would take some 32768 reads of 64 KiB a GiB.
        const std::string counted = read_file(reads);
        ASSERT_FALSE(counted.empty());
        EXPECT_LT(std::atol(counted.c_str()), 200) << "reads of the file";
    }
}

INSTANTIATE_TEST_SUITE_P(Places, MatroskaLongVoid,
                         ::testing::Values(LongVoid{"before_the_clusters_2_gib", 0, 1ull << 31},
                                           LongVoid{"between_clusters_2_gib", 1, 1ull << 31},
                                           LongVoid{"between_clusters_5_gib_and_a_byte", 2, (5ull << 30) + 1},
                                           LongVoid{"between_clusters_2_gib_in_a_5_byte_size", 1, 1ull << 31, 5}),
                         [](const ::testing::TestParamInfo<LongVoid>& info) { return std::string(info.param.name); });

// ---- MP3 frames followed by nothing ----

// Four gigabytes of zeros after a second of MP3: what the file says is the second,
// read in no more memory than the second needs.
TEST(TrailingNothing, Mp3EndsWithItsLastFrame) {
    if (sanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
    TempDir dir;
    const std::string clip = dir.file("clip.mp3");
    ASSERT_TRUE(run_ffmpeg("-f lavfi -i sine=frequency=440:duration=1 -c:a libmp3lame " + shell_quote(clip)));
    const std::string padded = dir.file("padded.mp3");
    ASSERT_TRUE(write_file(padded, read_file(clip)));
    ASSERT_EQ(truncate(padded.c_str(), static_cast<off_t>(file_bytes(clip) + 4096 * mebibyte)), 0);
    HostOptions options;
    options.timeout_seconds = 60;
    options.limits = {{RLIMIT_AS, 1024 * mebibyte}};
    const HostRun clean = run_program({"probe", clip}, options);
    ASSERT_EQ(json_member(clean.out, "", "ok"), "true") << clean.out;
    HostRun run = run_program({"probe", padded}, options);
    expect_one_quiet_line(run);
    EXPECT_EQ(json_member(run.out, "", "duration"), json_member(clean.out, "", "duration")) << run.out;
    EXPECT_EQ(json_member(run.out, "audio", "decoded_seconds"), json_member(clean.out, "audio", "decoded_seconds"))
        << run.out;
}

// A thousand streams declared in 12 KB: the probe needs no more memory than for one.
TEST(DeclaredStreams, TransportStreamOpensAFewStreamsOnly) {
    if (sanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
    TempDir dir;
    const std::string path = dir.file("many.ts");
    ASSERT_TRUE(write_file(path, many_stream_ts(1000)));
    HostOptions options;
    options.limits = {{RLIMIT_AS, 400 * mebibyte}};
    options.timeout_seconds = 60;
    HostRun run = run_program({"probe", path}, options);
    expect_one_quiet_line(run);
    EXPECT_EQ(json_member(run.out, "", "ok"), "true") << run.out;
    EXPECT_EQ(json_member(run.out, "video", "codec"), "h264") << run.out;
}

// A LIST chunk and its INFO entry that declare 2000 MiB in a RIFF file of some
// kilobytes (a WAV, an AVI: at the top, or inside the AVI's header list): the entry is
// bounded by the bytes there are, so the file costs what a small one does, wherever
// the chunk stands.
std::vector<std::uint8_t> info_list_declaring_gigabytes() {
    using namespace wav_bytes;
    const std::uint32_t declared = 2000u * 1024 * 1024;
    Bytes info = {'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M'};
    put32(info, declared);
    info.resize(info.size() + 9000, 'x');
    return chunk("LIST", info, declared + 4);
}

// `list` put into an AVI that ffmpeg wrote: after its header list, or as the last
// chunk inside it.
std::string avi_with(const std::string& avi, const std::vector<std::uint8_t>& list, bool inside_the_header) {
    const std::string bytes(list.begin(), list.end());
    if (avi.compare(12, 4, "LIST") != 0 || avi.compare(20, 4, "hdrl") != 0) return "";
    const std::uint32_t header_size = static_cast<unsigned char>(avi[16]) | static_cast<unsigned char>(avi[17]) << 8 |
                                      static_cast<unsigned char>(avi[18]) << 16 |
                                      static_cast<std::uint32_t>(static_cast<unsigned char>(avi[19])) << 24;
    const std::size_t header_end = 20 + header_size;
    std::string out = avi.substr(0, header_end) + bytes + avi.substr(header_end);
    if (inside_the_header) {
        const std::uint32_t grown = header_size + static_cast<std::uint32_t>(bytes.size());
        for (int i = 0; i < 4; ++i) out[16 + i] = static_cast<char>((grown >> (8 * i)) & 0xFF);
    }
    return out;
}

TEST(DeclaredMetadata, RiffListDeclaringGigabytesCostsItsBytes) {
    if (sanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
    using namespace wav_bytes;
    const Bytes list = info_list_declaring_gigabytes();
    const Bytes format = chunk("fmt ", format_body(1, 2, 48000, 16));
    const Bytes data = chunk("data", counting(400));
    TempDir dir;
    const std::string clip = dir.file("clip.avi");
    ASSERT_TRUE(run_ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 10 -c:v mpeg4 " + shell_quote(clip)));
    const std::string avi = read_file(clip);
    const Bytes wav_after = riff({format, data, list}), wav_before = riff({format, list});
    struct Case {
        const char* name;
        std::string file;
        std::string member;  // the "video" "frames" or "audio" "decoded_seconds" of probe, or its failure line
        std::string value;
    };
    const Case cases[] = {
        {"wav_list_after_the_data", std::string(wav_after.begin(), wav_after.end()), "audio", "0.002083"},
        {"wav_list_before_the_data", std::string(wav_before.begin(), wav_before.end()), "",
         "{\"ok\": false, \"error\": \"Media Foundation cannot open the file (0xc00d36c4)\"}\n"},
        {"avi_list_after_the_header", avi_with(avi, list, false), "video", "10"},
        {"avi_list_inside_the_header", avi_with(avi, list, true), "video", "10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.file.empty());
        const std::string path = dir.file(c.name);
        ASSERT_TRUE(write_file(path, c.file));
        HostOptions options;
        options.limits = {{RLIMIT_AS, 400 * mebibyte}};
        HostRun probe = run_program({"probe", path}, options);
        expect_one_quiet_line(probe);
        if (c.member.empty()) {
            EXPECT_EQ(probe.out, c.value);
        } else {
            EXPECT_EQ(json_member(probe.out, c.member, c.member == "audio" ? "decoded_seconds" : "frames"), c.value)
                << probe.out;
        }
        HostRun mux = run_program({"mux", "--video", path, "--out", dir.file("out.mp4")}, options);
        expect_one_quiet_line(mux);
        EXPECT_EQ(mux.out.find("out of memory"), std::string::npos) << mux.out;
    }
}

}  // namespace
