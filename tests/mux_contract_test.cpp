// `mux` as a host runs it, with sources made by ffmpeg and the output checked by
// ffprobe and ffmpeg's framemd5.
#include <cmath>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "support/document.h"
#include "support/ffmpeg_tools.h"
#include "support/files.h"
#include "support/host.h"
#include "support/shared_clips.h"
#include "support/wav.h"

namespace {

// Every member of the success document, in order, with its number format.
const std::regex success_line(
    R"re(\{"ok": true, "error": "", "frames": (\d+), "seconds": (\d+\.\d{6}), "fps": "(\d+/\d+)", )re"
    R"re("has_audio": (true|false), "bytes": (\d+), "wall_ms": \d+, "version": "1\.4\.0"\}\n)re");

struct MuxResult {
    HostRun run;
    std::smatch match;
    bool ok = false;
};

MuxResult mux(const std::vector<std::string>& args) {
    MuxResult result;
    result.run = run_program(args);
    result.ok = std::regex_match(result.run.out, result.match, success_line);
    return result;
}

// Packets of the first video stream in decode order: presentation and decode time,
// duration and key flag.
std::vector<std::vector<std::string>> video_packets(const std::string& path) {
    return ffprobe_rows(path, "-select_streams v:0 -show_entries packet=pts_time,dts_time,duration_time,flags");
}

std::vector<std::string> frame_hashes(const std::string& path) {
    std::string out;
    EXPECT_TRUE(run_ffmpeg("-i " + shell_quote(path) + " -map 0:v:0 -c copy -f framemd5 -", &out)) << path;
    std::vector<std::string> hashes;
    for (const std::string& line : lines_of(out)) {
        if (line[0] == '#') continue;
        // stream, dts, pts, duration, size, hash: keep size and hash; times are compared separately.
        std::size_t fourth = 0;
        for (int i = 0; i < 4 && fourth != std::string::npos; ++i) fourth = line.find(',', fourth + 1);
        hashes.push_back(fourth == std::string::npos ? line : line.substr(fourth + 1));
    }
    return hashes;
}

double stream_seconds(const std::string& path, const std::string& stream, const std::string& entry) {
    return std::atof(ffprobe_value(path, "-select_streams " + stream + " -show_entries stream=" + entry).c_str());
}

// The kinds of the file's streams, "video" or "audio", in their order.
std::vector<std::string> stream_types(const std::string& path) {
    return ffprobe_values(path, "-show_entries stream=codec_type");
}

// The sources, each made once for the program by the first test that needs it.
std::string source(const std::string& name) {
    auto silence = [](std::int64_t, int) { return std::int16_t{0}; };
    // 2 s at 30000/1001 with B-frames, and 1.5 s at 25/1 without; each with an audio track to drop.
    if (name == "bframes.mp4")
        return shared_clip("mux_bframes.mp4",
                           "-f lavfi -i testsrc2=size=160x120:rate=30000/1001:duration=2 -f lavfi -i "
                           "sine=frequency=300:sample_rate=44100:duration=2 -c:v libx264 -preset veryfast -bf 2 "
                           "-g 30 -c:a aac");
    if (name == "plain.mp4")
        return shared_clip("mux_plain.mp4",
                           "-f lavfi -i testsrc2=size=160x120:rate=25:duration=1.5 -c:v libx264 -preset veryfast "
                           "-bf 0 -g 10");
    if (name == "audio_only.mp4") return shared_clip("mux_audio_only.mp4", "-f lavfi -i sine=duration=1 -c:a aac");
    if (name == "long48.wav")
        return shared_wav("mux_long48.wav", 48000, 2, 48000 * 5, [](std::int64_t f, int c) {
            return static_cast<std::int16_t>(((f * (c + 3)) % 2000) - 1000);
        });
    if (name == "short44.wav")
        return shared_wav("mux_short44.wav", 44100, 1, 44100 / 2,
                          [](std::int64_t f, int) { return static_cast<std::int16_t>((f % 100) * 50); });
    if (name == "empty.wav") return shared_wav("mux_empty.wav", 48000, 2, 0, silence);
    if (name == "rate22.wav") return shared_wav("mux_rate22.wav", 22050, 1, 100, silence);
    ADD_FAILURE() << "no source " << name;
    return "";
}

class Mux : public ::testing::Test {
protected:
    TempDir out_dir_;
};

TEST_F(Mux, CopiesVideoPacketsUnchanged) {
    for (const char* name : {"bframes.mp4", "plain.mp4"}) {
        SCOPED_TRACE(name);
        std::string out = out_dir_.file(std::string("out_") + name);
        MuxResult result = mux({"mux", "--video", source(name), "--out", out});
        ASSERT_TRUE(result.ok) << result.run.out;
        EXPECT_EQ(result.run.exit_code, 0);
        EXPECT_EQ(result.run.err, "");
        std::vector<std::vector<std::string>> source_packets = video_packets(source(name));
        EXPECT_EQ(video_packets(out), source_packets);
        EXPECT_EQ(frame_hashes(out), frame_hashes(source(name)));
        EXPECT_EQ(std::stoll(result.match[1]), static_cast<long long>(source_packets.size()));
        EXPECT_EQ(result.match[4], "false");
        EXPECT_EQ(std::stoll(result.match[5]), file_bytes(out));
        // Only the video track: the source's audio is dropped.
        EXPECT_EQ(stream_types(out), std::vector<std::string>{"video"});
        // seconds: the time plus duration of the last packet in decode order.
        const std::vector<std::string>& last = source_packets.back();
        ASSERT_EQ(last.size(), 4u);
        double pts = std::atof(last[0].c_str());
        double duration = std::atof(last[2].c_str());
        EXPECT_NEAR(std::atof(result.match[2].str().c_str()), pts + duration, 2e-6) << last[0] << "," << last[2];
    }
}

TEST_F(Mux, MatroskaWithBFramesGetsDecodeTimes) {
    // Matroska stores presentation times only, which go back and forth with B-frames;
    // FFmpeg derives decode times from the third packet on, and the reader the rest.
    std::string mkv = shared_clip("mux_bframes.mkv",
                                  "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -c:v libx264 -preset veryfast "
                                  "-bf 2 -g 25");
    ASSERT_FALSE(mkv.empty());
    ASSERT_EQ(ffprobe_value(mkv, "-select_streams v:0 -show_entries packet=dts"), "N/A");
    std::string out = out_dir_.file("from_mkv.mp4");
    MuxResult result = mux({"mux", "--video", mkv, "--out", out});
    ASSERT_TRUE(result.ok) << result.run.out;
    EXPECT_EQ(result.match[1], "50");
    EXPECT_EQ(ffprobe_value(out, "-select_streams v:0 -count_frames -show_entries stream=nb_read_frames"), "50");
    EXPECT_EQ(frame_hashes(out), frame_hashes(mkv));
    // The same presentation times, and decode times that increase and never pass them.
    auto times = [](const std::string& path) {
        std::vector<double> pts;
        for (const std::vector<std::string>& p : video_packets(path)) pts.push_back(std::atof(p[0].c_str()));
        return pts;
    };
    std::vector<double> expected = times(mkv), got = times(out);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-6) << i;
    double last_dts = -1e9;
    for (const std::vector<std::string>& p : video_packets(out)) {
        double pts = std::atof(p[0].c_str()), dts = std::atof(p[1].c_str());
        EXPECT_GT(dts, last_dts);
        EXPECT_LE(dts, pts + 1e-9);
        last_dts = dts;
    }
}

TEST_F(Mux, TimeStampsFarFromZeroAreKept) {
    // Source times of about ten years: in 100-ns units times the sample rate they overflow 64 bits.
    std::string late = out_dir_.file("late.mp4");
    ASSERT_TRUE(run_ffmpeg("-i " + shell_quote(source("plain.mp4")) + " -c copy -output_ts_offset 300000000 " +
                           shell_quote(late)));
    std::string out = out_dir_.file("late_out.mp4");
    MuxResult result = mux({"mux", "--video", late, "--audio", source("short44.wav"), "--out", out});
    ASSERT_TRUE(result.ok) << result.run.out << result.run.err;
    EXPECT_EQ(video_packets(out), video_packets(late));
    EXPECT_GT(std::atof(result.match[2].str().c_str()), 300000000.0);
}

TEST_F(Mux, ReportsTheSourceFrameRate) {
    MuxResult result = mux({"mux", "--video", source("bframes.mp4"), "--out", out_dir_.file("a.mp4")});
    ASSERT_TRUE(result.ok) << result.run.out;
    EXPECT_EQ(result.match[3], "30000/1001");
    result = mux({"mux", "--video", source("plain.mp4"), "--out", out_dir_.file("b.mp4")});
    ASSERT_TRUE(result.ok) << result.run.out;
    EXPECT_EQ(result.match[3], "25/1");
}

TEST_F(Mux, AddsAacFedHalfASecondAhead) {
    // A 5 s WAV next to 2 s of video ends half a second past the last packet's time;
    // a 0.5 s WAV ends where the WAV ends.
    std::string long_out = out_dir_.file("long.mp4");
    MuxResult result =
        mux({"mux", "--video", source("bframes.mp4"), "--audio", source("long48.wav"), "--out", long_out});
    ASSERT_TRUE(result.ok) << result.run.out;
    EXPECT_EQ(result.match[4], "true");
    using Rows = std::vector<std::vector<std::string>>;
    EXPECT_EQ(ffprobe_rows(long_out, "-select_streams a:0 -show_entries stream=codec_name,sample_rate,channels"),
              (Rows{{"aac", "48000", "2"}}));
    double latest_pts = 0;
    for (const std::vector<std::string>& p : video_packets(source("bframes.mp4")))
        latest_pts = std::max(latest_pts, std::atof(p[0].c_str()));
    double expected = std::max(latest_pts + 0.5, std::atof(result.match[2].str().c_str()));
    EXPECT_NEAR(stream_seconds(long_out, "a:0", "duration"), expected, 0.03);
    EXPECT_NEAR(stream_seconds(long_out, "a:0", "start_time"), 0.0, 1e-6);

    std::string short_out = out_dir_.file("short.mp4");
    result = mux({"mux", "--video", source("plain.mp4"), "--audio", source("short44.wav"), "--out", short_out});
    ASSERT_TRUE(result.ok) << result.run.out;
    EXPECT_EQ(ffprobe_rows(short_out, "-select_streams a:0 -show_entries stream=sample_rate,channels"),
              (Rows{{"44100", "1"}}));
    EXPECT_NEAR(stream_seconds(short_out, "a:0", "duration"), 0.5, 0.03);
}

TEST_F(Mux, WavWithoutFramesGivesNoAudioTrack) {
    std::string out = out_dir_.file("noaudio.mp4");
    MuxResult result = mux({"mux", "--video", source("plain.mp4"), "--audio", source("empty.wav"), "--out", out});
    ASSERT_TRUE(result.ok) << result.run.out;
    EXPECT_EQ(result.match[4], "false");
    EXPECT_EQ(stream_types(out), std::vector<std::string>{"video"});
}

TEST_F(Mux, FailuresFromRealInputs) {
    std::string out = out_dir_.file("x.mp4");
    struct Case {
        std::vector<std::string> args;
        std::string message_prefix;
        bool exact;
    };
    const std::vector<Case> cases = {
        {{"mux", "--video", source("plain.mp4")}, "mux needs --video and --out", true},
        {{"mux", "--out", out, "--audio", source("long48.wav")}, "mux needs --video and --out", true},
        {{"mux", "--video", source("plain.mp4"), "--out", out, "--audio", source("rate22.wav")},
         "audio WAV must be 44.1 or 48 kHz (AAC encoder)",
         true},
        {{"mux", "--video", source("plain.mp4"), "--out", out, "--audio", out_dir_.file("missing.wav")},
         "audio WAV not found",
         true},
        {{"mux", "--video", out_dir_.file("missing.mp4"), "--out", out}, "cannot open the video-only file (0x", false},
        {{"mux", "--video", source("long48.wav"), "--out", out}, "the video-only file has no video (0x", false},
        {{"mux", "--video", source("audio_only.mp4"), "--out", out}, "the video-only file has no video (0x", false},
        {{"mux", "--video", source("plain.mp4"), "--out", out_dir_.file("no/such/dir.mp4")},
         "cannot create the MP4 file (0x",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message_prefix);
        HostRun run = run_program(c.args);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, "");
        if (c.exact) {
            EXPECT_EQ(run.out, failure_line(c.message_prefix));
        } else {
            EXPECT_EQ(run.out.rfind(failure_start(c.message_prefix), 0), 0u) << run.out;
            EXPECT_TRUE(is_one_line(run.out));
        }
        EXPECT_FALSE(file_exists(out));
    }
}

TEST_F(Mux, SourceWhoseVideoHasNoSamples) {
    // A one-frame MP4 whose sample tables are emptied: the track is there, its samples are not.
    std::string one = out_dir_.file("one.mp4");
    ASSERT_TRUE(run_ffmpeg("-f lavfi -i testsrc2=size=96x64:rate=10:duration=0.1 -c:v libx264 -frames:v 1 " +
                           shell_quote(one)));
    std::string bytes = read_file(one);
    for (const auto& [box, offset] : {std::pair{"stsz", 8}, {"stts", 4}, {"stsc", 4}, {"stco", 4}}) {
        std::size_t at = bytes.find(box);
        ASSERT_NE(at, std::string::npos) << box;
        bytes.replace(at + 4 + offset, 4, std::string(4, '\0'));
    }
    std::string empty = out_dir_.file("empty.mp4");
    ASSERT_TRUE(write_file(empty, bytes));
    std::string out = out_dir_.file("x.mp4");
    HostRun run = run_program({"mux", "--video", empty, "--out", out});
    EXPECT_EQ(run.out, failure_line("the video-only file has no frames"));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_FALSE(file_exists(out));
}

// The first video stream is copied whatever its codec: HEVC as it is, a stream the MP4
// writer cannot take (MPEG-4 Part 2) refused at the writer, never checked up front.
TEST_F(Mux, CopiesTheFirstVideoStreamWhateverItsCodec) {
    const std::string hevc =
        shared_clip("mux_hevc.mp4",
                    "-f lavfi -i testsrc2=size=160x120:rate=25:duration=0.4 -c:v libx265 -x265-params log-level=none");
    const std::string part2 =
        shared_clip("mux_mpeg4.mp4", "-f lavfi -i testsrc2=size=160x120:rate=25:duration=0.4 -c:v mpeg4");
    ASSERT_FALSE(hevc.empty());
    ASSERT_FALSE(part2.empty());

    const std::string out = out_dir_.file("hevc.mp4");
    HostRun run = run_program({"mux", "--video", hevc, "--out", out});
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(json_member(run.out, "", "frames"), "10");
    EXPECT_EQ(ffprobe_value(out, "-select_streams v:0 -show_entries stream=codec_name"), "hevc");

    run = run_program({"mux", "--video", part2, "--out", out_dir_.file("part2.mp4")});
    EXPECT_EQ(run.out, failure_line("H.264 passthrough refused (0xc00d36b4)"));
    EXPECT_FALSE(std::filesystem::exists(out_dir_.file("part2.mp4")));
}

TEST_F(Mux, RefusesToOverwriteItsInputs) {
    // Creating the writer would truncate the source: refused before anything is opened.
    std::string video = out_dir_.file("v.mp4");
    std::string wav = out_dir_.file("a.wav");
    ASSERT_TRUE(run_ffmpeg("-i " + shell_quote(source("plain.mp4")) + " -c copy " + shell_quote(video)));
    ASSERT_TRUE(write_wav(wav, 48000, 1, 4800, [](std::int64_t, int) { return std::int16_t{0}; }));
    long long video_size = file_bytes(video), wav_size = file_bytes(wav);
    for (const std::string& out : {video, out_dir_.path() + "/./v.mp4", wav}) {
        HostRun run = run_program({"mux", "--video", video, "--audio", wav, "--out", out});
        EXPECT_EQ(run.out, failure_line("--out must not be the --video or --audio file")) << out;
        EXPECT_EQ(run.exit_code, 1);
    }
    EXPECT_EQ(file_bytes(video), video_size);
    EXPECT_EQ(file_bytes(wav), wav_size);
}

}  // namespace
