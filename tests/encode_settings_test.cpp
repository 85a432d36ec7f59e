#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "encode/settings.h"
#include "platform/os.h"
#include "support/files.h"
#include "support/wav.h"

namespace {

using namespace wav_bytes;

// Arguments after the command word; "$D" stands for the fixture's directory, which
// holds ok.wav (stereo 48 kHz, 4 frames), empty.wav (no whole frame), slow.wav
// (22.05 kHz), a hard link to ok.wav and an empty folder "sub".
struct SettingsCase {
    std::vector<std::string> args;
    std::string message;
};

void PrintTo(const SettingsCase& c, std::ostream* out) {
    for (const std::string& arg : c.args) *out << '"' << arg << "\" ";
    *out << "-> \"" << c.message << '"';
}

class EncodeSettingsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(write_file(dir.file("ok.wav"), pcm_file(2, 48000, counting(16))));
        ASSERT_TRUE(write_file(dir.file("empty.wav"), pcm_file(2, 48000, counting(3))));
        ASSERT_TRUE(write_file(dir.file("slow.wav"), pcm_file(1, 22050, counting(16))));
        ASSERT_EQ(::link(dir.file("ok.wav").c_str(), dir.file("link.mp4").c_str()), 0);
        ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
    }

    ArgList arg_list(const std::vector<std::string>& args) const {
        ArgList out{L"encode"};
        for (std::string arg : args) {
            for (std::size_t at; (at = arg.find("$D")) != std::string::npos;) arg.replace(at, 2, dir.path());
            out.push_back(os::utf8_to_wide(arg));
        }
        return out;
    }

    std::string read(const std::vector<std::string>& args, EncodeSettings& settings, PcmAudio& audio) const {
        return read_encode_settings(arg_list(args), settings, audio);
    }

    TempDir dir;
};

class Validation : public EncodeSettingsFixture, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(Validation, FirstFailingRuleDecides) {
    EncodeSettings settings;
    PcmAudio audio;
    EXPECT_EQ(read(GetParam().args, settings, audio), GetParam().message);
}

const std::string out_required = "--out is required";
const std::string even = "width/height must be positive even numbers";
const std::string too_large = "the largest supported frame side is 4096 px";
const std::string fps = "fps must be positive";
const std::string frames = "--frames must be positive";
const std::string same_file = "--out must not be the --audio file";

using Args = std::vector<std::string>;
const Args ok_frame = {"--width", "64", "--height", "48", "--frames", "1"};

Args with(Args extra, const Args& base = ok_frame) {
    extra.insert(extra.end(), base.begin(), base.end());
    return extra;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Validation,
    ::testing::Values(
        SettingsCase{{}, out_required}, SettingsCase{{"--out", ""}, out_required},
        SettingsCase{with({"--fps-num", "0", "--width", "3"}), out_required},
        SettingsCase{{"--out", "x.mp4", "--frames", "1"}, even},
        SettingsCase{{"--out", "x.mp4", "--width", "1921", "--height", "1080", "--frames", "1"}, even},
        SettingsCase{{"--out", "x.mp4", "--width", "4097", "--height", "1080", "--frames", "1"}, even},
        SettingsCase{{"--out", "x.mp4", "--width", "4098", "--height", "1080", "--frames", "1"}, too_large},
        SettingsCase{{"--out", "x.mp4", "--width", "1080", "--height", "4098", "--frames", "1"}, too_large},
        SettingsCase{{"--out", "x.mp4", "--width", "4096", "--height", "4096", "--frames", "1"}, ""},
        SettingsCase{{"--out", "x.mp4", "--width", "-2", "--height", "2", "--frames", "1"}, even},
        SettingsCase{{"--out", "x.mp4", "--width", "2", "--height", "0", "--frames", "1"}, even},
        // A value beyond 32 bits is the nearer end of them (2^31 - 1, odd; -2^31), never
        // its low bits: 2^32 + 2 is not 2, 2^32 is not 0, -2^32 + 64 is not 64.
        SettingsCase{{"--out", "x.mp4", "--width", "4294967298", "--height", "2", "--frames", "1"}, even},
        SettingsCase{{"--out", "x.mp4", "--width", "4294967296", "--height", "2", "--frames", "1"}, even},
        SettingsCase{{"--out", "x.mp4", "--width", "2147483648", "--height", "2", "--frames", "1"}, even},
        SettingsCase{{"--out", "x.mp4", "--width", "2", "--height", "-4294967232", "--frames", "1"}, even},
        SettingsCase{{"--out", "x.mp4", "--width", "2", "--height", "2", "--fps-num", "0"}, fps},  // no --frames
        SettingsCase{with({"--out", "x.mp4", "--fps-den", "-1"}), fps},
        SettingsCase{with({"--out", "x.mp4", "--fps-num", "4294967296"}), ""},
        SettingsCase{with({"--out", "x.mp4", "--fps-num", "4294967297"}), ""},
        SettingsCase{with({"--out", "x.mp4", "--fps-den", "-4294967295"}), fps},
        SettingsCase{{"--out", "x.mp4", "--width", "2", "--height", "2"}, frames},
        SettingsCase{{"--out", "x.mp4", "--width", "2", "--height", "2", "--frames", "0"}, frames},
        SettingsCase{{"--out", "x.mp4", "--width", "2", "--height", "2", "--frames", "-5"}, frames},
        SettingsCase{{"--out", "x.mp4", "--width", "2", "--height", "2", "--frames", "4294967296"}, ""},
        // The WAV is loaded only after validation, and its message passes unchanged.
        SettingsCase{{"--out", "x.mp4", "--width", "2", "--height", "2", "--audio", "$D/missing.wav"}, frames},
        SettingsCase{with({"--out", "x.mp4", "--audio", "$D/missing.wav"}), "audio WAV not found"},
        SettingsCase{with({"--out", "x.mp4", "--audio", "$D/slow.wav"}),
                     "audio WAV must be 44.1 or 48 kHz (AAC encoder)"},
        SettingsCase{with({"--out", "$D/new.mp4", "--audio", "$D/ok.wav"}), ""},
        SettingsCase{with({"--out", "$D/ok.wav", "--audio", "$D/ok.wav"}), same_file},
        SettingsCase{with({"--out", "$D/./ok.wav", "--audio", "$D/ok.wav"}), same_file},
        SettingsCase{with({"--out", "$D/sub/../ok.wav", "--audio", "$D/ok.wav"}), same_file},
        SettingsCase{with({"--out", "$D/link.mp4", "--audio", "$D/ok.wav"}), same_file},
        SettingsCase{with({"--out", "$D/empty.wav", "--audio", "$D/empty.wav"}), same_file},
        SettingsCase{with({"--out", "x.mp4", "--finish", "0"}), "--finish needs --fragmented 1"},
        SettingsCase{with({"--out", "x.mp4", "--finish", "1", "--fragmented", "0"}), "--finish needs --fragmented 1"},
        SettingsCase{with({"--out", "x.mp4", "--finish", "0", "--fragmented", "1"}), ""},
        // A WAV that fails to load reports its own fault first.
        SettingsCase{with({"--out", "$D/slow.wav", "--audio", "$D/slow.wav"}),
                     "audio WAV must be 44.1 or 48 kHz (AAC encoder)"}));

struct BitrateCase {
    Args args;
    std::int64_t bitrate;
};

void PrintTo(const BitrateCase& c, std::ostream* out) {
    for (const std::string& arg : c.args) *out << arg << ' ';
    *out << "-> " << c.bitrate;
}

class Bitrate : public EncodeSettingsFixture, public ::testing::WithParamInterface<BitrateCase> {};

TEST_P(Bitrate, DerivedAndClamped) {
    EncodeSettings settings;
    PcmAudio audio;
    Args args = {"--out", "x.mp4", "--frames", "1"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    ASSERT_EQ(read(args, settings, audio), "");
    EXPECT_EQ(settings.bitrate, GetParam().bitrate);
}

const Args hd = {"--width", "1920", "--height", "1080"};

INSTANTIATE_TEST_SUITE_P(
    Table, Bitrate,
    ::testing::Values(BitrateCase{with({"--bitrate", "1"}, hd), 200000},
                      BitrateCase{with({"--bitrate", "500000000"}, hd), 100000000},
                      BitrateCase{with({"--bitrate", "3000000"}, hd), 3000000},
                      BitrateCase{with({"--bitrate", "0"}, hd), 5971968},  // 1920 x 1080 x 24 x 0.12
                      BitrateCase{with({"--bitrate", "-1"}, hd), 5971968}, BitrateCase{hd, 5971968},
                      BitrateCase{with({"--fps-num", "30000", "--fps-den", "1001"}, hd), 7457502},
                      BitrateCase{with({"--fps-num", "30"}, hd), 7464960},
                      BitrateCase{{"--width", "1280", "--height", "720"}, 2654208},
                      BitrateCase{{"--width", "320", "--height", "240"}, 221184},
                      BitrateCase{{"--width", "2", "--height", "2"}, 200000},  // 11 before the clamp
                      BitrateCase{{"--width", "4096", "--height", "4096", "--fps-num", "60"}, 100000000}));

// Every layout of the table is chosen by its own name.
TEST_F(EncodeSettingsFixture, InputNamesEveryLayoutOfTheTable) {
    for (const InputFormat& row : input_formats()) {
        EncodeSettings settings;
        PcmAudio audio;
        ASSERT_EQ(read(with({"--out", "x.mp4", "--input", row.json_name}), settings, audio), "");
        EXPECT_EQ(settings.input_format, row.format) << row.json_name;
    }
}

// One second of frames, rounded, and never none.
TEST_F(EncodeSettingsFixture, FragmentedGopFollowsTheFrameRate) {
    const struct {
        const char* fps_num;
        const char* fps_den;
        std::int32_t gop;
    } cases[] = {{"30000", "1001", 30}, {"60", "1", 60}, {"1", "3", 1}, {"25", "2", 13}};
    for (const auto& c : cases) {
        EncodeSettings settings;
        PcmAudio audio;
        ASSERT_EQ(read(with({"--out", "x.mp4", "--fragmented", "1", "--fps-num", c.fps_num, "--fps-den", c.fps_den}),
                       settings, audio),
                  "");
        EXPECT_EQ(settings.gop, c.gop) << c.fps_num << "/" << c.fps_den;
        EXPECT_TRUE(settings.fragmented);
        EXPECT_TRUE(settings.finish);
    }
}

TEST_F(EncodeSettingsFixture, FieldsKeepTheirRules) {
    struct Case {
        Args extra;
        FrameFormat format;
        bool hardware;
        std::int32_t gop;
    };
    const Case cases[] = {
        {{}, FrameFormat::rgba, true, 0},
        {{"--input", "i420"}, FrameFormat::i420, true, 0},
        {{"--input", "I420"}, FrameFormat::rgba, true, 0},
        {{"--input", "bgra"}, FrameFormat::bgra, true, 0},
        {{"--input", "nv12"}, FrameFormat::nv12, true, 0},
        {{"--input", "BGRA"}, FrameFormat::rgba, true, 0},
        {{"--input", "yuyv"}, FrameFormat::rgba, true, 0},
        {{"--input", ""}, FrameFormat::rgba, true, 0},
        {{"--hw", "0"}, FrameFormat::rgba, false, 0},
        {{"--hw", "00"}, FrameFormat::rgba, false, 0},
        {{"--hw", "no"}, FrameFormat::rgba, false, 0},
        {{"--hw", "2"}, FrameFormat::rgba, true, 0},
        {{"--hw", ""}, FrameFormat::rgba, true, 0},
        {{"--hw", "4294967296"}, FrameFormat::rgba, true, 0},  // the whole 64-bit value counts
        {{"--gop", "30"}, FrameFormat::rgba, true, 30},
        {{"--gop", "4294967311"}, FrameFormat::rgba, true, 2147483647},  // the nearest, not the low bits
        {{"--gop", "-4294967281"}, FrameFormat::rgba, true, -2147483647 - 1},
        {{"--gop", "-4"}, FrameFormat::rgba, true, -4},
        // A fragmented recording ends a fragment at each key frame: one a second,
        // rounded, unless the host chose.
        {{"--fragmented", "1"}, FrameFormat::rgba, true, 24},
        {{"--fragmented", "1", "--gop", "7"}, FrameFormat::rgba, true, 7},
        {{"--fragmented", "1", "--gop", "0"}, FrameFormat::rgba, true, 0},
        {{"--fragmented", "0"}, FrameFormat::rgba, true, 0},
    };
    for (const Case& c : cases) {
        EncodeSettings settings;
        PcmAudio audio;
        ASSERT_EQ(read(with(with(c.extra, {"--out", "x.mp4"})), settings, audio), "");
        EXPECT_EQ(settings.input_format, c.format) << c.extra.size();
        EXPECT_EQ(settings.allow_hardware, c.hardware);
        EXPECT_EQ(settings.gop, c.gop);
        EXPECT_EQ(settings.out_path, L"x.mp4");
        EXPECT_EQ(settings.width, 64);
        EXPECT_EQ(settings.height, 48);
        EXPECT_EQ(settings.fps_num, 24);
        EXPECT_EQ(settings.fps_den, 1);
        EXPECT_EQ(settings.frames, 1);
        EXPECT_FALSE(settings.has_audio);
        EXPECT_TRUE(audio.pcm_bytes.empty());
    }
}

TEST_F(EncodeSettingsFixture, AudioPresentOnlyWithAWholeFrame) {
    EncodeSettings settings;
    PcmAudio audio;
    ASSERT_EQ(read(with({"--out", "x.mp4", "--audio", "$D/ok.wav"}), settings, audio), "");
    EXPECT_TRUE(settings.has_audio);
    EXPECT_EQ(audio.channels, 2);
    EXPECT_EQ(audio.sample_rate, 48000);
    EXPECT_EQ(audio.pcm_bytes, counting(16));
    EXPECT_EQ(settings.audio_path, os::utf8_to_wide(dir.file("ok.wav")));

    EncodeSettings without;
    PcmAudio none;
    ASSERT_EQ(read(with({"--out", "x.mp4", "--audio", "$D/empty.wav"}), without, none), "");
    EXPECT_FALSE(without.has_audio);
    EXPECT_EQ(frame_count(none), 0);
}

}  // namespace
