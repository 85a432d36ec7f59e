// `encode --fragmented 1` as a host sees it: the part file is a fragmented MP4 with a
// name, held while it is written, that a kill leaves decodable up to its last
// complete fragment; --finish 0 puts it in place as it is. The fragments are read
// here from the bytes alone, independently of the program's own reader.
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <random>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/document.h"
#include "support/ffmpeg_tools.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/host.h"
#include "support/mp4_boxes.h"
#include "support/wav.h"

namespace {

std::uint32_t u32(const std::string& b, std::size_t at) {
    return std::uint32_t{static_cast<std::uint8_t>(b[at])} << 24 |
           std::uint32_t{static_cast<std::uint8_t>(b[at + 1])} << 16 |
           std::uint32_t{static_cast<std::uint8_t>(b[at + 2])} << 8 | static_cast<std::uint8_t>(b[at + 3]);
}

struct Box {
    std::string type;
    std::size_t start = 0, body = 0, end = 0;  // end may lie past the bytes: a box cut short
};

// The boxes in [from, to) of `b`, in order; the last one may be cut short.
std::vector<Box> boxes_in(const std::string& b, std::size_t from, std::size_t to) {
    std::vector<Box> out;
    for (std::size_t at = from; at + 8 <= to;) {
        std::uint64_t size = u32(b, at);
        std::size_t header = 8;
        if (size == 1 && at + 16 <= to) {
            size = std::uint64_t{u32(b, at + 8)} << 32 | u32(b, at + 12);
            header = 16;
        }
        if (size < header) break;
        out.push_back({b.substr(at + 4, 4), at, at + header, at + static_cast<std::size_t>(size)});
        at += static_cast<std::size_t>(size);
    }
    return out;
}

const Box* child(const std::vector<Box>& boxes, const std::string& type) {
    for (const Box& box : boxes)
        if (box.type == type) return &box;
    return nullptr;
}

// What the complete fragments of a fragmented MP4 hold: its tracks by id (video or
// not, from each trak's handler) and their samples, key frames and durations.
struct Fragments {
    std::uint32_t video_track = 0, audio_track = 0;
    std::uint32_t video_scale = 0, audio_scale = 0;
    int complete = 0;
    std::uint64_t video_samples = 0, audio_samples = 0, video_ticks = 0, audio_ticks = 0;
    int fragments_starting_with_key = 0;
    std::size_t complete_end = 0;  // the bytes up to the end of the last complete fragment
    bool has_mvex = false;
};

void read_tracks(const std::string& b, const Box& moov, Fragments& f) {
    const auto inside = boxes_in(b, moov.body, moov.end);
    f.has_mvex = child(inside, "mvex") != nullptr;
    for (const Box& trak : inside) {
        if (trak.type != "trak") continue;
        const auto parts = boxes_in(b, trak.body, trak.end);
        const Box* tkhd = child(parts, "tkhd");
        const Box* mdia = child(parts, "mdia");
        if (!tkhd || !mdia) continue;
        const std::uint32_t id = u32(b, tkhd->body + (b[tkhd->body] == 1 ? 20 : 12));
        const auto media = boxes_in(b, mdia->body, mdia->end);
        const Box* mdhd = child(media, "mdhd");
        const Box* hdlr = child(media, "hdlr");
        if (!mdhd || !hdlr) continue;
        const std::uint32_t scale = u32(b, mdhd->body + (b[mdhd->body] == 1 ? 20 : 12));
        const std::string handler = b.substr(hdlr->body + 8, 4);
        if (handler == "vide") f.video_track = id, f.video_scale = scale;
        if (handler == "soun") f.audio_track = id, f.audio_scale = scale;
    }
}

// One traf: its trun sample counts and durations (the tfhd or trun durations, or the
// trex default the writer gives every track: taken as the tfhd's here).
void read_traf(const std::string& b, const Box& traf, Fragments& f, bool& first_video_key) {
    const auto parts = boxes_in(b, traf.body, traf.end);
    const Box* tfhd = child(parts, "tfhd");
    if (!tfhd) return;
    const std::uint32_t tf_flags = u32(b, tfhd->body) & 0xffffff;
    const std::uint32_t track = u32(b, tfhd->body + 4);
    std::size_t at = tfhd->body + 8;
    if (tf_flags & 0x1) at += 8;
    if (tf_flags & 0x2) at += 4;
    const std::uint32_t default_duration = (tf_flags & 0x8) ? u32(b, at) : 0;
    if (tf_flags & 0x8) at += 4;
    if (tf_flags & 0x10) at += 4;
    const std::uint32_t default_flags = (tf_flags & 0x20) ? u32(b, at) : 0;
    bool first_sample = true;
    for (const Box& trun : parts) {
        if (trun.type != "trun") continue;
        const std::uint32_t flags = u32(b, trun.body) & 0xffffff;
        const std::uint32_t count = u32(b, trun.body + 4);
        std::size_t p = trun.body + 8;
        if (flags & 0x1) p += 4;
        std::uint32_t first_flags = default_flags;
        if (flags & 0x4) first_flags = u32(b, p), p += 4;
        std::uint64_t ticks = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t duration = default_duration, sample_flags = i == 0 ? first_flags : default_flags;
            if (flags & 0x100) duration = u32(b, p), p += 4;
            if (flags & 0x200) p += 4;
            if (flags & 0x400) sample_flags = u32(b, p), p += 4;
            if (flags & 0x800) p += 4;
            if (track == f.video_track && first_sample) first_video_key = (sample_flags & 0x10000) == 0;
            first_sample = false;
            ticks += duration;
        }
        if (track == f.video_track) f.video_samples += count, f.video_ticks += ticks;
        if (track == f.audio_track) f.audio_samples += count, f.audio_ticks += ticks;
    }
}

// The complete moof + mdat pairs of `b`: a moof whose mdat is not all there ends them.
Fragments read_fragments(const std::string& b) {
    Fragments f;
    const auto top = boxes_in(b, 0, b.size());
    if (const Box* moov = child(top, "moov"); moov && moov->end <= b.size()) read_tracks(b, *moov, f);
    for (std::size_t i = 0; i + 1 < top.size(); ++i) {
        if (top[i].type != "moof") continue;
        if (top[i + 1].type != "mdat" || top[i + 1].end > b.size()) break;
        bool key = false;
        for (const Box& traf : boxes_in(b, top[i].body, top[i].end))
            if (traf.type == "traf") read_traf(b, traf, f, key);
        ++f.complete;
        f.fragments_starting_with_key += key ? 1 : 0;
        f.complete_end = top[i + 1].end;
    }
    return f;
}

// A few 720p pictures made once and shown in turn.
const std::string& picture(int frame) {
    static const std::vector<std::string> pictures = [] {
        std::vector<std::string> made;
        for (int i = 0; i < 6; ++i) made.push_back(rgba_blocks(1280, 720, i * 17));
        return made;
    }();
    return pictures[static_cast<std::size_t>(frame) % pictures.size()];
}

// The run's part file in `dir`, by the name every part file has; "" for none.
std::string part_file_in(const TempDir& dir) {
    static const std::regex pattern(R"(\.out\.mp4\.[0-9a-f]{16}\.quillmere-part)");
    for (const std::string& name : dir.names())
        if (std::regex_match(name, pattern)) return dir.file(name);
    return {};
}

std::vector<std::string> encode_args(const std::string& out, int width, int height, std::vector<std::string> more) {
    std::vector<std::string> args = {
        "encode",    "--out", out,    "--width", std::to_string(width), "--height", std::to_string(height),
        "--fps-num", "30",    "--hw", "0"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// ---- the fragmented file itself (--finish 0) ----

struct LayoutCase {
    const char* name;
    std::vector<std::string> options;
    int frames;
    int fragments;  // one per key frame
};

void PrintTo(const LayoutCase& c, std::ostream* out) {
    *out << c.name;
}

class FragmentedLayout : public ::testing::TestWithParam<LayoutCase> {};

// An index with mvex first, then a moof and mdat per key frame, each one starting
// with its key frame; ffprobe decodes every frame and the audio.
TEST_P(FragmentedLayout, FinishZeroKeepsTheFragmentsAsOut) {
    const LayoutCase& c = GetParam();
    TempDir dir;
    ASSERT_TRUE(write_wav(dir.file("in.wav"), 48000, 2, 48000 * 4, square_wave));
    const std::string out = dir.file("out.mp4");
    std::vector<std::string> options = {
        "--frames", std::to_string(c.frames), "--audio", dir.file("in.wav"), "--fragmented", "1", "--finish", "0"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    HostOptions host;
    host.input = rgba_stream(64, 48, c.frames);
    HostRun run = run_program(encode_args(out, 64, 48, options), host);
    expect_one_quiet_line(run);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.wav", "out.mp4"}));

    const std::string bytes = read_file(out);
    std::vector<std::string> expected = {"ftyp", "moov"};
    for (int i = 0; i < c.fragments; ++i) expected.insert(expected.end(), {"moof", "mdat"});
    std::vector<std::string> top = top_level_boxes(bytes);
    // FFmpeg's fragmented writer ends with a random-access index.
    if (!top.empty() && top.back() == "mfra") top.pop_back();
    EXPECT_EQ(top, expected);
    const Fragments f = read_fragments(bytes);
    EXPECT_TRUE(f.has_mvex);
    EXPECT_EQ(f.complete, c.fragments);
    EXPECT_EQ(f.fragments_starting_with_key, c.fragments);
    EXPECT_EQ(f.video_samples, static_cast<std::uint64_t>(c.frames));
    EXPECT_GT(f.audio_samples, 0u);
    EXPECT_EQ(ffprobe_value(out, "-count_frames -select_streams v -show_entries stream=nb_read_frames"),
              std::to_string(c.frames));
    EXPECT_EQ(ffprobe_values(out, "-select_streams v -show_entries packet=flags").size(),
              static_cast<std::size_t>(c.frames));
    EXPECT_EQ(ffprobe_value(out, "-select_streams a -show_entries stream=codec_name"), "aac");
}

INSTANTIATE_TEST_SUITE_P(Gops, FragmentedLayout,
                         ::testing::Values(LayoutCase{"DefaultGopIsOneSecond", {}, 90, 3},
                                           LayoutCase{"ExplicitGopHolds", {"--gop", "15"}, 90, 6},
                                           LayoutCase{"ShortTakeIsOneFragment", {}, 20, 1}),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// ---- the finished file ----

// Each stream's packets as a player sees them (presentation and decode times after
// the edit lists, key flags, sizes) and each one's bytes, in decode order per stream.
std::vector<std::string> samples_of(const std::string& path) {
    std::vector<std::string> samples;
    for (const std::string stream : {"v", "a"}) {
        const auto rows =
            ffprobe_rows(path, "-select_streams " + stream + " -show_entries packet=pts_time,dts_time,flags,size");
        std::string hashes;
        EXPECT_TRUE(run_ffmpeg("-i " + shell_quote(path) + " -map 0:" + stream + " -c copy -f framemd5 -", &hashes));
        for (const auto& row : rows) {
            std::string joined = stream;
            for (const std::string& value : row) joined += "," + value;
            samples.push_back(joined);
        }
        for (const std::string& line : lines_of(hashes))
            if (line[0] != '#') samples.push_back(line);
    }
    return samples;
}

class FragmentedFinish : public ::testing::TestWithParam<bool> {};

// The finished recording is the plain run's at the same GOP, sample for sample, with
// the index where --faststart puts it, and the fragmented part file gone.
TEST_P(FragmentedFinish, EqualsThePlainRun) {
    const bool faststart = GetParam();
    TempDir dir;
    ASSERT_TRUE(write_wav(dir.file("in.wav"), 48000, 2, 48000 * 4, square_wave));
    HostOptions host;
    host.input = rgba_stream(64, 48, 75);
    const std::vector<std::string> common = {"--frames",         "75",          "--audio",
                                             dir.file("in.wav"), "--faststart", faststart ? "1" : "0"};
    auto with = [&](std::vector<std::string> more) {
        more.insert(more.end(), common.begin(), common.end());
        return more;
    };
    HostRun plain = run_program(encode_args(dir.file("plain.mp4"), 64, 48, with({"--gop", "30"})), host);
    ASSERT_EQ(plain.exit_code, 0) << plain.out;
    HostRun run = run_program(encode_args(dir.file("out.mp4"), 64, 48, with({"--fragmented", "1"})), host);
    expect_one_quiet_line(run);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.wav", "out.mp4", "plain.mp4"}));
    const std::string bytes = read_file(dir.file("out.mp4"));
    EXPECT_EQ(top_level_boxes(bytes), (faststart ? std::vector<std::string>{"ftyp", "moov", "mdat"}
                                                 : std::vector<std::string>{"ftyp", "mdat", "moov"}));
    const std::vector<std::string> expected = samples_of(dir.file("plain.mp4"));
    EXPECT_GT(expected.size(), 150u);
    EXPECT_EQ(samples_of(dir.file("out.mp4")), expected);
    for (const std::string stream : {"v", "a"})
        EXPECT_EQ(ffprobe_value(dir.file("out.mp4"),
                                "-select_streams " + stream + " -show_entries stream=start_time,duration"),
                  ffprobe_value(dir.file("plain.mp4"),
                                "-select_streams " + stream + " -show_entries stream=start_time,duration"));
    EXPECT_EQ(json_member(run.out, "", "bytes"), std::to_string(bytes.size()));
}

INSTANTIATE_TEST_SUITE_P(IndexPlace, FragmentedFinish, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "IndexFirst" : "IndexLast");
                         });

class FragmentedFinishKill : public ::testing::TestWithParam<bool> {};

// A kill between the two last steps of a finished recording, the rename of the new
// file onto --out and the removal of the recording it came from, leaves both: the
// finished --out and the whole fragmented part file, never neither.
TEST_P(FragmentedFinishKill, BetweenRenameAndRemovalLeavesBoth) {
    const bool faststart = GetParam();
    TempDir dir;
    const std::string out = dir.file("out.mp4");
    ASSERT_TRUE(write_file(out, "the earlier file"));
    HostOptions host;
    host.input = rgba_stream(64, 48, 75);
    host.environment = preloading(QM_KILL_AT_UNLINK, {"QM_KILL_AT_UNLINK_SUFFIX=.quillmere-part"});
    HostRun run = run_program(
        encode_args(out, 64, 48, {"--frames", "75", "--fragmented", "1", "--faststart", faststart ? "1" : "0"}), host);
    EXPECT_EQ(run.signal, SIGKILL);
    EXPECT_EQ(run.out, "");

    const std::string bytes = read_file(out);
    EXPECT_EQ(top_level_boxes(bytes), (faststart ? std::vector<std::string>{"ftyp", "moov", "mdat"}
                                                 : std::vector<std::string>{"ftyp", "mdat", "moov"}));
    EXPECT_EQ(ffprobe_value(out, "-count_frames -select_streams v -show_entries stream=nb_read_frames"), "75");
    const std::string part = part_file_in(dir);
    ASSERT_NE(part, "") << "the recording is removed only after the finished file is in place";
    EXPECT_EQ(dir.names().size(), 2u);
    const Fragments f = read_fragments(read_file(part));
    EXPECT_TRUE(f.has_mvex);
    EXPECT_EQ(f.complete, 3);
    EXPECT_EQ(f.video_samples, 75u);
}

INSTANTIATE_TEST_SUITE_P(IndexPlace, FragmentedFinishKill, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "IndexFirst" : "IndexLast");
                         });

// ---- a kill at twenty points of a live recording ----

class FragmentedKill : public ::testing::TestWithParam<int> {};

// The host feeds frames, then kills the run: the named part file is left, and its
// complete fragments decode whole, audio with the video.
TEST_P(FragmentedKill, LeavesTheCompleteFragmentsDecodable) {
    const int fed = 10 + 9 * GetParam();
    TempDir dir;
    ASSERT_TRUE(write_wav(dir.file("in.wav"), 48000, 2, 48000 * 10, square_wave));
    HostOptions host;
    host.keep_input_open = true;
    host.timeout_seconds = 60;
    host.feed = [fed](int fd, int pid) {
        for (int i = 0; i < fed; ++i) {
            const std::string& frame = picture(i);
            if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return;
        }
        kill(pid, SIGKILL);
    };
    HostRun run = run_program(encode_args(dir.file("out.mp4"), 1280, 720,
                                          {"--until-eof", "1", "--audio", dir.file("in.wav"), "--fragmented", "1"}),
                              host);
    EXPECT_EQ(run.signal, SIGKILL);
    const std::string part = part_file_in(dir);
    ASSERT_NE(part, "") << "the named part file is left";
    EXPECT_FALSE(file_exists(dir.file("out.mp4")));
    const std::string bytes = read_file(part);
    const Fragments f = read_fragments(bytes);
    ASSERT_TRUE(f.has_mvex);
    EXPECT_EQ(f.fragments_starting_with_key, f.complete);
    std::cout << "kill after " << fed << " frames fed: " << f.complete << " fragments, " << f.video_samples
              << " frames kept, " << (fed - static_cast<long long>(f.video_samples)) << " frames ("
              << (fed - static_cast<double>(f.video_samples)) / 30.0 << " s) lost\n";
    // What a kill leaves is recovered whole up to the last complete fragment.
    const std::string recovered = dir.file("recovered.mp4");
    HostRun recover = run_program({"recover", part, "--out", recovered});
    expect_one_quiet_line(recover);
    if (f.complete == 0) {
        EXPECT_EQ(recover.out, "{\"ok\": false, \"error\": \"the file to recover holds no complete fragment\"}\n");
        return;
    }
    ASSERT_EQ(recover.exit_code, 0) << recover.out;
    EXPECT_EQ(ffprobe_value(recovered, "-count_frames -select_streams v -show_entries stream=nb_read_frames"),
              std::to_string(f.video_samples));
    EXPECT_EQ(ffprobe_values(recovered, "-select_streams a -show_entries packet=size").size(), f.audio_samples);
    const double video_seconds = static_cast<double>(f.video_ticks) / f.video_scale;
    const double audio_seconds = std::stod(ffprobe_value(recovered, "-select_streams a -show_entries stream=duration"));
    // The audio is written as it is fed and the video after the encoder's look-ahead:
    // in step means within the frames the encoder holds back.
    EXPECT_GE(audio_seconds, video_seconds - 0.1);
    EXPECT_LE(audio_seconds, video_seconds + 2.0);
}

INSTANTIATE_TEST_SUITE_P(Points, FragmentedKill, ::testing::Range(0, 20));

// ---- live or dead ----

// While the run writes its part file, it holds it exclusively: another process's
// lock is refused until the run ends.
TEST(FragmentedHold, PartFileIsHeldWhileTheRunWritesIt) {
    TempDir dir;
    HostOptions host;
    host.keep_input_open = true;
    host.timeout_seconds = 30;
    bool held = false, named = false;
    std::string recover_line;
    host.feed = [&](int fd, int pid) {
        const std::string frames = rgba_stream(64, 48, 5);
        if (write(fd, frames.data(), frames.size()) != static_cast<ssize_t>(frames.size())) return;
        std::string part;
        // The lock comes before the first byte.
        for (int i = 0; i < 1000 && ((part = part_file_in(dir)).empty() || file_bytes(part) <= 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        named = !part.empty();
        const int fd_part = named ? open(part.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        held = fd_part >= 0 && flock(fd_part, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (fd_part >= 0) close(fd_part);
        if (named) recover_line = run_program({"recover", part, "--out", dir.file("recovered.mp4")}).out;
        kill(pid, SIGTERM);
    };
    HostRun run =
        run_program(encode_args(dir.file("out.mp4"), 64, 48, {"--until-eof", "1", "--fragmented", "1"}), host);
    EXPECT_TRUE(named);
    EXPECT_TRUE(held);
    EXPECT_EQ(recover_line, "{\"ok\": false, \"error\": \"the file to recover is in use by another run\"}\n");
    // A stop is the host's own choice: nothing is kept.
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

// A stop after fragments were written removes the part file all the same, and --out
// keeps what it held.
TEST(FragmentedStop, RemovesThePartFileAfterFragments) {
    TempDir dir;
    const std::string out = dir.file("out.mp4");
    ASSERT_TRUE(write_file(out, "the earlier file"));
    HostOptions host;
    host.keep_input_open = true;
    host.timeout_seconds = 30;
    int fragments_seen = 0;
    host.feed = [&](int fd, int pid) {
        const std::string frames = rgba_stream(64, 48, 100);
        if (write(fd, frames.data(), frames.size()) != static_cast<ssize_t>(frames.size())) return;
        for (int i = 0; i < 1000 && fragments_seen < 2; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const std::string part = part_file_in(dir);
            fragments_seen = part.empty() ? 0 : read_fragments(read_file(part)).complete;
        }
        kill(pid, SIGTERM);
    };
    HostRun run = run_program(encode_args(out, 64, 48, {"--until-eof", "1", "--fragmented", "1", "--gop", "10"}), host);
    EXPECT_GE(fragments_seen, 2);
    EXPECT_EQ(run.out, "{\"ok\": false, \"error\": \"stopped by signal 15\"}\n");
    EXPECT_EQ(read_file(out), "the earlier file");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"out.mp4"});
}

// The files in `dir` that process `pid` holds open.
int files_held_in(int pid, const TempDir& dir) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.rfind(dir.path() + "/", 0) == 0) ++count;
    }
    return count;
}

// A stop while the recording is rewritten into an ordinary MP4 leaves --out as it was
// and neither the recording nor the rewrite's part file.
TEST(FragmentedStop, WhileFinishingLeavesOutAsItWas) {
    TempDir dir;
    const std::string out = dir.file("out.mp4");
    ASSERT_TRUE(write_file(out, "the earlier file"));
    HostOptions host;
    host.timeout_seconds = 60;
    bool sent = false;
    host.feed = [&](int fd, int pid) {
        // Noise, so that the recording is large and its rewrite takes a while.
        std::mt19937 noise(11);
        std::string frame(1280 * 720 * 4, '\0');
        for (int i = 0; i < 60; ++i) {
            for (char& byte : frame) byte = static_cast<char>(noise());
            if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) break;
        }
        close(fd);
        // The rewrite holds the recording and its new file open at once.
        for (int i = 0; i < 200000 && !sent && kill(pid, 0) == 0; ++i)
            if (files_held_in(pid, dir) >= 2) sent = kill(pid, SIGTERM) == 0;
    };
    HostRun run = run_program(
        encode_args(out, 1280, 720, {"--until-eof", "1", "--fragmented", "1", "--bitrate", "100000000"}), host);
    if (!sent || run.exit_code == 0) GTEST_SKIP() << "the rewrite ended before the stop: " << run.out;
    EXPECT_EQ(run.out, "{\"ok\": false, \"error\": \"stopped by signal 15\"}\n");
    EXPECT_EQ(read_file(out), "the earlier file");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"out.mp4"});
}

}  // namespace
