// What the options of `encode` make of the written H.264 stream, as a host sees it:
// the key-frame interval of --gop, the bit rate of --bitrate, and the largest picture
// the encoder takes.
#include <filesystem>

#include <gtest/gtest.h>

#include "support/document.h"
#include "support/ffmpeg_tools.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/host.h"

namespace {

// Pictures of noise, each unlike the one before: to a scene-cut detector every frame
// is a new scene.
std::string noise_stream(int width, int height, int frames) {
    std::string out(static_cast<std::size_t>(width) * height * 4 * frames, '\0');
    std::uint32_t state = 12345;
    for (char& byte : out) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return out;
}

HostRun encode(const std::string& out, int width, int height, int frames, const std::vector<std::string>& extra,
               std::string input) {
    std::vector<std::string> args = encode_args(out, width, height, frames, {"--hw", "0"});
    args.insert(args.end(), extra.begin(), extra.end());
    HostOptions options;
    options.input = std::move(input);
    return run_program(args, options);
}

struct GopCase {
    const char* name;
    bool noise;
    int gop;
};

void PrintTo(const GopCase& c, std::ostream* out) {
    *out << c.name;
}

class EncodeGop : public ::testing::TestWithParam<GopCase> {};

// Key frames exactly every --gop frames, and no other I frame: on noise too, where a
// scene-cut detector would start a GOP early.
TEST_P(EncodeGop, KeyFramesExactlyEveryGopFrames) {
    const GopCase& c = GetParam();
    const int width = 96, height = 64, frames = 60;
    TempDir dir;
    const std::string out = dir.file("gop.mp4");
    HostRun run = encode(out, width, height, frames, {"--gop", std::to_string(c.gop)},
                         c.noise ? noise_stream(width, height, frames) : rgba_stream(width, height, frames));
    ASSERT_EQ(run.exit_code, 0) << run.out;
    auto rows = ffprobe_rows(out, "-select_streams v:0 -show_entries frame=key_frame,pict_type");
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        ASSERT_GE(rows[i].size(), 2u);
        EXPECT_EQ(rows[i][0], i % c.gop == 0 ? "1" : "0") << "frame " << i;
        EXPECT_EQ(rows[i][1] == "I", i % c.gop == 0) << "frame " << i << " is " << rows[i][1];
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EncodeGop,
                         ::testing::Values(GopCase{"noise_gop_12", true, 12}, GopCase{"blocks_gop_12", false, 12},
                                           GopCase{"noise_gop_7", true, 7}),
                         [](const ::testing::TestParamInfo<GopCase>& info) { return std::string(info.param.name); });

// Without --gop the Linux build keeps x264's default interval: on a picture without
// scene changes, a key frame every 250 frames.
TEST(EncodeGopDefault, KeyFrameEvery250FramesOnAStillPicture) {
    const int width = 64, height = 48, frames = 260;
    TempDir dir;
    const std::string out = dir.file("default.mp4");
    HostRun run = encode(out, width, height, frames, {},
                         std::string(static_cast<std::size_t>(width) * height * 4 * frames, '\x40'));
    ASSERT_EQ(run.exit_code, 0) << run.out;
    auto rows = ffprobe_rows(out, "-select_streams v:0 -show_entries frame=key_frame");
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(frames));
    std::vector<int> keys;
    for (int i = 0; i < frames; ++i)
        if (!rows[i].empty() && rows[i][0] == "1") keys.push_back(i);
    EXPECT_EQ(keys, (std::vector<int>{0, 250}));
}

// Eight seconds of a moving test picture with detail: long enough for the encoder's
// average to settle, easy enough that it can spend what it is given.
TEST(EncodeBitRate, AchievedRateIsNearTheTarget) {
    const int width = 320, height = 240, frames = 240;
    std::string input;
    ASSERT_TRUE(
        run_ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 240 -f rawvideo -pix_fmt rgba -", &input));
    ASSERT_EQ(input.size(), static_cast<std::size_t>(width) * height * 4 * frames);
    for (int target : {300000, 600000}) {
        SCOPED_TRACE(target);
        TempDir dir;
        const std::string out = dir.file("rate.mp4");
        HostRun run =
            encode(out, width, height, frames, {"--fps-num", "30", "--bitrate", std::to_string(target)}, input);
        ASSERT_EQ(run.exit_code, 0) << run.out;
        EXPECT_EQ(json_member(run.out, "", "bitrate"), std::to_string(target));
        const double achieved = std::stod(ffprobe_value(out, "-select_streams v:0 -show_entries stream=bit_rate"));
        EXPECT_NEAR(achieved, target, target * 0.1);
    }
}

// The encoder takes 36864 macroblocks at most (4096x2304); a larger picture is
// refused at the writer's set-up, and no file is left.
TEST(EncodeSizeLimit, LargestPictureWorksAndLargerOnesAreRefused) {
    TempDir dir;
    const std::string fits = dir.file("fits.mp4");
    HostRun run = encode(fits, 4096, 2304, 1, {}, std::string(std::size_t{4096} * 2304 * 4, '\x40'));
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(ffprobe_rows(fits, "-select_streams v:0 -count_frames -show_entries stream=width,height,nb_read_frames"),
              (std::vector<std::vector<std::string>>{{"4096", "2304", "1"}}));
    for (auto [width, height] : {std::pair{4096, 4096}, {2320, 4096}, {4080, 2320}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        const std::string out = dir.file("refused.mp4");
        run = encode(out, width, height, 1, {}, "");
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, failure_line("H.264 encoder refused NV12 input (0xc00d36b4)"));
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

}  // namespace
