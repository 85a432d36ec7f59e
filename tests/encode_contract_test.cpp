// `encode` as a host runs it: arguments, raw frames on standard input, one JSON line
// back, and the MP4 checked with ffprobe and ffmpeg.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "encode/convert.h"
#include "encode/input_format.h"
#include "support/document.h"
#include "support/ffmpeg_tools.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/host.h"
#include "support/json_text.h"
#include "support/wav.h"

// Test names and failures show a layout by its name.
void PrintTo(FrameFormat format, std::ostream* out) {
    *out << input_format(format).json_name;
}

namespace {

struct EncodeCase {
    const char* name;
    int width, height, fps_num, fps_den, frames;
    const char* input;  // a value of --input
    int audio_rate, audio_channels;
    std::int64_t wav_frames;      // 0: no --audio
    std::int64_t expected_audio;  // sample frames of the AAC track
    const char* hw;               // value of --hw, or nullptr
};

std::int64_t frame_time(std::int64_t i, int num, int den) {
    return i * den * 10000000 / num;
}

long long derived_bitrate(int width, int height, int num, int den) {
    long long b = static_cast<long long>(static_cast<double>(height) * width * (static_cast<double>(num) / den) * 0.12);
    return b < 200000 ? 200000 : b > 100000000 ? 100000000 : b;
}

bool digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}
// "%.1f" of a non-negative value.
bool one_decimal(const std::string& text) {
    return text.size() >= 3 && text[text.size() - 2] == '.' && digits(text.substr(0, text.size() - 2)) &&
           digits(text.substr(text.size() - 1));
}
bool one_of(const std::string& text, std::initializer_list<const char*> words) {
    for (const char* word : words)
        if (text == word) return true;
    return false;
}

// Member `key` of a parsed document as the program wrote it, replaced there by the
// string "#"; the value must have the shape `check` accepts, or the test fails.
template <class Check>
std::string take_value(JsonValue& document, const std::string& key, Check check) {
    for (JsonMember& member : document.members) {
        if (member.name != key) continue;
        std::string value = json_text(member.value);
        EXPECT_TRUE(check(value)) << key << ": " << value;
        member.value = JsonValue{};
        member.value.kind = JsonValue::Kind::string;
        member.value.text = "#";
        return value;
    }
    ADD_FAILURE() << "no " << key << " in " << json_text(document);
    return {};
}

void PrintTo(const EncodeCase& c, std::ostream* out) {
    *out << c.name;
}

class EncodeContract : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeContract, WritesTheFileTheLineDescribes) {
    const EncodeCase& c = GetParam();
    TempDir dir;
    const std::string out = dir.file("out.mp4");
    std::vector<std::string> args = {"encode",
                                     "--out",
                                     out,
                                     "--width",
                                     std::to_string(c.width),
                                     "--height",
                                     std::to_string(c.height),
                                     "--frames",
                                     std::to_string(c.frames),
                                     "--fps-num",
                                     std::to_string(c.fps_num),
                                     "--fps-den",
                                     std::to_string(c.fps_den),
                                     "--input",
                                     c.input};
    if (c.wav_frames > 0) {
        ASSERT_TRUE(write_wav(dir.file("in.wav"), c.audio_rate, c.audio_channels, c.wav_frames, square_wave));
        args.insert(args.end(), {"--audio", dir.file("in.wav")});
    }
    if (c.hw) args.insert(args.end(), {"--hw", c.hw});
    HostOptions options;
    for (int i = 0; i < c.frames; ++i)
        options.input +=
            std::string(c.input) == "i420" ? i420_frame(c.width, c.height, i) : rgba_blocks(c.width, c.height, i);

    HostRun run = run_program(args, options);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.err, "");
    ASSERT_TRUE(is_one_line(run.out)) << run.out;

    // Every member in its place and format; the values that vary from run to run are
    // checked for their format and then masked.
    const bool audio = c.wav_frames > 0;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.6f", frame_time(c.frames, c.fps_num, c.fps_den) / 10000000.0);
    JsonValue line;
    ASSERT_EQ(parse_json(run.out.substr(0, run.out.size() - 1), line, JsonLayout::program), "") << run.out;
    const std::string bytes = take_value(line, "bytes", digits);
    take_value(line, "encoder", [](const std::string& v) { return one_of(v, {"\"software\"", "\"hardware\""}); });
    const std::string hardware_allowed = take_value(line, "hardware_allowed", [](const std::string& v) {
        return one_of(v, {"true", "false"});
    });
    for (const char* key : {"read_ms", "convert_ms", "write_ms", "finalize_ms"}) take_value(line, key, one_decimal);
    take_value(line, "wall_ms", digits);
    EXPECT_EQ(json_text(line),
              "{\"ok\": true, \"error\": \"\", \"frames\": " + std::to_string(c.frames) + ", \"seconds\": " + seconds +
                  ", \"width\": " + std::to_string(c.width) + ", \"height\": " + std::to_string(c.height) +
                  ", \"fps\": \"" + std::to_string(c.fps_num) + "/" + std::to_string(c.fps_den) +
                  "\", \"has_audio\": " + (audio ? "true" : "false") +
                  ", \"audio_rate\": " + std::to_string(audio ? c.audio_rate : 0) + ", \"audio_channels\": " +
                  std::to_string(audio ? c.audio_channels : 0) + ", \"bytes\": \"#\", \"bitrate\": " +
                  std::to_string(derived_bitrate(c.width, c.height, c.fps_num, c.fps_den)) +
                  ", \"encoder\": \"#\", \"hardware_allowed\": \"#\", \"read_ms\": \"#\", "
                  "\"convert_ms\": \"#\", \"write_ms\": \"#\", \"finalize_ms\": \"#\", \"wall_ms\": \"#\", "
                  "\"input\": \"" +
                  c.input + "\", \"codec\": \"h264\", \"version\": \"1.4.0\"}");
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(std::stoll(bytes), static_cast<long long>(std::filesystem::file_size(out)));
    if (c.hw && std::string(c.hw) == "0") {
        EXPECT_EQ(hardware_allowed, "false");
    }

    // The video as an independent reader sees it.
    auto video = ffprobe_fields(out, "-count_frames -select_streams v:0 -show_streams");
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["profile"], "High");
    EXPECT_EQ(video["width"], std::to_string(c.width));
    EXPECT_EQ(video["height"], std::to_string(c.height));
    EXPECT_EQ(video["color_space"], "bt709");
    EXPECT_EQ(video["color_primaries"], "bt709");
    EXPECT_EQ(video["color_transfer"], "bt709");
    EXPECT_EQ(video["color_range"], "tv");
    EXPECT_EQ(video["field_order"], "progressive");
    EXPECT_EQ(video["sample_aspect_ratio"], "1:1");
    EXPECT_EQ(video["nb_read_frames"], std::to_string(c.frames));
    EXPECT_EQ(video["avg_frame_rate"], std::to_string(c.fps_num) + "/" + std::to_string(c.fps_den));
    EXPECT_EQ(video["start_time"], "0.000000");
    // The container carries the colour description too, not only the stream.
    EXPECT_NE(read_file(out).find("colrnclx"), std::string::npos);

    auto sound = ffprobe_fields(out, "-select_streams a:0 -show_streams");
    if (!audio) {
        EXPECT_TRUE(sound.empty());
        return;
    }
    EXPECT_EQ(sound["codec_name"], "aac");
    EXPECT_EQ(sound["profile"], "LC");
    EXPECT_EQ(sound["sample_rate"], std::to_string(c.audio_rate));
    EXPECT_EQ(sound["channels"], std::to_string(c.audio_channels));
    // The encoder delay is hidden: the track starts at 0 and is as long as was fed.
    EXPECT_EQ(sound["start_time"], "0.000000");
    EXPECT_EQ(sound["duration_ts"], std::to_string(c.expected_audio));
    const double target = c.audio_channels == 2 ? 160000 : 96000;
    if (c.expected_audio >= c.audio_rate) {
        EXPECT_NEAR(std::stod(sound["bit_rate"]), target, target * 0.25);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeContract,
    ::testing::Values(
        // A WAV longer than the video: the audio ends half a second past the last
        // frame's time (frame 23 at 9583333: (9583333 + 5000000) * 48000 / 10^7).
        EncodeCase{"rgba_24fps_long_stereo_wav", 160, 120, 24, 1, 24, "rgba", 48000, 2, 144000, 69999, nullptr},
        // A WAV shorter than the video: the audio ends where the WAV does.
        EncodeCase{"i420_ntsc_short_mono_wav", 96, 64, 30000, 1001, 30, "i420", 44100, 1, 17640, 17640, nullptr},
        EncodeCase{"rgba_30fps_no_audio_software_only", 320, 240, 30, 1, 30, "rgba", 0, 0, 0, 0, "0"},
        EncodeCase{"one_frame_at_24fps", 64, 48, 24, 1, 1, "rgba", 0, 0, 0, 0, nullptr},
        // Below 2 frames per second the end of the video decides: 6666666 * 44100 /
        // 10^7 + 0.5 = 29400.497, so 29400 rather than the truncated 29399.
        EncodeCase{"slow_rate_final_target_rounds_half_up", 64, 48, 3, 2, 1, "rgba", 44100, 2, 88200, 29400, nullptr},
        // A 10-second video at 1 frame per second: the final target is 441000.
        // A frame of a million seconds still fits the track's sample durations.
        EncodeCase{"a_million_seconds_per_frame", 64, 48, 1, 1000000, 2, "rgba", 0, 0, 0, 0, "0"},
        EncodeCase{"ten_seconds_at_1fps_final_target", 64, 48, 1, 1, 10, "rgba", 44100, 1, 500000, 441000, "0"}),
    [](const ::testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

// Frame times as the file holds them, mapped back to 100-ns units: exact, with the
// durations the command computed, and the track ending at the video's end.
TEST(EncodeTimes, FileHoldsTheFrameTimesExactly) {
    struct Rate {
        int num, den, frames;
    };
    for (Rate rate : {Rate{30000, 1001, 6}, Rate{30, 1, 30}, Rate{24, 1, 4}}) {
        SCOPED_TRACE(std::to_string(rate.num) + "/" + std::to_string(rate.den));
        TempDir dir;
        const std::string out = dir.file("t.mp4");
        HostOptions options;
        options.input = rgba_stream(64, 48, rate.frames);
        HostRun run = run_program(
            {"encode", "--out", out, "--width", "64", "--height", "48", "--frames", std::to_string(rate.frames),
             "--fps-num", std::to_string(rate.num), "--fps-den", std::to_string(rate.den), "--hw", "0"},
            options);
        ASSERT_EQ(run.exit_code, 0) << run.out;
        auto video = ffprobe_fields(out, "-select_streams v:0 -show_streams");
        int tb_num = 0, tb_den = 0;
        ASSERT_EQ(std::sscanf(video["time_base"].c_str(), "%d/%d", &tb_num, &tb_den), 2);
        std::vector<std::int64_t> times;
        for (const auto& row : ffprobe_rows(out, "-select_streams v:0 -show_entries packet=pts,duration")) {
            ASSERT_EQ(row.size(), 2u);
            std::int64_t pts = std::stoll(row[0]), duration = std::stoll(row[1]);
            std::int64_t time = pts * 10000000 * tb_num / tb_den;
            std::int64_t end = (pts + duration) * 10000000 * tb_num / tb_den;
            times.push_back(time);
            // Each frame lasts until the next one starts.
            std::int64_t i = 0;
            while (frame_time(i, rate.num, rate.den) < time) ++i;
            EXPECT_EQ(time, frame_time(i, rate.num, rate.den));
            EXPECT_EQ(end, frame_time(i + 1, rate.num, rate.den));
        }
        std::sort(times.begin(), times.end());
        ASSERT_EQ(times.size(), static_cast<std::size_t>(rate.frames));
        for (int i = 0; i < rate.frames; ++i) EXPECT_EQ(times[i], frame_time(i, rate.num, rate.den));
        EXPECT_EQ(std::stoll(video["duration_ts"]) * 10000000 * tb_num / tb_den,
                  frame_time(rate.frames, rate.num, rate.den));
    }
    // The worked values.
    EXPECT_EQ(frame_time(1, 30000, 1001), 333666);
    EXPECT_EQ(frame_time(2, 30000, 1001), 667333);
    EXPECT_EQ(frame_time(3, 30000, 1001), 1001000);
    EXPECT_EQ(frame_time(30, 30, 1), 10000000);
}

struct Plane {
    int width, height;
    std::vector<std::uint8_t> bytes;  // NV12
};

double block_mean(const std::vector<std::uint8_t>& nv12, int width, int height, int plane_channel, int x0, int y0,
                  int x1, int y1) {
    // plane_channel: 0 luma, 1 U, 2 V (chroma coordinates in half resolution)
    double sum = 0;
    int count = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            std::size_t at = plane_channel == 0 ? static_cast<std::size_t>(y) * width + x
                                                : static_cast<std::size_t>(width) * height +
                                                      static_cast<std::size_t>(y) * width + x * 2 + (plane_channel - 1);
            sum += nv12[at];
            ++count;
        }
    }
    return sum / count;
}

// The test picture in each layout a host may send.
std::string packed_frame(FrameFormat format, int width, int height, int frame) {
    std::string rgba = rgba_blocks(width, height, frame);
    if (format == FrameFormat::bgra) {
        for (std::size_t at = 0; at < rgba.size(); at += 4) std::swap(rgba[at], rgba[at + 2]);
    } else if (format == FrameFormat::nv12 || format == FrameFormat::i420) {
        std::string nv12(static_cast<std::size_t>(width) * height * 3 / 2, '\0');
        input_format(FrameFormat::rgba)
            .to_nv12(reinterpret_cast<const std::uint8_t*>(rgba.data()), width, height,
                     reinterpret_cast<std::uint8_t*>(nv12.data()));
        if (format == FrameFormat::nv12) return nv12;
        // The same picture with its chroma pairs split into a U and a V plane.
        const std::size_t luma = static_cast<std::size_t>(width) * height, quarter = luma / 4;
        std::string i420 = nv12;
        for (std::size_t c = 0; c < quarter; ++c) {
            i420[luma + c] = nv12[luma + 2 * c];
            i420[luma + quarter + c] = nv12[luma + 2 * c + 1];
        }
        return i420;
    }
    return rgba;
}

class EncodePixels : public ::testing::TestWithParam<FrameFormat> {};

// A frame decoded back matches the conversion's own output: the BT.709 matrix, the
// limited range and the chroma order survive the encoder and the container, and the
// document names the layout that was read.
TEST_P(EncodePixels, DecodedFrameMatchesTheConversion) {
    const FrameFormat format = GetParam();
    const char* name = input_format(format).json_name;
    const int width = 128, height = 64;
    TempDir dir;
    const std::string out = dir.file("p.mp4");
    HostOptions options;
    for (int i = 0; i < 3; ++i) options.input += packed_frame(format, width, height, i);
    HostRun run =
        run_program({"encode", "--out", out, "--width", std::to_string(width), "--height", std::to_string(height),
                     "--frames", "3", "--input", name, "--bitrate", "20000000", "--hw", "0"},
                    options);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_NE(run.out.find(std::string("\"input\": \"") + name + "\""), std::string::npos) << run.out;

    std::string decoded;
    ASSERT_TRUE(run_ffmpeg("-i " + shell_quote(out) + " -frames:v 1 -f rawvideo -pix_fmt nv12 -", &decoded));
    const std::size_t picture = static_cast<std::size_t>(width) * height * 3 / 2;
    ASSERT_EQ(decoded.size(), picture);
    std::vector<std::uint8_t> got(decoded.begin(), decoded.end());

    // Every layout of the same picture converts to the same NV12 as RGBA does.
    std::string rgba = rgba_blocks(width, height, 0);
    std::vector<std::uint8_t> want(picture);
    input_format(FrameFormat::rgba)
        .to_nv12(reinterpret_cast<const std::uint8_t*>(rgba.data()), width, height, want.data());
    std::string frame = packed_frame(format, width, height, 0);
    std::vector<std::uint8_t> converted(picture);
    input_format(format).to_nv12(reinterpret_cast<const std::uint8_t*>(frame.data()), width, height, converted.data());
    ASSERT_EQ(converted, want);

    // Over whole planes, edges included: a chroma sample out of place (one position
    // off gives about 4 here) or a plane out of order costs far more than the
    // encoder's error at this bit rate.
    const std::size_t luma = static_cast<std::size_t>(width) * height;
    double luma_error = 0, chroma_error = 0;
    for (std::size_t i = 0; i < picture; ++i) (i < luma ? luma_error : chroma_error) += std::abs(got[i] - want[i]);
    EXPECT_LT(luma_error / luma, 1.0);
    EXPECT_LT(chroma_error / (picture - luma), 1.0);

    const int bw = width / 4, bh = height / 2, margin = 4;
    for (int block = 0; block < 8; ++block) {
        SCOPED_TRACE("block " + std::to_string(block));
        int x0 = (block % 4) * bw + margin, y0 = (block / 4) * bh + margin;
        int x1 = x0 + bw - 2 * margin, y1 = y0 + bh - 2 * margin;
        EXPECT_NEAR(block_mean(got, width, height, 0, x0, y0, x1, y1),
                    block_mean(want, width, height, 0, x0, y0, x1, y1), 2.0);
        for (int channel : {1, 2}) {
            EXPECT_NEAR(block_mean(got, width, height, channel, x0 / 2, y0 / 2, x1 / 2, y1 / 2),
                        block_mean(want, width, height, channel, x0 / 2, y0 / 2, x1 / 2, y1 / 2), 2.0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, EncodePixels, ::testing::ValuesIn([] {
                             std::vector<FrameFormat> formats;
                             for (const InputFormat& row : input_formats()) formats.push_back(row.format);
                             return formats;
                         }()),
                         [](const ::testing::TestParamInfo<FrameFormat>& info) {
                             return std::string(input_format(info.param).json_name);
                         });

// I420 input keeps its planes: Y, then U and V interleaved in that order.
TEST(EncodeI420Pixels, I420PlanesArriveInPlace) {
    const int width = 64, height = 64;
    TempDir dir;
    const std::string out = dir.file("i.mp4");
    HostOptions options;
    for (int i = 0; i < 2; ++i) options.input += i420_frame(width, height, 0);
    HostRun run = run_program({"encode", "--out", out, "--width", "64", "--height", "64", "--frames", "2", "--input",
                               "i420", "--bitrate", "20000000", "--hw", "0"},
                              options);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    std::string decoded;
    ASSERT_TRUE(run_ffmpeg("-i " + shell_quote(out) + " -frames:v 1 -f rawvideo -pix_fmt nv12 -", &decoded));
    ASSERT_EQ(decoded.size(), static_cast<std::size_t>(width * height * 3 / 2));
    std::vector<std::uint8_t> got(decoded.begin(), decoded.end());
    std::string source = i420_frame(width, height, 0);
    std::vector<std::uint8_t> want(got.size());
    i420_to_nv12(reinterpret_cast<const std::uint8_t*>(source.data()), width, height, want.data());
    // Quadrants of the chroma planes, away from the edges between them.
    for (int qy = 0; qy < 2; ++qy) {
        for (int qx = 0; qx < 2; ++qx) {
            int x0 = qx * 16 + 3, y0 = qy * 16 + 3;
            for (int channel : {1, 2}) {
                EXPECT_NEAR(block_mean(got, width, height, channel, x0, y0, x0 + 10, y0 + 10),
                            block_mean(want, width, height, channel, x0, y0, x0 + 10, y0 + 10), 2.0);
            }
        }
    }
    EXPECT_NEAR(block_mean(got, width, height, 0, 4, 4, 60, 60), block_mean(want, width, height, 0, 4, 4, 60, 60), 1.5);
}

// A host that sees a failure finds no file and one failure line.
TEST(EncodeContractFailures, ShortInputLeavesNoFile) {
    TempDir dir;
    const std::string out = dir.file("short.mp4");
    HostOptions options;
    options.input = rgba_stream(64, 48, 2) + std::string(64 * 48 * 2, '\0');  // 2.5 frames
    HostRun run = run_program({"encode", "--out", out, "--width", "64", "--height", "48", "--frames", "10"}, options);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, failure_line("the frame stream ended after 2 of 10 frames"));
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(EncodeContractFailures, MissingDirectoryFailsBothAttempts) {
    TempDir dir;
    const std::string out = dir.file("missing/out.mp4");
    HostRun run = run_program({"encode", "--out", out, "--width", "64", "--height", "48", "--frames", "1"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, failure_line("cannot create the MP4 file (0x80070003)"));
}

// A 64 x 48 two-frame software encode with `extra` arguments, and the value of
// `key` in the options libx264 writes into the stream: "" without such a key,
// nullopt when the encoder is not libx264.
std::optional<std::string> x264_option_of_encode(const std::vector<std::string>& extra, const std::string& key) {
    TempDir dir;
    const std::string out = dir.file("out.mp4");
    std::vector<std::string> args = {"encode", "--out",    out, "--width", "64", "--height",
                                     "48",     "--frames", "2", "--hw",    "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    HostOptions options;
    options.input = rgba_stream(64, 48, 2);
    HostRun run = run_program(args, options);
    EXPECT_EQ(run.exit_code, 0) << run.out;
    const std::string bytes = read_file(out);
    const std::size_t options_at = bytes.find("options: ");
    if (options_at == std::string::npos) return std::nullopt;
    const std::size_t at = bytes.find(" " + key + "=", options_at);
    if (at == std::string::npos) return std::string();
    const std::size_t value = at + key.size() + 2;
    return bytes.substr(value, bytes.find(' ', value) - value);
}

// --threads caps the encoder's worker threads, whatever the cores of the machine, at
// most 16 (what Microsoft's H.264 encoder documents); without it (or with 0 or less)
// the encoder chooses, up to its own limit. libx264 records the count it ran with in
// the stream.
TEST(EncodeThreads, TheCountReachesTheEncoder) {
    struct Case {
        const char* value;    // of --threads, or nullptr
        const char* threads;  // libx264's count, or nullptr for its own choice
    };
    // A count beyond 32 bits is the largest the option holds, taken as the most the
    // encoder is given (16), never its low bits (1 for both of the last two).
    for (const Case& c : {Case{"1", "1"}, Case{"3", "3"}, Case{"12", "12"}, Case{"16", "16"}, Case{"17", "16"},
                          Case{"64", "16"}, Case{"0", nullptr}, Case{"-2", nullptr}, Case{nullptr, nullptr},
                          Case{"4294967297", "16"}, Case{"-4294967295", nullptr}}) {
        SCOPED_TRACE(c.value ? c.value : "absent");
        std::vector<std::string> extra;
        if (c.value) extra = {"--threads", c.value};
        const std::optional<std::string> threads = x264_option_of_encode(extra, "threads");
        if (!threads) GTEST_SKIP() << "the software H.264 encoder here is not libx264";
        ASSERT_FALSE(threads->empty());
        if (c.threads) {
            EXPECT_EQ(*threads, c.threads);
        } else {
            EXPECT_GE(std::stoi(*threads), 1);
            EXPECT_LE(std::stoi(*threads), 8);
        }
    }
}

// --quality reaches libx264 as its preset, seen in the options it writes into the
// stream: each preset has its own subpel refinement (subme). Absent is 70, "faster";
// values outside 0..100 are taken as the nearer end, a value without digits as 0.
TEST(EncodeQuality, ThePresetReachesTheEncoder) {
    struct Case {
        const char* value;  // of --quality, or nullptr
        const char* subme;  // of the preset that value gives
        const char* preset;
    };
    for (const Case& c : {Case{nullptr, "4", "faster"}, Case{"70", "4", "faster"}, Case{"0", "0", "ultrafast"},
                          Case{"-5", "0", "ultrafast"}, Case{"15", "0", "ultrafast"}, Case{"16", "1", "superfast"},
                          Case{"40", "2", "veryfast"}, Case{"80", "6", "fast"}, Case{"90", "7", "medium"},
                          Case{"100", "8", "slow"}, Case{"4000", "8", "slow"}, Case{"4294967366", "8", "slow"},
                          Case{"abc", "0", "ultrafast"}}) {  // no digits: 0, not the default
        SCOPED_TRACE(c.value ? c.value : "absent");
        std::vector<std::string> extra;
        if (c.value) extra = {"--quality", c.value};
        const std::optional<std::string> subme = x264_option_of_encode(extra, "subme");
        if (!subme) GTEST_SKIP() << "the software H.264 encoder here is not libx264";
        EXPECT_EQ(*subme, c.subme) << "expected " << c.preset;
    }
}

// The frames stay on the pipe after the last one is read: the run ends without
// waiting for the host to close it.
TEST(EncodeContractFailures, HostKeepingThePipeOpenDoesNotHoldTheRun) {
    TempDir dir;
    const std::string out = dir.file("open.mp4");
    HostOptions options;
    options.input = rgba_stream(64, 48, 3);
    options.keep_input_open = true;
    options.timeout_seconds = 30;
    HostRun run = run_program({"encode", "--out", out, "--width", "64", "--height", "48", "--frames", "3"}, options);
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_TRUE(std::filesystem::exists(out));
}

// Bytes past frame N (more frames, a partial one) are never read: the file has N
// frames and the run answers with the pipe still open.
TEST(EncodeContractFailures, DataPastTheLastFrameIsIgnored) {
    TempDir dir;
    const std::string out = dir.file("past.mp4");
    HostOptions options;
    options.input = rgba_stream(64, 48, 5) + std::string(100, '\x7f');
    options.keep_input_open = true;
    options.timeout_seconds = 30;
    HostRun run = run_program({"encode", "--out", out, "--width", "64", "--height", "48", "--frames", "3"}, options);
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(json_member(run.out, "", "frames"), "3");
    EXPECT_EQ(ffprobe_value(out, "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames"), "3");
}

}  // namespace
