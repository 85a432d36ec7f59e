// `encode --framed 1` as a live host drives it: chunks of video at the host's own
// times, key frames on request and PCM audio on one standard input, checked with
// ffprobe (and probe's luma and onsets for the sync).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/document.h"
#include "support/ffmpeg_tools.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/host.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

constexpr int width = 64, height = 48;
constexpr std::int64_t second = 10000000;  // 100-ns units

std::string little_endian(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
}

std::string chunk(const char* kind, const std::string& payload, std::int64_t time) {
    return std::string(kind, 4) + little_endian(payload.size(), 4) +
           little_endian(static_cast<std::uint64_t>(time), 8) + payload;
}

std::string grey_frame(int value) {
    std::string frame;
    for (int i = 0; i < width * height; ++i) frame += {char(value), char(value), char(value), char(255)};
    return frame;
}

// Stereo 48 kHz PCM: `frames` sample frames of silence, with a full-scale click at
// `click` (or none when negative).
std::string pcm(int frames, int click = -1) {
    std::string out;
    for (int i = 0; i < frames; ++i) {
        const std::int16_t v = (click >= 0 && i >= click && i < click + 48) ? 30000 : 0;
        out += little_endian(static_cast<std::uint16_t>(v), 2) + little_endian(static_cast<std::uint16_t>(v), 2);
    }
    return out;
}

// A tone, so the decoded audio is not silence and its length can be measured.
std::string tone(int frames, int start) {
    std::string out;
    for (int i = 0; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>(8000 * std::sin((start + i) * 2 * M_PI * 440 / 48000));
        out += little_endian(static_cast<std::uint16_t>(v), 2) + little_endian(static_cast<std::uint16_t>(v), 2);
    }
    return out;
}

std::vector<std::string> framed_args(const std::string& out, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {
        "encode",   "--out", out,    "--width", std::to_string(width), "--height", std::to_string(height),
        "--framed", "1",     "--hw", "0"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

HostRun encode_framed(const std::string& out, const std::string& input, std::vector<std::string> more = {}) {
    HostOptions options;
    options.input = input;
    return run_program(framed_args(out, std::move(more)), options);
}

// Each video packet's presentation time in 100-ns units, from pts times the time base.
std::vector<std::int64_t> video_times(const std::string& path) {
    const std::string base = ffprobe_value(path, "-select_streams v:0 -show_entries stream=time_base");
    const long long num = std::stoll(base.substr(0, base.find('/')));
    const long long den = std::stoll(base.substr(base.find('/') + 1));
    std::vector<std::int64_t> times;
    for (const auto& row : ffprobe_rows(path, "-select_streams v:0 -show_entries packet=pts")) {
        const long double t = static_cast<long double>(std::stoll(row.at(0))) * num * second / den;
        times.push_back(static_cast<std::int64_t>(std::llround(t)));
    }
    return times;
}

double stream_duration(const std::string& path, const char* stream) {
    return std::stod(ffprobe_value(path, std::string("-select_streams ") + stream + " -show_entries stream=duration"));
}

// ---- video times ----

struct TimesCase {
    const char* name;
    std::vector<std::int64_t> times;  // as sent; the first is time zero
};

class FramedTimes : public ::testing::TestWithParam<TimesCase> {};

TEST_P(FramedTimes, EveryFrameKeepsTheTimeItWasSentAt) {
    TempDir dir;
    const std::vector<std::int64_t>& sent = GetParam().times;
    std::string input;
    for (std::size_t i = 0; i < sent.size(); ++i)
        input += chunk(i % 3 == 1 ? "VIDK" : "VID0", rgba_blocks(width, height, int(i)), sent[i]);
    input += chunk("END0", "", 0);
    const std::string out = dir.file("times.mp4");
    const HostRun run = encode_framed(out, input, {"--fps-num", "30000", "--fps-den", "1001"});
    expect_one_quiet_line(run);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(json_member(run.out, "", "frames"), std::to_string(sent.size()));
    EXPECT_EQ(json_member(run.out, "", "fps"), "30000/1001");

    std::vector<std::int64_t> expected;
    for (std::int64_t t : sent) expected.push_back(t - sent[0]);
    EXPECT_EQ(video_times(out), expected);
    // VIDK frames (and the first) are key frames.
    const auto flags = ffprobe_rows(out, "-select_streams v:0 -show_entries packet=flags");
    ASSERT_EQ(flags.size(), sent.size());
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (i == 0 || i % 3 == 1) {
            EXPECT_EQ(flags[i].at(0).substr(0, 1), "K") << "frame " << i;
        }
    }
    // The last frame lasts one nominal period.
    EXPECT_NEAR(stream_duration(out, "v:0"), double(expected.back()) / second + 1001.0 / 30000, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FramedTimes,
    ::testing::Values(TimesCase{"one_ms_apart", {5000, 15000, 25000, 35000, 45000}},
                      TimesCase{"two_second_gap", {0, 333667, 20333667, 20667334, 21001001}},
                      TimesCase{"ntsc_steps", {0, 333667, 667334, 1001001, 1334668, 1668335, 2002002}},
                      TimesCase{"odd_ticks", {987654321, 987654322, 987987987, 988111111, 999999999}},
                      TimesCase{"negative_start", {-3000000, -2666633, -1, 7}}),
    [](const auto& info) { return std::string(info.param.name); });

// A fragmented recording keeps the host's times as well: in the fragmented file itself
// (--finish 0) and in the ordinary MP4 it is finished into.
TEST(FramedFragmented, EveryFrameKeepsTheTimeItWasSentAt) {
    TempDir dir;
    const std::vector<std::int64_t> sent = {987654321, 987654322, 987987987, 988111111, 999999999};
    std::string input;
    for (std::size_t i = 0; i < sent.size(); ++i)
        input += chunk(i == 2 ? "VIDK" : "VID0", rgba_blocks(width, height, int(i)), sent[i]);
    input += chunk("END0", "", 0);
    std::vector<std::int64_t> expected;
    for (std::int64_t t : sent) expected.push_back(t - sent[0]);
    for (const char* finish : {"0", "1"}) {
        SCOPED_TRACE(std::string("--finish ") + finish);
        const std::string out = dir.file(std::string("fragmented_") + finish + ".mp4");
        const HostRun run = encode_framed(
            out, input, {"--fps-num", "30000", "--fps-den", "1001", "--fragmented", "1", "--finish", finish});
        expect_one_quiet_line(run);
        ASSERT_EQ(run.exit_code, 0) << run.out;
        EXPECT_EQ(video_times(out), expected);
    }
}

// ---- audio ----

// A white frame and a click sent at the same time come out together: within one
// frame in the picture and 10 ms in the sound.
TEST(FramedAudio, AClickAndAWhiteFrameStayInStep) {
    TempDir dir;
    std::string input;
    const std::int64_t zero = 5 * second;
    for (int i = 0; i < 30; ++i) {
        const std::int64_t t = zero + i * second / 30;
        input += chunk("VID0", grey_frame(i == 20 ? 235 : 40), t);
        // 1/30 s of audio per frame (1600 sample frames), the click with frame 20.
        input += chunk("AUD0", pcm(1600, i == 20 ? 0 : -1), t);
    }
    const std::string out = dir.file("sync.mp4");
    const HostRun run = encode_framed(out, input, {"--audio-rate", "48000", "--fps-num", "30"});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(json_member(run.out, "", "has_audio"), "true");
    const HostRun probe = run_program({"probe", out, "--luma", "--audio-onsets"});
    ASSERT_EQ(probe.exit_code, 0) << probe.out;
    const std::string onsets = json_member(probe.out, "", "audio_onsets");
    ASSERT_NE(onsets, "[]") << probe.out;
    EXPECT_NEAR(std::stod(onsets.substr(1)), 20.0 / 30, 0.010) << probe.out;
    // The brightest picture's time, from the [time, mean] pairs.
    const std::string luma = json_member(probe.out, "", "luma");
    double brightest_time = -1, brightest = -1;
    for (std::size_t at = luma.find("[", 1); at != std::string::npos; at = luma.find("[", at + 1)) {
        double time = 0, mean = 0;
        if (std::sscanf(luma.c_str() + at, "[%lf, %lf]", &time, &mean) == 2 && mean > brightest)
            brightest = mean, brightest_time = time;
    }
    EXPECT_NEAR(brightest_time, 20.0 / 30, 0.0001) << probe.out;
}

struct AudioCase {
    const char* name;
    std::vector<std::int64_t> jitter_ms;  // per chunk, added to its true time
    std::int64_t pause_after = -1;        // chunks after this one come 2 s later
    double expected_seconds;              // of audio before the end is cut at the video's
};

class FramedAudioLength : public ::testing::TestWithParam<AudioCase> {};

// Twenty 50 ms chunks: jitter is taken as contiguous (no silence, no clicks), a
// two-second pause gets two seconds of silence; the track starts and ends with the video.
TEST_P(FramedAudioLength, IsWhatWasSentPlusTheRealGaps) {
    const AudioCase& c = GetParam();
    TempDir dir;
    std::string input;
    std::int64_t shift = 0;
    int sample = 0;
    for (int i = 0; i < 20; ++i) {
        const std::int64_t t = i * second / 20 + shift + c.jitter_ms[i % c.jitter_ms.size()] * 10000;
        input += chunk("AUD0", tone(2400, sample), t < 0 ? 0 : t);
        sample += 2400;
        if (i == c.pause_after) shift += 2 * second;
    }
    // Video from 0 to past the audio's end, so the cut at its end does not bite.
    const std::int64_t video_end = std::int64_t(c.expected_seconds * second) + second;
    std::string frames;
    for (std::int64_t t = 0; t < video_end; t += second / 10) frames += chunk("VID0", grey_frame(80), t);
    const std::string out = dir.file("audio.mp4");
    // The first video chunk comes first, so time zero is the video's.
    const HostRun run =
        encode_framed(out, frames.substr(0, 16 + width * height * 4) + input + frames.substr(16 + width * height * 4),
                      {"--audio-rate", "48000", "--fps-num", "10"});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(ffprobe_value(out, "-select_streams a:0 -show_entries stream=start_time"), "0.000000");
    // The audio track ends with the video: silence makes up the rest.
    EXPECT_NEAR(stream_duration(out, "a:0"), stream_duration(out, "v:0"), 0.022);
    // What was sent, plus the gap: measured as the audio's loud span.
    std::string pcm_out;
    ASSERT_TRUE(run_ffmpeg("-i " + shell_quote(out) + " -map 0:a -ac 1 -f s16le -", &pcm_out));
    std::int64_t first = -1, last = -1, quiet_inside = 0;
    const auto* s = reinterpret_cast<const std::int16_t*>(pcm_out.data());
    const std::int64_t n = std::int64_t(pcm_out.size() / 2);
    for (std::int64_t i = 0; i < n; ++i) {
        if (std::abs(s[i]) <= 2000) continue;
        if (first < 0) first = i;
        last = i;
    }
    // A gap or hole inside the tone shows as a run of near-silent samples (the tone
    // itself crosses zero for a few samples only).
    std::int64_t run_length = 0;
    for (std::int64_t i = first; i <= last; ++i) {
        run_length = std::abs(s[i]) < 50 ? run_length + 1 : 0;
        if (run_length == 200) ++quiet_inside;
    }
    EXPECT_NEAR(double(first) / 48000, 0, 0.03);
    EXPECT_NEAR(double(last - first) / 48000, c.expected_seconds, 0.03);
    EXPECT_EQ(quiet_inside, c.pause_after >= 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FramedAudioLength,
                         ::testing::Values(AudioCase{"steady", {0}, -1, 1.0},
                                           AudioCase{"jittered", {0, 20, -20, 15, -10, 5, -20, 20}, -1, 1.0},
                                           AudioCase{"paused", {0}, 9, 3.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the end of the take ----

// END0 ends the take while the pipe stays open; --frames N ends it after N video
// chunks without reading on (the rest is not even valid).
TEST(FramedEnd, EndChunkAndFrameBoundEndTheTakeWithThePipeOpen) {
    TempDir dir;
    for (bool by_count : {false, true}) {
        std::string input;
        for (int i = 0; i < 6; ++i) input += chunk("VID0", grey_frame(60), i * second / 24);
        input += by_count ? std::string("garbage that is no chunk at all") : chunk("END0", "", 0);
        HostOptions options;
        options.input = input;
        options.keep_input_open = true;
        options.timeout_seconds = 30;
        const std::string out = dir.file(by_count ? "count.mp4" : "end.mp4");
        std::vector<std::string> more;
        if (by_count) more = {"--frames", "4"};
        const HostRun run = run_program(framed_args(out, more), options);
        expect_one_quiet_line(run);
        ASSERT_EQ(run.exit_code, 0) << run.out;
        EXPECT_EQ(json_member(run.out, "", "frames"), by_count ? "4" : "6");
        EXPECT_EQ(ffprobe_value(out, "-count_packets -select_streams v:0 -show_entries stream=nb_read_packets"),
                  by_count ? "4" : "6");
    }
}

// A producer that writes in random pieces and pauses for two seconds gives the same
// file as one that writes everything at once.
TEST(FramedEnd, ASlowBurstyProducerGivesTheSameFile) {
    TempDir dir;
    std::string input;
    for (int i = 0; i < 12; ++i) {
        input += chunk(i == 6 ? "VIDK" : "VID0", rgba_blocks(width, height, i), i * second / 12);
        input += chunk("AUD0", tone(4000, i * 4000), i * second / 12);
    }
    input += chunk("END0", "", 0);
    const std::string fast = dir.file("fast.mp4"), slow = dir.file("slow.mp4");
    ASSERT_EQ(encode_framed(fast, input, {"--audio-rate", "48000", "--fps-num", "12"}).exit_code, 0);
    HostOptions options;
    options.feed = [&input](int fd, int) {
        std::mt19937 random(7);
        std::size_t at = 0;
        while (at < input.size()) {
            const std::size_t piece = std::min<std::size_t>(input.size() - at, 1 + random() % 5000);
            if (write(fd, input.data() + at, piece) != static_cast<ssize_t>(piece)) break;
            at += piece;
            if (at > input.size() / 2 && at - piece <= input.size() / 2)
                std::this_thread::sleep_for(std::chrono::seconds(2));
        }
        close(fd);
    };
    const HostRun run = run_program(framed_args(slow, {"--audio-rate", "48000", "--fps-num", "12"}), options);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    const std::string packets = "-show_entries packet=stream_index,pts,duration,flags,data_hash -show_data_hash MD5";
    EXPECT_EQ(ffprobe_rows(slow, packets), ffprobe_rows(fast, packets));
}

// ---- bad input ----

struct BadCase {
    const char* name;
    std::string (*input)();
    std::vector<std::string> options;
    const char* message;
};

std::string frame0() {
    return chunk("VID0", grey_frame(50), 0);
}

const BadCase bad_cases[] = {
    {"unknown_kind", [] { return frame0() + chunk("VID1", grey_frame(50), 1); }, {}, "chunk 2: unknown kind VID1"},
    {"unprintable_kind",
     [] { return std::string("\x01\x02\x03\x04", 4) + little_endian(0, 4) + little_endian(0, 8); },
     {},
     "chunk 1: unknown kind 0x04030201"},
    {"short_frame",
     [] { return chunk("VID0", "abcd", 0); },
     {},
     "chunk 1: a video payload of 4 bytes is not one frame of 12288 bytes"},
    {"huge_size",
     [] { return frame0() + "VIDK" + little_endian(0xffffffff, 4) + little_endian(5, 8); },
     {},
     "chunk 2: a video payload of 4294967295 bytes is not one frame of 12288 bytes"},
    {"huge_audio",
     [] { return frame0() + "AUD0" + little_endian(0xfffffffc, 4) + little_endian(5, 8); },
     {"--audio-rate", "48000"},
     "chunk 2: an audio payload of 4294967292 bytes is longer than one second"},
    {"same_time",
     [] { return frame0() + chunk("VID0", grey_frame(50), 0); },
     {},
     "chunk 2: video time 0 is not after the previous frame's 0"},
    {"before_zero",
     [] { return chunk("AUD0", pcm(10), 100) + chunk("VID0", grey_frame(50), 99); },
     {"--audio-rate", "48000"},
     "chunk 2: video time 99 is before the first chunk's 100"},
    {"audio_without_rate",
     [] { return frame0() + chunk("AUD0", pcm(10), 1); },
     {},
     "chunk 2: audio chunks need --audio-rate (not --audio)"},
    {"partial_sample_frame",
     [] { return frame0() + chunk("AUD0", "abcdef", 1); },
     {"--audio-rate", "48000"},
     "chunk 2: an audio payload of 6 bytes is not whole sample frames of 4 bytes"},
    {"longer_than_a_second",
     [] { return frame0() + chunk("AUD0", pcm(48001), 1); },
     {"--audio-rate", "48000"},
     "chunk 2: an audio payload of 192004 bytes is longer than one second"},
    {"end_with_payload",
     [] { return frame0() + chunk("END0", "xxxx", 1); },
     {},
     "chunk 2: END0 with a payload of 4 bytes"},
    {"no_frame", [] { return chunk("END0", "", 0); }, {}, "the frame stream ended before its first frame"},
    {"header_cut_short",
     [] { return std::string("VID0\x00\x30", 6); },
     {},
     "the frame stream ended before its first frame"},
    {"odd_rate", [] { return frame0(); }, {"--audio-rate", "32000"}, "--audio-rate must be 44100 or 48000"},
    {"three_channels",
     [] { return frame0(); },
     {"--audio-rate", "44100", "--audio-channels", "3"},
     "--audio-channels must be 1 or 2"},
    {"channels_alone", [] { return frame0(); }, {"--audio-channels", "1"}, "--audio-channels needs --audio-rate"},
};

class FramedBadInput : public ::testing::TestWithParam<BadCase> {};

// One line naming the chunk, nothing written, and no memory asked for the payload a
// header declares: the run stays within a 512 MiB address space (where no sanitizer
// reserves more than that for itself).
TEST_P(FramedBadInput, FailsWithOneLineNamingTheChunk) {
    const BadCase& c = GetParam();
    TempDir dir;
    const std::string out = dir.file("bad.mp4");
    HostOptions options;
    options.input = c.input();
    if (!sanitized) options.limits = {{RLIMIT_AS, 512ull << 20}};
    const HostRun run = run_program(framed_args(out, c.options), options);
    expect_one_quiet_line(run);
    EXPECT_EQ(run.out, failure_line(c.message));
    EXPECT_TRUE(dir.names().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, FramedBadInput, ::testing::ValuesIn(bad_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A WAV and audio chunks cannot both be the take's audio, and audio chunks need
// framed input: both refused before anything is read or written.
TEST(FramedBadInput, AudioOptionsThatDoNotCombineAreRefusedAtTheStart) {
    TempDir dir;
    const std::string wav = dir.file("a.wav");
    ASSERT_TRUE(run_ffmpeg("-f lavfi -i sine=d=0.2:r=48000 -ac 2 " + shell_quote(wav)));
    const std::string out = dir.file("o.mp4");
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {framed_args(out, {"--audio", wav, "--audio-rate", "48000"}),
         "--audio-rate and --audio cannot be used together"},
        {{"encode", "--out", out, "--width", "64", "--height", "48", "--until-eof", "1", "--audio-rate", "48000"},
         "--audio-rate needs --framed 1"},
    };
    for (const auto& c : cases) {
        HostOptions options;
        options.input = frame0();
        const HostRun run = run_program(c.args, options);
        EXPECT_EQ(run.out, failure_line(c.message));
        EXPECT_EQ(dir.names(), std::vector<std::string>{"a.wav"});
    }
}

}  // namespace
