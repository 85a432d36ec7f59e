// --faststart of `encode` and `mux` as a host sees it: where the index (moov) sits
// among the top-level boxes, read by a box walker of the tests' own, that the file
// still decodes in full with ffmpeg, and that moving the index changes no sample.
#include <algorithm>

#include <gtest/gtest.h>

#include "support/document.h"
#include "support/ffmpeg_tools.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/host.h"
#include "support/mp4_boxes.h"
#include "support/shared_clips.h"
#include "support/wav.h"

namespace {

constexpr int frames = 24;

struct FaststartCase {
    const char* name;
    bool mux;               // mux, else encode
    const char* faststart;  // the option's value, null for none
    bool moov_first;
};

void PrintTo(const FaststartCase& c, std::ostream* out) {
    *out << c.name;
}

// The command of `c` writing `out`, with a WAV beside the video, so the index holds two tracks.
HostRun run_case(const FaststartCase& c, const std::string& out) {
    const std::string wav = shared_wav("faststart.wav", 48000, 2, 48000, square_wave);
    std::vector<std::string> args;
    HostOptions options;
    if (c.mux) {
        const std::string video = shared_clip(
            "faststart_video.mp4", "-f lavfi -i testsrc2=size=96x64:rate=24 -frames:v 24 -c:v libx264 -bf 2");
        args = {"mux", "--video", video, "--audio", wav, "--out", out};
    } else {
        args = {"encode",  "--out", out,    "--width", "96", "--height", "64", "--frames", std::to_string(frames),
                "--audio", wav,     "--hw", "0"};
        options.input = rgba_stream(96, 64, frames);
    }
    if (c.faststart) args.insert(args.end(), {"--faststart", c.faststart});
    return run_program(args, options);
}

class Faststart : public ::testing::TestWithParam<FaststartCase> {};

TEST_P(Faststart, IndexPlaceAndFullDecode) {
    const FaststartCase& c = GetParam();
    TempDir dir;
    const std::string out = dir.file("out.mp4");
    HostRun run = run_case(c, out);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.err, "");

    std::vector<std::string> boxes = top_level_boxes(read_file(out));
    auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    ASSERT_NE(moov, boxes.end()) << ::testing::PrintToString(boxes);
    ASSERT_NE(mdat, boxes.end()) << ::testing::PrintToString(boxes);
    EXPECT_EQ(boxes.front(), "ftyp");
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "?"), 0) << ::testing::PrintToString(boxes);
    EXPECT_EQ(moov < mdat, c.moov_first) << ::testing::PrintToString(boxes);

    // Every frame and the whole audio track decode, without a message from the decoder.
    HostRun check = run_command("/bin/sh", {"-c", "ffmpeg -nostdin -v error -i " + shell_quote(out) + " -f null -"});
    EXPECT_EQ(check.exit_code, 0);
    EXPECT_EQ(check.err, "");
    EXPECT_EQ(ffprobe_value(out, "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames"),
              std::to_string(frames));
    EXPECT_EQ(ffprobe_value(out, "-select_streams a:0 -show_entries stream=codec_name"), "aac");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Faststart,
    ::testing::Values(FaststartCase{"encode_default", false, nullptr, false},
                      FaststartCase{"encode_0", false, "0", false}, FaststartCase{"encode_1", false, "1", true},
                      FaststartCase{"encode_any_other_number", false, "2", true},
                      FaststartCase{"mux_default", true, nullptr, false}, FaststartCase{"mux_1", true, "1", true}),
    [](const ::testing::TestParamInfo<FaststartCase>& info) { return std::string(info.param.name); });

// Every packet of every stream: its stream, times, size and checksum.
std::string packets(const std::string& path) {
    std::string lines;
    EXPECT_TRUE(run_ffmpeg("-i " + shell_quote(path) + " -map 0 -c copy -f framemd5 -", &lines));
    return lines;
}

class FaststartSamples : public ::testing::TestWithParam<bool> {};

// The same run with and without fast start: the same media data box byte for byte,
// the same video and audio packets, the size it reports, and no part file left.
TEST_P(FaststartSamples, SameAsWithoutIt) {
    const bool mux = GetParam();
    TempDir dir;
    const std::string plain = dir.file("plain.mp4"), fast = dir.file("fast.mp4");
    HostRun plain_run = run_case({"plain", mux, "0", false}, plain);
    HostRun fast_run = run_case({"fast", mux, "1", true}, fast);
    ASSERT_EQ(plain_run.exit_code, 0) << plain_run.out;
    ASSERT_EQ(fast_run.exit_code, 0) << fast_run.out;
    EXPECT_EQ(fast_run.err, "");
    EXPECT_EQ(json_member(fast_run.out, "", "bytes"), std::to_string(file_bytes(fast)));
    EXPECT_EQ(file_bytes(fast), file_bytes(plain));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"fast.mp4", "plain.mp4"}));

    const std::string plain_bytes = read_file(plain), fast_bytes = read_file(fast);
    // The index moves in front of the media data; every other box keeps its place.
    std::vector<std::string> boxes = top_level_boxes(plain_bytes);
    ASSERT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1);
    boxes.erase(std::find(boxes.begin(), boxes.end(), "moov"));
    boxes.insert(std::find(boxes.begin(), boxes.end(), "mdat"), "moov");
    EXPECT_EQ(top_level_boxes(fast_bytes), boxes);
    EXPECT_TRUE(top_level_box(fast_bytes, "mdat") == top_level_box(plain_bytes, "mdat"));
    const std::string fast_packets = packets(fast);
    EXPECT_EQ(fast_packets, packets(plain));
    // Both tracks are in the comparison.
    EXPECT_NE(fast_packets.find("\n0,"), std::string::npos);
    EXPECT_NE(fast_packets.find("\n1,"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Commands, FaststartSamples, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "mux" : "encode");
});

}  // namespace
