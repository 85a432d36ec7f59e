// `encode --rate-control` as a host sees it: the rate over time of a constant and a
// peak-constrained rate, the size and fidelity of constant quality, the settings the
// encoders record in their streams, and the modes an encoder lacks refused.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "encode/input_format.h"
#include "support/document.h"
#include "support/ffmpeg_tools.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/host.h"

namespace {

constexpr int width = 320, height = 240, fps = 30;

// Moving blocks under a grain that changes every frame: content that takes all the
// rate it is given, as a game's picture does.
std::string busy_frames(int frames) {
    std::string out;
    std::uint32_t seed = 12345;
    for (int f = 0; f < frames; ++f) {
        std::string frame = rgba_blocks(width, height, f * 3);
        for (std::size_t at = 0; at < frame.size(); ++at) {
            if (at % 4 == 3) continue;
            seed = seed * 1664525u + 1013904223u;
            const int value = static_cast<std::uint8_t>(frame[at]) + static_cast<int>(seed >> 27) - 16;
            frame[at] = static_cast<char>(std::clamp(value, 0, 255));
        }
        out += frame;
    }
    return out;
}

// Rings and waves in three colours, smooth but nowhere flat; `moving` shifts their
// phases every frame, so no motion vector predicts a picture from the one before
// (a game's picture), else the first picture is held (a still desktop's detail).
std::string plasma_frames(int frames, bool moving) {
    std::string out;
    for (int f = 0; f < frames; ++f) {
        const double t = moving ? f * 0.5 : 0;
        std::string picture(static_cast<std::size_t>(width) * height * 4, '\xff');
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < 3; ++c) {
                    const double value = 128 + 40 * std::sin(x / (3.0 + c) + t) +
                                         40 * std::sin(y / (2.5 + c) - 1.3 * t) +
                                         40 * std::sin(std::hypot(x - 160, y - 120) / (4.0 + c) - 0.9 * t);
                    picture[(static_cast<std::size_t>(y) * width + x) * 4 + c] =
                        static_cast<char>(std::clamp(static_cast<int>(value), 0, 255));
                }
        out += picture;
    }
    return out;
}

bool machine_has(const char* codec) {
    HostRun run = run_program({"check"});
    const std::size_t at = run.out.find(std::string("\"") + codec + "\": [");
    return at != std::string::npos && run.out.compare(at + std::string(codec).size() + 4, 2, "[]") != 0;
}

// Encodes `frames` (RGBA, width x height at fps) with `extra` arguments into `out`.
HostRun encode(const std::string& out, const std::string& frames, const std::vector<std::string>& extra) {
    std::vector<std::string> more = {"--fps-num", std::to_string(fps), "--hw", "0"};
    more.insert(more.end(), extra.begin(), extra.end());
    const std::vector<std::string> args =
        encode_args(out, width, height, static_cast<int>(frames.size() / (width * height * 4)), more);
    HostOptions options;
    options.input = frames;
    return run_program(args, options);
}

struct Packet {
    double time;  // decode time, seconds
    double bits;
};

std::vector<Packet> video_packets(const std::string& path) {
    std::vector<Packet> packets;
    for (const auto& row : ffprobe_rows(path, "-select_streams v:0 -show_entries packet=dts_time,size"))
        if (row.size() == 2) packets.push_back({std::atof(row[0].c_str()), 8.0 * std::atof(row[1].c_str())});
    return packets;
}

// The most bits of the packets in any window of `seconds` that starts at a packet.
double most_bits_in(const std::vector<Packet>& packets, double seconds) {
    double most = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        double bits = 0;
        for (std::size_t j = i; j < packets.size() && packets[j].time < packets[i].time + seconds - 1e-9; ++j)
            bits += packets[j].bits;
        most = std::max(most, bits);
    }
    return most;
}

double total_bits(const std::vector<Packet>& packets) {
    double bits = 0;
    for (const Packet& packet : packets) bits += packet.bits;
    return bits;
}

// The value of `key` in the options string libx264 or libx265 writes into its
// stream; nullopt without such a string or key.
std::optional<std::string> recorded_option(const std::string& path, const std::string& key) {
    const std::string bytes = read_file(path);
    const std::size_t options_at = bytes.find("options: ");
    if (options_at == std::string::npos) return std::nullopt;
    const std::size_t at = bytes.find(" " + key + "=", options_at);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t value = at + key.size() + 2;
    return bytes.substr(value, bytes.find_first_of(" \n", value) - value);
}

struct LimitCase {
    const char* codec;
    const char* mode;  // cbr or peak
};

void PrintTo(const LimitCase& c, std::ostream* out) {
    *out << c.codec << " " << c.mode;
}

class RateControlLimits : public ::testing::TestWithParam<LimitCase> {};

// Four seconds of busy content at 500 kbit/s. cbr: the whole within 10% of the rate
// and no one-second window above 1.5 times it. peak (1 Mbit/s, a 0.5 Mbit buffer):
// no window of T seconds above peak x T + buffer.
TEST_P(RateControlLimits, TheRateStaysWithinItsBounds) {
    const LimitCase& c = GetParam();
    if (!machine_has(c.codec)) GTEST_SKIP() << "check lists no " << c.codec << " encoder here";
    const double rate = 500000, peak = 1000000, buffer = 500000;
    TempDir dir;
    const std::string out = dir.file("r.mp4");
    const bool is_peak = std::string(c.mode) == "peak";
    std::vector<std::string> extra = {"--codec", c.codec, "--rate-control", c.mode, "--bitrate", "500000"};
    if (is_peak) extra.insert(extra.end(), {"--peak-bitrate", "1000000", "--buffer-size", "500000"});
    HostRun run = encode(out, busy_frames(4 * fps), extra);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    const std::vector<Packet> packets = video_packets(out);
    ASSERT_EQ(packets.size(), static_cast<std::size_t>(4 * fps));
    if (is_peak) {
        for (double seconds : {0.25, 0.5, 1.0, 2.0, 4.0}) {
            SCOPED_TRACE(seconds);
            EXPECT_LE(most_bits_in(packets, seconds), peak * seconds + buffer);
        }
    } else {
        EXPECT_NEAR(total_bits(packets) / 4.0, rate, rate * 0.10);
        EXPECT_LE(most_bits_in(packets, 1.0), 1.5 * rate);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, RateControlLimits,
                         ::testing::Values(LimitCase{"h264", "cbr"}, LimitCase{"hevc", "cbr"}, LimitCase{"av1", "cbr"},
                                           LimitCase{"h264", "peak"}, LimitCase{"hevc", "peak"}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) {
                             return std::string(info.param.codec) + "_" + info.param.mode;
                         });

// AV1 at a constant rate is libaom's; it opens at every speed against quality.
TEST(RateControlAv1, ConstantRateAtEverySpeed) {
    if (!machine_has("av1")) GTEST_SKIP() << "check lists no av1 encoder here";
    for (const char* quality : {"0", "30", "70", "100"}) {
        SCOPED_TRACE(quality);
        TempDir dir;
        const std::string out = dir.file("a.mp4");
        HostRun run = encode(out, busy_frames(3), {"--codec", "av1", "--rate-control", "cbr", "--quality", quality});
        EXPECT_EQ(run.exit_code, 0) << run.out;
        EXPECT_EQ(ffprobe_value(out, "-select_streams v:0 -show_entries stream=codec_name"), "av1");
    }
}

// Mean PSNR of the decoded file against the pictures the program encoded (its own
// conversion of the RGBA frames).
double psnr_against(const std::string& path, const std::string& rgba_frames, const TempDir& dir) {
    const std::size_t rgba_size = static_cast<std::size_t>(width) * height * 4;
    const std::size_t nv12_size = static_cast<std::size_t>(width) * height * 3 / 2;
    std::string reference(rgba_frames.size() / rgba_size * nv12_size, '\0');
    for (std::size_t f = 0; f * rgba_size < rgba_frames.size(); ++f)
        input_format(FrameFormat::rgba)
            .to_nv12(reinterpret_cast<const std::uint8_t*>(rgba_frames.data() + f * rgba_size), width, height,
                     reinterpret_cast<std::uint8_t*>(reference.data() + f * nv12_size));
    const std::string ref_path = dir.file("ref.nv12"), stats = dir.file("psnr.txt");
    EXPECT_TRUE(write_file(ref_path, reference));
    EXPECT_TRUE(run_ffmpeg("-i " + shell_quote(path) + " -f rawvideo -pix_fmt nv12 -s " + std::to_string(width) + "x" +
                           std::to_string(height) + " -r " + std::to_string(fps) + " -i " + shell_quote(ref_path) +
                           " -lavfi psnr=stats_file=" + shell_quote(stats) + " -f null -"));
    double sum = 0;
    int count = 0;
    std::ifstream lines(stats);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find("psnr_avg:");
        if (at == std::string::npos) continue;
        const std::string value = line.substr(at + 9, line.find(' ', at) - at - 9);
        sum += value == "inf" ? 100.0 : std::atof(value.c_str());
        ++count;
    }
    EXPECT_GT(count, 0);
    return count ? sum / count : 0;
}

class ConstantQuality : public ::testing::TestWithParam<const char*> {};

// Levels 30, 50, 70 and 90 on a still and a busy source: the file grows with the
// level and with the content, and the decoded pictures come closer to the input as
// the level rises.
TEST_P(ConstantQuality, SizeAndFidelityRiseWithTheLevel) {
    const char* codec = GetParam();
    if (!machine_has(codec)) GTEST_SKIP() << "check lists no " << codec << " encoder here";
    TempDir dir;
    const std::string busy = plasma_frames(fps / 2, true), still = plasma_frames(fps / 2, false);
    double last_busy_size = 0, last_still_size = 0, last_psnr = 0;
    for (const char* level : {"30", "50", "70", "90"}) {
        SCOPED_TRACE(level);
        const std::string busy_out = dir.file(std::string("b") + level + ".mp4");
        const std::string still_out = dir.file(std::string("s") + level + ".mp4");
        for (const auto& [out, frames] : {std::pair{busy_out, busy}, std::pair{still_out, still}}) {
            HostRun run = encode(out, frames,
                                 {"--codec", codec, "--rate-control", "constant-quality", "--target-quality", level,
                                  "--bitrate", "200000"});
            ASSERT_EQ(run.exit_code, 0) << run.out;
        }
        const double busy_size = static_cast<double>(file_bytes(busy_out));
        const double still_size = static_cast<double>(file_bytes(still_out));
        const double psnr = psnr_against(busy_out, busy, dir);
        EXPECT_GT(busy_size, last_busy_size);
        EXPECT_GT(still_size, last_still_size);
        EXPECT_GT(busy_size, still_size);
        EXPECT_GT(psnr, last_psnr);
        last_busy_size = busy_size;
        last_still_size = still_size;
        last_psnr = psnr;
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, ConstantQuality, ::testing::Values("h264", "hevc", "av1"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

struct RecordedCase {
    const char* codec;
    std::vector<std::string> extra;
    std::vector<std::pair<std::string, std::string>> options;  // key and value the stream records
};

void PrintTo(const RecordedCase& c, std::ostream* out) {
    *out << c.codec;
    for (const std::string& word : c.extra) *out << " " << word;
}

class RateControlRecorded : public ::testing::TestWithParam<RecordedCase> {};

// The mode and its numbers reach libx264 and libx265, read back from the options
// string each writes into its stream (rates there in kbit/s). Without --rate-control
// the mode is the mean rate unconstrained, as it always was.
TEST_P(RateControlRecorded, TheEncoderRecordsTheSettings) {
    const RecordedCase& c = GetParam();
    TempDir dir;
    const std::string out = dir.file("o.mp4");
    std::vector<std::string> extra = {"--codec", c.codec};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    HostRun run = encode(out, plasma_frames(2, false), extra);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    if (!recorded_option(out, "rc")) GTEST_SKIP() << "the " << c.codec << " encoder here records no options";
    for (const auto& [key, value] : c.options) {
        SCOPED_TRACE(key);
        EXPECT_EQ(recorded_option(out, key).value_or("(none)"), value);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RateControlRecorded,
    ::testing::Values(
        RecordedCase{"h264", {"--bitrate", "600000"}, {{"rc", "abr"}, {"bitrate", "600"}, {"vbv_maxrate", "(none)"}}},
        RecordedCase{"h264", {"--rate-control", "vbr", "--bitrate", "600000"}, {{"rc", "abr"}, {"bitrate", "600"}}},
        RecordedCase{"h264",
                     {"--rate-control", "cbr", "--bitrate", "600000"},
                     {{"rc", "cbr"}, {"bitrate", "600"}, {"vbv_maxrate", "600"}, {"vbv_bufsize", "600"}}},
        RecordedCase{
            "h264",
            {"--rate-control", "peak", "--bitrate", "600000", "--peak-bitrate", "900000", "--buffer-size", "300000"},
            {{"rc", "abr"}, {"bitrate", "600"}, {"vbv_maxrate", "900"}, {"vbv_bufsize", "300"}}},
        RecordedCase{"h264",
                     {"--rate-control", "peak", "--bitrate", "600000"},
                     {{"vbv_maxrate", "1200"}, {"vbv_bufsize", "600"}}},
        RecordedCase{"h264", {"--rate-control", "constant-quality"}, {{"rc", "crf"}, {"crf", "23.0"}}},
        // A rate beside constant quality is ignored (refused under --strict 1).
        RecordedCase{"h264",
                     {"--rate-control", "constant-quality", "--bitrate", "600000"},
                     {{"rc", "crf"}, {"crf", "23.0"}, {"bitrate", "(none)"}, {"vbv_maxrate", "(none)"}}},
        RecordedCase{"h264",
                     {"--rate-control", "constant-quality", "--target-quality", "100"},
                     {{"rc", "crf"}, {"crf", "10.0"}}},
        RecordedCase{
            "h264", {"--rate-control", "constant-quality", "--target-quality", "0"}, {{"rc", "crf"}, {"crf", "51.0"}}},
        RecordedCase{"hevc", {"--bitrate", "600000"}, {{"rc", "abr"}, {"bitrate", "600"}}},
        RecordedCase{"hevc",
                     {"--rate-control", "cbr", "--bitrate", "600000", "--buffer-size", "1200000"},
                     {{"rc", "cbr"}, {"vbv-maxrate", "600"}, {"vbv-bufsize", "1200"}}},
        RecordedCase{"hevc",
                     {"--rate-control", "peak", "--bitrate", "600000", "--peak-bitrate", "800000"},
                     {{"rc", "abr"}, {"vbv-maxrate", "800"}, {"vbv-bufsize", "600"}}},
        RecordedCase{"hevc", {"--rate-control", "constant-quality"}, {{"rc", "crf"}, {"crf", "24.0"}}},
        RecordedCase{"hevc",
                     {"--rate-control", "constant-quality", "--target-quality", "30"},
                     {{"rc", "crf"}, {"crf", "38.0"}}}),
    [](const ::testing::TestParamInfo<RecordedCase>& info) { return std::to_string(info.index); });

struct RefusedCase {
    std::vector<std::string> extra;
    const char* message;
};

void PrintTo(const RefusedCase& c, std::ostream* out) {
    for (const std::string& word : c.extra) *out << " " << word;
}

class RateControlRefused : public ::testing::TestWithParam<RefusedCase> {};

// Refused before a frame is read: the failure line, no file.
TEST_P(RateControlRefused, FailsBeforeTheFirstFrame) {
    const RefusedCase& c = GetParam();
    TempDir dir;
    const std::string out = dir.file("o.mp4");
    HostRun run = encode(out, plasma_frames(2, false), c.extra);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, failure_line(c.message));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RateControlRefused,
    ::testing::Values(
        RefusedCase{{"--rate-control", "crf"}, "--rate-control must be cbr, vbr, peak or constant-quality"},
        RefusedCase{{"--rate-control", "CBR"}, "--rate-control must be cbr, vbr, peak or constant-quality"},
        RefusedCase{{"--rate-control", "constant-quality", "--bitrate", "500000", "--strict", "1"},
                    "--bitrate does not apply to --rate-control constant-quality"},
        RefusedCase{{"--rate-control", "peak", "--bitrate", "500000", "--peak-bitrate", "400000"},
                    "--peak-bitrate must not be below the mean bit rate"},
        RefusedCase{{"--codec", "av1", "--rate-control", "peak"}, "the AV1 encoder has no rate control peak"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::to_string(info.index); });

}  // namespace
