// What a host sees of --progress 1 (JSON lines on standard error, checked against
// schemas/progress.schema.json) and of --until-eof 1 (live capture: frames until
// standard input ends, the whole ones kept).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/document.h"
#include "support/ffmpeg_tools.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/host.h"
#include "support/json_text.h"
#include "support/schema.h"
#include "support/shared_clips.h"
#include "support/wav.h"

namespace {

const std::string clip_arguments = "-f lavfi -i testsrc2=size=96x64:rate=24 -frames:v 24 -c:v libx264 -bf 2";
const std::string av_clip_arguments =
    "-f lavfi -i testsrc2=size=96x64:rate=24 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -c:v libx264 "
    "-bf 2 -c:a aac";

// Writes `frames` frames of 96x64 RGBA, one every `gap_ms`, then closes the input.
std::function<void(int, int)> paced_frames(int frames, int gap_ms) {
    return [frames, gap_ms](int fd, int) {
        for (int i = 0; i < frames; ++i) {
            const std::string frame = rgba_blocks(96, 64, i);
            if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        }
        close(fd);
    };
}

struct ProgressCase {
    const char* name;
    std::vector<std::string> args;  // {out} stands for the output path
    int frames;                     // frames fed to encode (0: none)
    int gap_ms;
    std::vector<std::string> phases;  // in the order their lines come
    double last_done;                 // `done` of the main phase's last line
};

std::ostream& operator<<(std::ostream& out, const ProgressCase& c) {
    return out << c.name;
}

class ProgressLines : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(ProgressLines, EachPhaseStartsAndEndsWithinTheThrottle) {
    const ProgressCase& c = GetParam();
    TempDir dir;
    const std::string clip = shared_clip("progress_video.mp4", clip_arguments);
    const std::string wav = shared_wav("progress.wav", 48000, 2, 48000, square_wave);
    const std::string av_clip = shared_clip("progress_av.mp4", av_clip_arguments);
    for (bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "with --progress 1" : "without it");
        std::vector<std::string> args;
        for (const std::string& arg : c.args)
            args.push_back(arg == "{out}"    ? dir.file(std::string(asked ? "a" : "b") + ".mp4")
                           : arg == "{clip}" ? clip
                           : arg == "{wav}"  ? wav
                           : arg == "{av}"   ? av_clip
                                             : arg);
        if (asked) args.insert(args.end(), {"--progress", "1"});
        HostOptions options;
        if (c.frames > 0) options.feed = paced_frames(c.frames, c.gap_ms);
        const auto start = std::chrono::steady_clock::now();
        const HostRun run = run_program(args, options);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_EQ(run.exit_code, 0) << run.out;
        ASSERT_TRUE(is_one_line(run.out)) << run.out;
        if (!asked) {
            EXPECT_EQ(run.err, "");
            continue;
        }
        ASSERT_FALSE(run.err.empty());
        ASSERT_EQ(run.err.back(), '\n');
        std::vector<std::string> phases;
        std::vector<std::vector<double>> done;  // per phase, in order
        for (const std::string& line : lines_of(run.err)) {
            ASSERT_EQ(validate_document(line + "\n", "progress"), "") << line;
            JsonValue value;
            ASSERT_EQ(parse_json(line, value, JsonLayout::program), "") << line;
            EXPECT_EQ(value.member("progress")->text, args[0]) << line;
            const std::string phase = value.member("phase")->text;
            if (phases.empty() || phases.back() != phase) {
                phases.push_back(phase);
                done.emplace_back();
            }
            done.back().push_back(value.member("done")->number);
        }
        EXPECT_EQ(phases, c.phases) << run.err;
        ASSERT_FALSE(done.empty());
        EXPECT_EQ(done.front().front(), 0) << run.err;
        EXPECT_NEAR(done.front().back(), c.last_done, 1e-9) << run.err;
        for (const std::vector<double>& phase : done) {
            for (std::size_t i = 1; i < phase.size(); ++i) EXPECT_LE(phase[i - 1], phase[i]) << run.err;
            EXPECT_LE(phase.size(), static_cast<std::size_t>(std::ceil(wall * 4)) + 2) << run.err;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, ProgressLines,
                         ::testing::Values(
                             // 60 frames over about 1.2 s, so the throttle has lines to hold back.
                             ProgressCase{"encode",
                                          {"encode", "--out", "{out}", "--width", "96", "--height", "64", "--frames",
                                           "60", "--hw", "0"},
                                          60,
                                          20,
                                          {"frames", "finalising"},
                                          60},
                             ProgressCase{"encode_live_faststart",
                                          {"encode", "--out", "{out}", "--width", "96", "--height", "64", "--until-eof",
                                           "1", "--audio", "{wav}", "--faststart", "1", "--hw", "0"},
                                          20,
                                          10,
                                          {"frames", "finalising", "fast_start"},
                                          20},
                             ProgressCase{"mux",
                                          {"mux", "--video", "{clip}", "--audio", "{wav}", "--out", "{out}"},
                                          0,
                                          0,
                                          {"samples", "finalising"},
                                          24},
                             ProgressCase{"probe", {"probe", "{av}"}, 0, 0, {"video", "audio"}, 1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The total a host divides by: encode's asked frames (0 under live capture without a
// bound), mux's duration times frame rate, probe's duration.
TEST(ProgressLines, TotalsAreWhatTheRunKnowsUpFront) {
    TempDir dir;
    const std::string clip = shared_clip("progress_video.mp4", clip_arguments);
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string first;
    };
    const Case cases[] = {
        {{"encode", "--out", dir.file("a.mp4"), "--width", "96", "--height", "64", "--frames", "3"},
         rgba_stream(96, 64, 3),
         R"({"progress": "encode", "phase": "frames", "done": 0, "total": 3})"},
        {{"encode", "--out", dir.file("b.mp4"), "--width", "96", "--height", "64", "--until-eof", "1"},
         rgba_stream(96, 64, 3),
         R"({"progress": "encode", "phase": "frames", "done": 0, "total": 0})"},
        {{"mux", "--video", clip, "--out", dir.file("c.mp4")},
         "",
         R"({"progress": "mux", "phase": "samples", "done": 0, "total": 24})"},
        {{"probe", clip}, "", R"({"progress": "probe", "phase": "video", "done": 0.000, "total": 1.000})"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--progress", "1"});
        HostOptions options;
        options.input = c.input;
        const HostRun run = run_program(args, options);
        EXPECT_EQ(run.exit_code, 0) << run.out;
        const std::vector<std::string> lines = lines_of(run.err);
        ASSERT_FALSE(lines.empty()) << c.args[0];
        // encode and mux add the media time and the bytes written so far: none yet but
        // what the writer put before the first sample.
        const std::string tail = c.args[0] == "probe" ? "}" : R"(, "seconds": 0.000, "bytes": )";
        const std::string start = c.first.substr(0, c.first.size() - 1) + tail;
        EXPECT_EQ(lines.front().substr(0, start.size()), start);
        if (c.args[0] != "probe") {
            const long long bytes = std::stoll(lines.front().substr(start.size()));
            EXPECT_GT(bytes, 0) << lines.front();
            EXPECT_LT(bytes, 4096) << lines.front();
            EXPECT_EQ(lines.front().back(), '}');
        }
    }
}

// What a live display shows: encode and mux lines end with the media seconds and the
// bytes written so far, which never go back, grow while the samples are written, and
// end at the finished file (the index moved to the front after finalising, so the
// last line comes once the file is whole).
TEST(ProgressLines, WrittenSoFarGrowsToTheFinishedFile) {
    TempDir dir;
    const std::string clip = shared_clip("full_volume_clip.mp4",
                                         "-f lavfi -i testsrc2=size=320x240:rate=24 -frames:v 24 -c:v libx264 -qp 0");
    std::mt19937 noise(5);
    // Enough frames of noise that the encoder's look-ahead lets samples reach the file
    // before the last frame.
    std::string frames(160 * 120 * 4 * 120, '\0');
    for (char& byte : frames) byte = static_cast<char>(noise());
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string main_phase;
        double seconds;  // at the end of the main phase
    };
    const Case cases[] = {
        {{"encode", "--out", dir.file("a.mp4"), "--width", "160", "--height", "120", "--frames", "120", "--bitrate",
          "20000000", "--hw", "0", "--faststart", "1"},
         frames,
         "frames",
         5.0},
        {{"mux", "--video", clip, "--out", dir.file("b.mp4"), "--faststart", "1"}, "", "samples", 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--progress", "1"});
        HostOptions options;
        options.input = c.input;
        const HostRun run = run_program(args, options);
        ASSERT_EQ(run.exit_code, 0) << run.out;
        double last_seconds = 0, last_bytes = 0, main_first_bytes = -1, main_last_bytes = -1, main_last_seconds = -1;
        std::string last_phase;
        for (const std::string& line : lines_of(run.err)) {
            JsonValue value;
            ASSERT_EQ(parse_json(line, value, JsonLayout::program), "") << line;
            ASSERT_TRUE(value.member("seconds") && value.member("bytes")) << line;
            const double seconds = value.member("seconds")->number, bytes = value.member("bytes")->number;
            EXPECT_GE(seconds, last_seconds) << run.err;
            EXPECT_GE(bytes, last_bytes) << run.err;
            last_seconds = seconds;
            last_bytes = bytes;
            last_phase = value.member("phase")->text;
            if (last_phase == c.main_phase) {
                if (main_first_bytes < 0) main_first_bytes = bytes;
                main_last_bytes = bytes;
                main_last_seconds = seconds;
            }
        }
        const double file_bytes = std::stod(json_member(run.out, "", "bytes"));
        EXPECT_EQ(last_phase, "fast_start") << run.err;
        EXPECT_GT(main_first_bytes, 0) << run.err;  // the file's first box
        EXPECT_GT(main_last_bytes, main_first_bytes) << run.err;
        EXPECT_LT(main_last_bytes, file_bytes) << run.err;  // the index is not written yet
        EXPECT_DOUBLE_EQ(main_last_seconds, c.seconds) << run.err;
        EXPECT_DOUBLE_EQ(last_seconds, c.seconds) << run.err;
        EXPECT_EQ(last_bytes, file_bytes) << run.err;
        EXPECT_EQ(static_cast<double>(std::filesystem::file_size(c.args[c.args[0] == "mux" ? 4 : 2])), file_bytes);
    }
}

// A failed run with --progress 1 still has its one line on stdout and only progress
// lines on stderr.
TEST(ProgressLines, AFailedRunKeepsItsOneLine) {
    TempDir dir;
    HostOptions options;
    options.input = rgba_stream(96, 64, 2);
    const HostRun run = run_program(
        {"encode", "--out", dir.file("a.mp4"), "--width", "96", "--height", "64", "--frames", "5", "--progress", "1"},
        options);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, failure_line("the frame stream ended after 2 of 5 frames"));
    for (const std::string& line : lines_of(run.err)) EXPECT_EQ(validate_document(line + "\n", "progress"), "");
    EXPECT_TRUE(dir.names().empty());
}

// ---- a standard error that is read slowly, or not at all ----

std::vector<std::string> live_args(const std::string& out);

struct UnreadCase {
    const char* name;
    std::vector<std::string> args;  // {out}, {clip}, {av} as above
    int frames;                     // fed to encode, one every 10 ms (0: none)
    ErrorPipe error_pipe;
    int expected_frames;  // in the output, by ffprobe (0: no output)
};

std::ostream& operator<<(std::ostream& out, const UnreadCase& c) {
    return out << c.name;
}

class UnreadStandardError : public ::testing::TestWithParam<UnreadCase> {};

// The host's standard error is a pipe already full: the progress lines cannot be
// written, and the run goes on to its line as without --progress. What a slow reader
// gets is whole progress lines.
TEST_P(UnreadStandardError, TheRunFinishesWithItsLine) {
    const UnreadCase& c = GetParam();
    TempDir dir;
    const std::string clip = shared_clip("progress_video.mp4", clip_arguments);
    const std::string av_clip = shared_clip("progress_av.mp4", av_clip_arguments);
    const std::string out = dir.file("out.mp4");
    std::vector<std::string> args;
    for (const std::string& arg : c.args)
        args.push_back(arg == "{out}" ? out : arg == "{clip}" ? clip : arg == "{av}" ? av_clip : arg);
    args.insert(args.end(), {"--progress", "1"});
    HostOptions options;
    options.error_pipe = c.error_pipe;
    options.timeout_seconds = 60;
    if (c.frames > 0) options.feed = paced_frames(c.frames, 10);
    const HostRun run = run_program(args, options);
    ASSERT_EQ(run.signal, 0) << "the run did not end by itself";
    EXPECT_EQ(run.exit_code, 0) << run.out;
    ASSERT_TRUE(is_one_line(run.out)) << run.out;
    if (c.error_pipe == ErrorPipe::full_never_read) {
        EXPECT_EQ(run.err, "");
    }
    if (!run.err.empty()) {
        EXPECT_EQ(run.err.back(), '\n');
    }
    for (const std::string& line : lines_of(run.err)) EXPECT_EQ(validate_document(line + "\n", "progress"), "") << line;
    if (c.expected_frames > 0) {
        EXPECT_EQ(ffprobe_value(out, "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames"),
                  std::to_string(c.expected_frames));
        EXPECT_EQ(json_member(run.out, "", "frames"), std::to_string(c.expected_frames));
    }
}

const std::vector<std::string> encode_60 = {"encode", "--out",    "{out}", "--width", "96", "--height",
                                            "64",     "--frames", "60",    "--hw",    "0"};
const std::vector<std::string> live_faststart = {
    "encode", "--out", "{out}", "--width", "96", "--height", "64", "--until-eof", "1", "--faststart", "1", "--hw", "0"};
const std::vector<std::string> mux_clip = {"mux", "--video", "{clip}", "--out", "{out}", "--faststart", "1"};
const std::vector<std::string> probe_av = {"probe", "{av}", "--luma", "--audio-onsets"};

INSTANTIATE_TEST_SUITE_P(
    Commands, UnreadStandardError,
    ::testing::Values(UnreadCase{"encode_never_read", encode_60, 60, ErrorPipe::full_never_read, 60},
                      UnreadCase{"live_never_read", live_faststart, 30, ErrorPipe::full_never_read, 30},
                      UnreadCase{"mux_never_read", mux_clip, 0, ErrorPipe::full_never_read, 24},
                      UnreadCase{"probe_never_read", probe_av, 0, ErrorPipe::full_never_read, 0},
                      UnreadCase{"encode_read_slowly", encode_60, 60, ErrorPipe::full_read_slowly, 60},
                      UnreadCase{"mux_read_slowly", mux_clip, 0, ErrorPipe::full_read_slowly, 24},
                      UnreadCase{"probe_read_slowly", probe_av, 0, ErrorPipe::full_read_slowly, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop signal is answered while the progress lines cannot be written.
TEST(UnreadStandardError, AStopSignalIsAnswered) {
    TempDir dir;
    HostOptions options;
    options.error_pipe = ErrorPipe::full_never_read;
    options.timeout_seconds = 60;
    options.keep_input_open = true;
    options.feed = [](int fd, int pid) {
        const std::string first = rgba_stream(96, 64, 5);
        if (write(fd, first.data(), first.size()) == static_cast<ssize_t>(first.size())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            kill(pid, SIGTERM);
        }
    };
    std::vector<std::string> args = live_args(dir.file("live.mp4"));
    args.insert(args.end(), {"--progress", "1"});
    const HostRun run = run_program(args, options);
    ASSERT_EQ(run.signal, 0) << "the run did not end by itself";
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, failure_line("stopped by signal 15"));
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(dir.names().empty());
}

std::vector<std::string> live_args(const std::string& out) {
    return {"encode", "--out", out, "--width", "96", "--height", "64", "--until-eof", "1", "--hw", "0"};
}

struct LiveCase {
    const char* name;
    int whole_frames;        // sent
    int extra_bytes;         // of a frame after them, then the end
    const char* frames_arg;  // --frames, or null
    int expected;            // frames encoded
};

std::ostream& operator<<(std::ostream& out, const LiveCase& c) {
    return out << c.name;
}

class UntilEof : public ::testing::TestWithParam<LiveCase> {};

TEST_P(UntilEof, KeepsTheWholeFramesSent) {
    const LiveCase& c = GetParam();
    TempDir dir;
    const std::string out = dir.file("live.mp4");
    std::vector<std::string> args = live_args(out);
    if (c.frames_arg) args.insert(args.end(), {"--frames", c.frames_arg});
    HostOptions options;
    options.input = rgba_stream(96, 64, c.whole_frames) + rgba_blocks(96, 64).substr(0, c.extra_bytes);
    const HostRun run = run_program(args, options);
    expect_one_quiet_line(run);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(json_member(run.out, "", "frames"), std::to_string(c.expected));
    EXPECT_EQ(json_member(run.out, "", "seconds"), format_double("%.6f", c.expected / 24.0));
    EXPECT_EQ(ffprobe_value(out, "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames"),
              std::to_string(c.expected));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"live.mp4"});
}

INSTANTIATE_TEST_SUITE_P(Inputs, UntilEof,
                         ::testing::Values(LiveCase{"one_frame", 1, 0, nullptr, 1},
                                           LiveCase{"many_frames", 30, 0, nullptr, 30},
                                           LiveCase{"partial_last_frame", 7, 96 * 64 * 2, nullptr, 7},
                                           LiveCase{"one_byte_over", 4, 1, nullptr, 4},
                                           LiveCase{"frames_as_a_bound", 12, 0, "5", 5},
                                           LiveCase{"bound_not_reached", 3, 100, "10", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a whole frame there is nothing to keep; a bound that is given must be positive.
TEST(UntilEof, NothingToKeepFails) {
    struct Case {
        std::string input;
        std::vector<std::string> extra;
        std::string message;
    };
    const Case cases[] = {
        {"", {}, "the frame stream ended before its first frame"},
        {rgba_blocks(96, 64).substr(0, 1000), {}, "the frame stream ended before its first frame"},
        {rgba_stream(96, 64, 2), {"--frames", "0"}, "--frames must be positive"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::vector<std::string> args = live_args(dir.file("live.mp4"));
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        HostOptions options;
        options.input = c.input;
        const HostRun run = run_program(args, options);
        expect_one_quiet_line(run);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, failure_line(c.message));
        EXPECT_TRUE(dir.names().empty());
    }
}

// The audio ends with the video: a 3 s WAV under 12 frames (0.5 s) of live capture
// gives an audio track as long as the video, to within one AAC frame (21 ms); the
// fixed count of `--frames 12` keeps its half second ahead of the last frame.
TEST(UntilEof, AudioEndsWithTheVideo) {
    TempDir dir;
    const std::string wav = shared_wav("until_eof.wav", 48000, 2, 3 * 48000, square_wave);
    std::vector<double> durations;
    for (bool live : {true, false}) {
        const std::string out = dir.file(live ? "live.mp4" : "counted.mp4");
        std::vector<std::string> args = {"encode", "--out",   out, "--width", "96", "--height",
                                         "64",     "--audio", wav, "--hw",    "0"};
        args.insert(args.end(), {live ? "--until-eof" : "--frames", live ? "1" : "12"});
        HostOptions options;
        options.input = rgba_stream(96, 64, 12);
        const HostRun run = run_program(args, options);
        expect_one_quiet_line(run);
        ASSERT_EQ(run.exit_code, 0) << run.out;
        EXPECT_EQ(json_member(run.out, "", "frames"), "12");
        EXPECT_EQ(json_member(run.out, "", "has_audio"), "true");
        durations.push_back(std::stod(ffprobe_value(out, "-select_streams a:0 -show_entries stream=duration")));
    }
    EXPECT_NEAR(durations[0], 12.0 / 24, 0.025);
    // Frame 11 at 0.458 s plus the half second, within one AAC frame.
    EXPECT_NEAR(durations[1], 11.0 / 24 + 0.5, 0.025);
}

// Closing stdin keeps what was sent; a stop signal still fails the run and leaves nothing.
TEST(UntilEof, AStopSignalStillFails) {
    TempDir dir;
    HostOptions options;
    options.feed = [](int fd, int pid) {
        const std::string first = rgba_stream(96, 64, 5);
        if (write(fd, first.data(), first.size()) == static_cast<ssize_t>(first.size())) {
            // Whether the stop comes during the set-up or between frames, the run fails.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            kill(pid, SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        close(fd);
    };
    const HostRun run = run_program(live_args(dir.file("live.mp4")), options);
    expect_one_quiet_line(run);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, failure_line("stopped by signal 15"));
    EXPECT_TRUE(dir.names().empty());
}

}  // namespace
