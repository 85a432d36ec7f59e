// Each codec `encode --codec` writes, as a host sees it: the stream, its sample
// entry, its pictures and its audio judged by ffprobe and ffmpeg; `mux` copying it
// and `probe` reading it.
#include <sched.h>

#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

#include "encode/input_format.h"
#include "support/document.h"
#include "support/ffmpeg_tools.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/host.h"
#include "support/wav.h"

namespace {

struct CodecCase {
    const char* codec;        // --codec and check's list
    const char* stream_name;  // ffprobe's codec_name
    const char* entry;        // the sample entry
    const char* probe_codec;  // probe's "codec"
};

void PrintTo(const CodecCase& c, std::ostream* out) {
    *out << c.codec;
}

// Whether `check` lists an encoder for the codec on this machine.
bool machine_has(const char* codec) {
    HostRun run = run_program({"check"});
    const std::size_t at = run.out.find(std::string("\"") + codec + "\": [");
    return at != std::string::npos && run.out.compare(at + std::string(codec).size() + 4, 2, "[]") != 0;
}

std::vector<std::string> packet_hashes(const std::string& path) {
    std::string out;
    EXPECT_TRUE(run_ffmpeg("-i " + shell_quote(path) + " -map 0:v:0 -c copy -f framemd5 -", &out)) << path;
    std::vector<std::string> hashes;
    for (const std::string& line : lines_of(out)) {
        if (line[0] == '#') continue;
        hashes.push_back(line.substr(line.rfind(',') + 1));
    }
    return hashes;
}

class CodecContract : public ::testing::TestWithParam<CodecCase> {};

// The stream is the codec asked for under the entry players expect, every frame
// decodes, the pictures match the conversion's within the bound of H.264's tests,
// the audio is there; mux copies the packets byte for byte under the same entry;
// probe reads the frames.
TEST_P(CodecContract, WritesPlaysCopiesAndProbes) {
    const CodecCase& c = GetParam();
    if (!machine_has(c.codec)) GTEST_SKIP() << "check lists no " << c.codec << " encoder here";
    const int width = 128, height = 64, frames = 6;
    TempDir dir;
    const std::string out = dir.file("c.mp4"), wav = dir.file("a.wav"), muxed = dir.file("m.mp4");
    ASSERT_TRUE(write_wav(wav, 48000, 2, 48000, square_wave));
    HostOptions options;
    for (int i = 0; i < frames; ++i) options.input += rgba_blocks(width, height, 0);
    HostRun run = run_program(
        {"encode", "--out", out, "--width", std::to_string(width), "--height", std::to_string(height), "--frames",
         std::to_string(frames), "--codec", c.codec, "--bitrate", "20000000", "--hw", "0", "--audio", wav},
        options);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(json_member(run.out, "", "codec"), c.codec) << run.out;

    EXPECT_EQ(ffprobe_value(out, "-select_streams v:0 -show_entries stream=codec_name"), c.stream_name);
    EXPECT_EQ(ffprobe_value(out, "-select_streams v:0 -show_entries stream=codec_tag_string"), c.entry);
    EXPECT_EQ(ffprobe_value(out, "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames"),
              std::to_string(frames));
    EXPECT_EQ(ffprobe_value(out, "-select_streams a:0 -show_entries stream=codec_name"), "aac");

    std::string decoded;
    ASSERT_TRUE(run_ffmpeg("-i " + shell_quote(out) + " -frames:v 1 -f rawvideo -pix_fmt nv12 -", &decoded));
    const std::size_t picture = static_cast<std::size_t>(width) * height * 3 / 2, luma = picture * 2 / 3;
    ASSERT_EQ(decoded.size(), picture);
    const std::string rgba = rgba_blocks(width, height, 0);
    std::vector<std::uint8_t> want(picture);
    input_format(FrameFormat::rgba)
        .to_nv12(reinterpret_cast<const std::uint8_t*>(rgba.data()), width, height, want.data());
    double luma_error = 0, chroma_error = 0;
    for (std::size_t i = 0; i < picture; ++i)
        (i < luma ? luma_error : chroma_error) += std::abs(static_cast<std::uint8_t>(decoded[i]) - want[i]);
    EXPECT_LT(luma_error / luma, 1.0);
    EXPECT_LT(chroma_error / (picture - luma), 1.0);

    run = run_program({"mux", "--video", out, "--out", muxed});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(packet_hashes(muxed), packet_hashes(out));
    EXPECT_EQ(packet_hashes(out).size(), static_cast<std::size_t>(frames));
    EXPECT_EQ(ffprobe_value(muxed, "-select_streams v:0 -show_entries stream=codec_tag_string"), c.entry);

    run = run_program({"probe", out});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(json_member(run.out, "video", "codec"), c.probe_codec) << run.out;
    EXPECT_EQ(json_member(run.out, "video", "frames"), std::to_string(frames)) << run.out;
}

// AV1 is "other" to probe: its codec member keeps the values it had.
INSTANTIATE_TEST_SUITE_P(Codecs, CodecContract,
                         ::testing::Values(CodecCase{"h264", "h264", "avc1", "h264"},
                                           CodecCase{"hevc", "hevc", "hvc1", "hevc"},
                                           CodecCase{"av1", "av1", "av01", "other"}),
                         [](const ::testing::TestParamInfo<CodecCase>& info) { return std::string(info.param.codec); });

// libx265 runs frames in parallel as its pool allows: without --threads more than
// one at a time on a machine of a few cores (the context's default had it at one,
// far slower), with --threads 1 one. x265 gives a picture of few rows one frame
// thread whatever its pool, so the picture is 720 rows high.
TEST(CodecThreads, Libx265FrameThreadsFollowThePool) {
    if (!machine_has("hevc")) GTEST_SKIP() << "check lists no hevc encoder here";
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    for (const char* threads : {"", "1"}) {
        SCOPED_TRACE(threads);
        TempDir dir;
        const std::string out = dir.file("t.mp4");
        std::vector<std::string> args = {"encode",   "--out", out,       "--width", "1280", "--height", "720",
                                         "--frames", "2",     "--codec", "hevc",    "--hw", "0"};
        if (*threads) args.insert(args.end(), {"--threads", threads});
        HostOptions options;
        options.input = rgba_stream(1280, 720, 2);
        HostRun run = run_program(args, options);
        ASSERT_EQ(run.exit_code, 0) << run.out;
        const std::string bytes = read_file(out);
        const std::size_t at = bytes.find(" frame-threads=");
        if (at == std::string::npos) GTEST_SKIP() << "this libx265 records no options";
        const int frame_threads = std::atoi(bytes.c_str() + at + 15);
        if (*threads) {
            EXPECT_EQ(frame_threads, 1);
        } else if (CPU_COUNT(&set) >= 4) {
            EXPECT_GE(frame_threads, 2);
        }
    }
}

}  // namespace
