// Input paths as a host gives them to the built program: only regular files are
// read and none is waited on, a name is only a name whatever it holds, and media
// whose opening would cost more than the file is worth are refused at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/document.h"
#include "support/files.h"
#include "support/host.h"
#include "support/mp4_boxes.h"
#include "support/shared_clips.h"

#ifndef QM_PROBE_SEEDS
#define QM_PROBE_SEEDS "fuzz/corpus/probe"
#endif

namespace {

// A run that waits on its input is killed after this and fails its test.
constexpr double bounded_seconds = 30;

HostRun run_bounded(const std::vector<std::string>& args, HostOptions options = {}) {
    options.timeout_seconds = bounded_seconds;
    return run_program(args, options);
}

void expect_failure(const HostRun& run, const std::string& message) {
    EXPECT_EQ(run.out, failure_line(message));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "");
}

const std::string cannot_open = "Media Foundation cannot open the file (0xc00d36c4)";
const std::string video_cannot_open = "cannot open the video-only file (0xc00d36c4)";
const std::string wav_not_found = "audio WAV not found";

std::string video_clip() {
    return shared_clip("paths_video.mp4", "-f lavfi -i testsrc2=size=64x48:rate=10:duration=0.5 -c:v libx264");
}

std::string tone() {
    return shared_wav("paths_tone.wav", 48000, 1, 4800,
                      [](std::int64_t f, int) { return static_cast<std::int16_t>((f % 100) * 200 - 10000); });
}

// ---- paths that are not regular files ----

TEST(NotRegularFiles, EveryInputPathIsRefusedAtOnce) {
    ASSERT_FALSE(video_clip().empty());
    ASSERT_FALSE(tone().empty());
    TempDir dir;
    const std::string fifo = dir.file("fifo"), out = dir.file("out.mp4");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // nobody ever writes to it
    const std::vector<std::string> encode = {"encode",   "--out", out,        "--width", "16",
                                             "--height", "16",    "--frames", "1"};
    auto plus = [](std::vector<std::string> args, const std::vector<std::string>& more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"probe", fifo}, cannot_open},
        {{"probe", "/dev/zero"}, cannot_open},
        {{"mux", "--video", fifo, "--out", out}, video_cannot_open},
        {{"mux", "--video", "/dev/zero", "--out", out}, video_cannot_open},
        {{"mux", "--video", video_clip(), "--audio", fifo, "--out", out}, wav_not_found},
        // Read to its end, /dev/zero would never end.
        {{"mux", "--video", video_clip(), "--audio", "/dev/zero", "--out", out}, wav_not_found},
        {plus(encode, {"--audio", fifo}), wav_not_found},
        {plus(encode, {"--audio", "/dev/zero"}), wav_not_found},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(args[0] + " " + args[args.size() - 1] + " " + args[args.size() - 2]);
        expect_failure(run_bounded(args), message);
        EXPECT_FALSE(file_exists(out));
    }
}

TEST(NotRegularFiles, StandardInputIsReadOnlyWhenItIsAFile) {
    const std::string clip = video_clip();
    ASSERT_FALSE(clip.empty());
    HostOptions piped;
    piped.input = read_file(clip);
    expect_failure(run_bounded({"probe", "/dev/stdin"}, piped), cannot_open);
    // Redirected from a file, standard input is that file.
    HostRun redirected = run_command(
        "/bin/sh", {"-c", "exec " + shell_quote(program_path()) + " probe /dev/stdin < " + shell_quote(clip)});
    EXPECT_EQ(redirected.exit_code, 0) << redirected.out;
    EXPECT_EQ(json_member(redirected.out, "video", "frames"), "5");
}

// ---- names are only names ----

TEST(PathNames, ReservedAndNonAsciiCharactersAndNoExtension) {
    ASSERT_FALSE(video_clip().empty());
    ASSERT_FALSE(tone().empty());
    TempDir dir;
    const std::string names[] = {"clip#1.mp4",   "100%25 done.mp4",
                                 "%s%n%x",       "na\xc3\xafve \xe6\x98\xa0\xe5\x83\x8f.mp4",
                                 "no_extension", "a#b%20c \xc3\xa9?x=1"};
    int index = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string video = dir.file(name), wav = dir.file(name + " tone");
        ASSERT_TRUE(write_file(video, read_file(video_clip())));
        ASSERT_TRUE(write_file(wav, read_file(tone())));
        HostRun probe = run_bounded({"probe", video});
        EXPECT_EQ(probe.exit_code, 0) << probe.out;
        EXPECT_EQ(json_member(probe.out, "video", "frames"), "5");
        const std::string out = dir.file("out" + std::to_string(index++) + ".mp4");
        HostRun mux = run_bounded({"mux", "--video", video, "--audio", wav, "--out", out});
        EXPECT_EQ(mux.exit_code, 0) << mux.out;
        EXPECT_NE(mux.out.find("\"has_audio\": true"), std::string::npos) << mux.out;
    }
}

// Windows' source resolver picks a byte-stream handler by the file name's extension
// and fails outright when there is none or when that handler cannot read the file;
// the program reads a file whatever its name says.
TEST(PathNames, TheContentDecidesWhateverTheNameSays) {
    const std::string mp4 = video_clip();
    const std::string mkv =
        shared_clip("paths_video.mkv", "-f lavfi -i testsrc2=size=64x48:rate=10:duration=0.5 -c:v libx264");
    const std::string mp3 =
        shared_clip("paths_tone.mp3", "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 0.5 -c:a libmp3lame");
    const std::string adts =
        shared_clip("paths_tone.aac", "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 0.5 -c:a aac -f adts");
    ASSERT_FALSE(mp4.empty() || mkv.empty() || mp3.empty() || adts.empty() || tone().empty());
    struct Case {
        const char* name;
        const std::string& content;
        const char* part;  // the probe document's part that describes the content
        const char* codec;
    };
    const Case cases[] = {
        {"clip", mp4, "video", "h264"},     {"clip.bin", mp4, "video", "h264"}, {"clip.MP3", mp4, "video", "h264"},
        {"clip.m4v", mkv, "video", "h264"}, {"tone.dat", mp3, "audio", "mp3"},  {"tone.mp4", adts, "audio", "aac"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        ASSERT_TRUE(write_file(path, read_file(c.content)));
        HostRun probe = run_bounded({"probe", path});
        EXPECT_EQ(probe.exit_code, 0) << probe.out;
        EXPECT_EQ(json_member(probe.out, c.part, "codec"), c.codec) << probe.out;
        if (std::string(c.part) != "video") continue;
        EXPECT_EQ(json_member(probe.out, "video", "frames"), "5");
        const std::string out = dir.file(std::string(c.name) + ".out.mp4");
        HostRun mux = run_bounded({"mux", "--video", path, "--audio", tone(), "--out", out});
        EXPECT_EQ(mux.exit_code, 0) << mux.out;
        EXPECT_EQ(json_member(run_bounded({"probe", out}).out, "video", "frames"), "5");
    }
}

TEST(PathNames, AUrlIsNeverFetched) {
    // A listener that would see any connection the runs made.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x.mp4";
    TempDir dir;
    expect_failure(run_bounded({"probe", url}), "Media Foundation cannot open the file (0x80070002)");
    expect_failure(run_bounded({"mux", "--video", url, "--out", dir.file("out.mp4")}),
                   "cannot open the video-only file (0x80070002)");
    EXPECT_LT(accept(listener, nullptr, nullptr), 0);
    EXPECT_EQ(errno, EAGAIN);
    close(listener);
}

// ---- media whose opening work the file does not bound ----

// 75 frames with one key frame: every one-tick edit list entry makes the demuxer
// index the frames from that key frame on.
std::string edit_list_source() {
    return shared_clip("paths_edit_list.mp4",
                       "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 -f lavfi -i "
                       "sine=sample_rate=48000:duration=3 -c:v libx264 -g 250 -bf 0 -c:a aac");
}

TEST(HostileMedia, EditListsOutnumberingTheFramesAreRefused) {
    ASSERT_FALSE(edit_list_source().empty());
    const std::string source = read_file(edit_list_source());
    TempDir dir;
    // 150 entries are twice the 75 frames: still read. 20,000 took minutes.
    for (std::uint32_t entries : {150u, 151u, 20000u}) {
        SCOPED_TRACE(entries);
        const std::string path = dir.file("edits_" + std::to_string(entries) + ".mp4");
        const std::string edited = with_edit_list(source, 0, one_tick_edit_list(entries));
        ASSERT_FALSE(edited.empty());
        ASSERT_TRUE(write_file(path, edited));
        HostRun probe = run_bounded({"probe", path});
        if (entries <= 150) {
            EXPECT_EQ(probe.exit_code, 0) << probe.out;
            continue;
        }
        expect_failure(probe, cannot_open);
        expect_failure(run_bounded({"mux", "--video", path, "--out", dir.file("out.mp4")}), video_cannot_open);
        EXPECT_FALSE(file_exists(dir.file("out.mp4")));
    }
}

// Every seed of the probe fuzz target, among them the files that once made a probe
// hang or die: one line, exit 0 or 1 to match it, nothing on standard error.
TEST(HostileMedia, EveryProbeFuzzSeedGivesOneLine) {
    const std::pair<std::string, bool> seeds[] = {
        {"tiny.mp4", true},
        {"tiny.mkv", true},
        {"tiny.mp3", true},
        {"tiny.ts", true},
        {"tiny.wav", true},
        {"edit_list_2000_entries.mp4", false},
        {"probe_crash_ts_aac.ts", true},
        {"narrow_picture.mkv", true},
    };
    for (const auto& [name, ok] : seeds) {
        SCOPED_TRACE(name);
        const std::string path = (std::filesystem::path(QM_PROBE_SEEDS) / name).string();
        ASSERT_TRUE(file_exists(path));
        HostRun run = run_bounded({"probe", path, "--luma", "--audio-onsets"});
        EXPECT_TRUE(is_one_line(run.out)) << run.out;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exit_code, ok ? 0 : 1) << run.out;
    }
}

}  // namespace
