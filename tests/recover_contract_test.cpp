// `recover` as a host runs it: fragmented MP4 files that ffmpeg writes (video only,
// with AAC, with B-frames; explicit base offsets and default-base-is-moof), cut short
// and made hostile, finished into ordinary MP4 files that ffprobe reads and decodes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "support/document.h"
#include "support/ffmpeg_tools.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/host.h"
#include "support/schema.h"
#include "support/mp4_boxes.h"
#include "support/shared_clips.h"

namespace {

const std::regex success_line(
    R"re(\{"ok": true, "error": "", "frames": (\d+), "seconds": (\d+\.\d{6}), "has_audio": (true|false), )re"
    R"re("fragments": (\d+), "dropped_bytes": (\d+), "bytes": (\d+), "wall_ms": \d+, "version": "1\.4\.0"\}\n)re");

struct Recovered {
    HostRun run;
    std::smatch match;
    bool ok = false;
    long long member(int i) const { return ok ? std::atoll(match[i].str().c_str()) : -1; }
};

Recovered recover(const std::vector<std::string>& args) {
    Recovered result;
    result.run = run_program(args);
    expect_one_quiet_line(result.run);
    result.ok = std::regex_match(result.run.out, result.match, success_line);
    return result;
}

const char* const lavfi_av =
    "-f lavfi -i testsrc2=size=96x64:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 ";

struct SourceCase {
    const char* name;
    const char* arguments;  // ffmpeg's, before the output
    bool audio;
};

void PrintTo(const SourceCase& c, std::ostream* out) {
    *out << c.name;
}

const SourceCase sources[] = {
    {"video_keyframe_fragments",
     "-f lavfi -i testsrc2=size=96x64:rate=30 -t 2 -c:v libx264 -bf 0 -g 15 "
     "-movflags frag_keyframe+empty_moov",
     false},
    {"av_bframes_keyframe_fragments", "-c:v libx264 -bf 2 -g 15 -c:a aac -movflags frag_keyframe+empty_moov", true},
    {"av_bframes_base_is_moof",
     "-c:v libx264 -bf 2 -g 15 -c:a aac -movflags frag_keyframe+empty_moov+default_base_moof", true},
    {"av_bframes_custom_fragments",
     "-c:v libx264 -bf 2 -g 15 -c:a aac -movflags frag_custom+empty_moov+default_base_moof", true},
};

std::string source_clip(const SourceCase& c) {
    const std::string lavfi = c.audio ? lavfi_av : "";
    return shared_clip(std::string("recover_") + c.name + ".mp4", lavfi + c.arguments);
}

// Each packet: stream, presentation time (less `shift` seconds), duration, size, key flag, data hash.
struct Packet {
    int stream;
    double pts, duration;
    std::string size, flags, hash;
    long long end;  // where its data ends in the file
};

std::vector<Packet> packets(const std::string& path) {
    std::vector<Packet> out;
    for (const auto& row : ffprobe_rows(path,
                                        "-show_data_hash MD5 -show_entries "
                                        "packet=stream_index,pts_time,duration_time,size,pos,flags,data_hash")) {
        // A packet with side data has its hash on a line of its own after it.
        if (!row.empty() && row[0].empty() && !out.empty() && out.back().hash.empty()) out.back().hash = row.back();
        if (row.size() < 6 || row[0].empty()) continue;
        out.push_back({std::atoi(row[0].c_str()), std::atof(row[1].c_str()), std::atof(row[2].c_str()), row[3], row[5],
                       row.size() > 6 ? row[6] : "", std::atoll(row[4].c_str()) + std::atoll(row[3].c_str())});
    }
    return out;
}

// The source's first video presentation time: what recover moves every track back by.
double video_start(const std::string& path) {
    const std::string start = ffprobe_value(path, "-select_streams v:0 -show_entries stream=start_time");
    return start.empty() ? 0 : std::atof(start.c_str());
}

// Stream by stream (the order across streams is the demuxer's choice), the same
// packets in the same order.
void expect_same_packets(const std::vector<Packet>& source, double shift, const std::vector<Packet>& recovered) {
    ASSERT_EQ(recovered.size(), source.size());
    for (int stream : {0, 1}) {
        std::vector<const Packet*> from, to;
        for (const Packet& packet : source)
            if (packet.stream == stream) from.push_back(&packet);
        for (const Packet& packet : recovered)
            if (packet.stream == stream) to.push_back(&packet);
        ASSERT_EQ(to.size(), from.size());
        for (std::size_t i = 0; i < from.size(); ++i) {
            SCOPED_TRACE("stream " + std::to_string(stream) + " packet " + std::to_string(i));
            // The first audio packet is lengthened in the fragments to the video's delay:
            // finished, it lasts as long as the others and ends where the next starts.
            if (stream == 0 || i > 0) {
                EXPECT_NEAR(to[i]->pts, from[i]->pts - shift, 1e-5);
            }
            // The last one ends where the edit list does, in the movie's coarser time
            // scale, as in a plain recording.
            if ((stream == 0 || i > 0) && i + 1 < from.size()) {
                EXPECT_NEAR(to[i]->duration, from[i]->duration, 1e-5);
            }
            EXPECT_EQ(to[i]->size, from[i]->size);
            EXPECT_EQ(to[i]->flags[0], from[i]->flags[0]);  // K: a key frame
            EXPECT_EQ(to[i]->hash, from[i]->hash);
        }
    }
}

// Decodes every frame of every stream without a message: a frame for every packet
// but those the edit lists discard (the AAC priming).
void expect_decodes_whole(const std::string& path, std::size_t packets_expected) {
    for (const Packet& packet : packets(path)) packets_expected -= packet.flags.find('D') != std::string::npos;
    std::string out;
    EXPECT_TRUE(run_ffmpeg("-xerror -i " + shell_quote(path) + " -map 0 -f null -", &out)) << path;
    std::size_t frames = 0;
    for (const std::string& n : ffprobe_values(path, "-count_frames -show_entries stream=nb_read_frames"))
        frames += static_cast<std::size_t>(std::atoll(n.c_str()));
    EXPECT_EQ(frames, packets_expected);
}

class RecoverSource : public ::testing::TestWithParam<SourceCase> {};

TEST_P(RecoverSource, KeepsEveryPacketAtThePlainRecordingsTimes) {
    const std::string source = source_clip(GetParam());
    ASSERT_FALSE(source.empty());
    const std::string before = read_file(source);
    std::size_t fragments = 0;
    for (const std::string& type : top_level_boxes(before)) fragments += type == "moof";
    const std::vector<Packet> source_packets = packets(source);
    for (const char* faststart : {"0", "1"}) {
        SCOPED_TRACE(std::string("--faststart ") + faststart);
        TempDir dir;
        const std::string out = dir.file("out.mp4");
        const Recovered r = recover({"recover", source, "--out", out, "--faststart", faststart, "--strict", "1"});
        ASSERT_TRUE(r.ok) << r.run.out;
        EXPECT_EQ(r.member(1), static_cast<long long>(ffprobe_values(source,
                                                                     "-select_streams v:0 -show_entries "
                                                                     "packet=pts")
                                                          .size()));
        EXPECT_EQ(r.match[3].str(), GetParam().audio ? "true" : "false");
        EXPECT_EQ(r.member(4), static_cast<long long>(fragments));
        EXPECT_EQ(r.member(5), 0);
        EXPECT_EQ(r.member(6), file_bytes(out));
        const std::vector<std::string> order = top_level_boxes(read_file(out));
        EXPECT_EQ(order, (std::string(faststart) == "1" ? std::vector<std::string>{"ftyp", "moov", "mdat"}
                                                        : std::vector<std::string>{"ftyp", "mdat", "moov"}));
        expect_same_packets(source_packets, video_start(source), packets(out));
        expect_decodes_whole(out, source_packets.size());
        EXPECT_NEAR(std::atof(r.match[2].str().c_str()),
                    std::atof(ffprobe_value(out, "-show_entries format=duration").c_str()), 1e-3);
        EXPECT_EQ(TempDir::names_of(dir.path()), std::vector<std::string>{"out.mp4"});
    }
    EXPECT_EQ(read_file(source), before);
}

INSTANTIATE_TEST_SUITE_P(FfmpegFragments, RecoverSource, ::testing::ValuesIn(sources),
                         [](const auto& info) { return std::string(info.param.name); });

// A fragmented recording with B-frames and AAC is presented as a plain recording of
// the same frames presents it: the video from 0, not from its composition delay, and
// the AAC priming before 0, decoded and dropped.
TEST(Recover, TimesEqualAPlainRecordingsOfTheSameFrames) {
    const std::string plain =
        shared_clip("recover_plain_bframes.mp4", std::string(lavfi_av) + "-c:v libx264 -bf 2 -g 15 -c:a aac");
    const std::string source = source_clip(sources[1]);
    TempDir dir;
    const Recovered r = recover({"recover", source, "--out", dir.file("out.mp4")});
    ASSERT_TRUE(r.ok) << r.run.out;
    for (const char* stream : {"v:0", "a:0"}) {
        const std::string pts =
            std::string("-select_streams ") + stream + " -show_entries packet=pts_time,duration_time,flags";
        EXPECT_EQ(ffprobe_rows(dir.file("out.mp4"), pts), ffprobe_rows(plain, pts)) << stream;
        const std::string frames = std::string("-select_streams ") + stream +
                                   " -count_frames -show_entries stream=start_time,duration,nb_read_frames";
        EXPECT_EQ(ffprobe_values(dir.file("out.mp4"), frames), ffprobe_values(plain, frames)) << stream;
    }
}

// This program's own recording (B-frames, AAC from a WAV), fragmented by ffmpeg and
// recovered, is the recording again: every packet's bytes, times and flags.
TEST(Recover, OwnRecordingFragmentedAndRecoveredIsTheRecording) {
    TempDir dir;
    const std::string wav = shared_wav("recover_tone48.wav", 48000, 2, 48000 * 2, [](std::int64_t f, int c) {
        return static_cast<std::int16_t>((f * (c + 3) * 37) % 20000 - 10000);
    });
    const std::string plain = dir.file("plain.mp4"), fragmented = dir.file("fragmented.mp4");
    HostOptions feed;
    feed.input = rgba_stream(64, 64, 60);
    const HostRun encoded = run_program({"encode", "--out", plain, "--width", "64", "--height", "64", "--frames", "60",
                                         "--fps-num", "30", "--gop", "15", "--audio", wav},
                                        feed);
    ASSERT_EQ(encoded.exit_code, 0) << encoded.out;
    ASSERT_TRUE(run_ffmpeg("-i " + shell_quote(plain) + " -c copy -movflags frag_keyframe+empty_moov " +
                           shell_quote(fragmented)));
    const Recovered r = recover({"recover", fragmented, "--out", dir.file("out.mp4")});
    ASSERT_TRUE(r.ok) << r.run.out;
    EXPECT_EQ(r.member(1), 60);
    const std::string entries =
        "-show_data_hash MD5 -show_entries packet=stream_index,pts_time,dts_time,duration_time,flags,data_hash";
    for (const char* stream : {"v:0", "a:0"})
        EXPECT_EQ(ffprobe_rows(dir.file("out.mp4"), std::string("-select_streams ") + stream + " " + entries),
                  ffprobe_rows(plain, std::string("-select_streams ") + stream + " " + entries))
            << stream;
}

// ---- cut short ----

// The complete fragments (moof then mdat) at the start of `bytes`, read from the
// top-level sizes alone, and where the last one ends.
struct Complete {
    long long fragments = 0, end = 0;
};
Complete complete_fragments(const std::string& bytes) {
    Complete complete;
    std::string previous;
    for (std::size_t at = 0; bytes.size() - at >= 8;) {
        auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
        const std::uint64_t size = std::uint64_t{byte(0)} << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
        if (size < 8 || size > bytes.size() - at) break;
        const std::string type = bytes.substr(at + 4, 4);
        at += size;
        if (type == "mdat" && previous == "moof") complete.end = static_cast<long long>(at), ++complete.fragments;
        previous = type;
    }
    return complete;
}

TEST(Recover, ACutFileGivesItsCompleteFragmentsOrAClearFailure) {
    const std::string source = source_clip(sources[1]);
    const std::string whole = read_file(source);
    ASSERT_FALSE(whole.empty());
    const std::vector<Packet> all = packets(source);
    const double shift = video_start(source);
    const std::string head = top_level_box(whole, "ftyp") + top_level_box(whole, "moov");
    std::vector<std::size_t> cuts = {0, 7, head.size() - 9, head.size(), head.size() + 100};
    for (std::size_t i = 1; i <= 9; ++i) cuts.push_back(whole.size() * i / 10 + i);
    const Complete first = complete_fragments(whole.substr(0, whole.size() / 3));
    cuts.push_back(static_cast<std::size_t>(first.end));
    cuts.push_back(static_cast<std::size_t>(first.end) + 8);
    for (std::size_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        TempDir dir;
        const std::string part = dir.file("part.mp4"), out = dir.file("out.mp4");
        ASSERT_TRUE(write_file(part, whole.substr(0, cut)));
        const Complete kept = complete_fragments(whole.substr(0, cut));
        const Recovered r = recover({"recover", part, "--out", out});
        if (cut < head.size()) {
            EXPECT_EQ(r.run.out, failure_line("the file to recover is not a fragmented MP4"));
            continue;
        }
        if (kept.fragments == 0) {
            EXPECT_EQ(r.run.out, failure_line("the file to recover holds no complete fragment"));
            EXPECT_FALSE(file_exists(out));
            continue;
        }
        ASSERT_TRUE(r.ok) << r.run.out;
        EXPECT_EQ(r.member(4), kept.fragments);
        EXPECT_EQ(r.member(5), static_cast<long long>(cut) - kept.end);
        std::vector<Packet> expected;
        for (const Packet& packet : all)
            if (packet.end <= kept.end) expected.push_back(packet);
        expect_same_packets(expected, shift, packets(out));
        expect_decodes_whole(out, expected.size());
    }
}

// ---- hostile files ----

// The offset of the `n`-th (from 0) top-level box of `type`; npos for none.
std::size_t nth_top_level(const std::string& bytes, const std::string& type, int n) {
    for (std::size_t at = 0; bytes.size() - at >= 8;) {
        const std::uint64_t size = std::uint64_t{static_cast<unsigned char>(bytes[at])} << 24 |
                                   static_cast<unsigned char>(bytes[at + 1]) << 16 |
                                   static_cast<unsigned char>(bytes[at + 2]) << 8 |
                                   static_cast<unsigned char>(bytes[at + 3]);
        if (bytes.compare(at + 4, 4, type) == 0 && n-- == 0) return at;
        if (size < 8) break;
        at += size;
    }
    return std::string::npos;
}

void put_be32(std::string& bytes, std::size_t at, std::uint32_t value) {
    bytes.replace(at, 4, be32(value));
}

struct HostileCase {
    const char* name;
    // Changes the file: the offset of the second moof, and of its first box of the type searched.
    void (*change)(std::string& bytes, std::size_t second_moof);
    long long fragments;  // kept; 0: the run fails with `message`
    const char* message;
};

void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.name;
}

// The first box of `type` inside the moof at `moof`, its header's offset.
std::size_t in_moof(const std::string& bytes, std::size_t moof, const char* type) {
    return bytes.find(type, moof + 8) - 4;
}

const HostileCase hostile_cases[] = {
    {"huge_trun_count", [](std::string& b, std::size_t m) { put_be32(b, in_moof(b, m, "trun") + 12, 0xffffffffu); }, 1,
     ""},
    {"data_offset_outside_the_file",
     [](std::string& b, std::size_t m) { put_be32(b, in_moof(b, m, "trun") + 16, 0x7ffffff0u); }, 1, ""},
    {"zero_moof_size", [](std::string& b, std::size_t m) { put_be32(b, m, 0); }, 1, ""},
    {"moof_of_64_bit_size_past_the_end",
     [](std::string& b, std::size_t m) {
         put_be32(b, m, 1);
         b.replace(m + 8, 8, be64(0x7fffffff00000000ull));
     },
     1, ""},
    {"moof_claiming_more_than_the_file", [](std::string& b, std::size_t m) { put_be32(b, m, 0x7ffffff0u); }, 1, ""},
    {"mdat_claiming_more_than_the_file",
     [](std::string& b, std::size_t m) {
         put_be32(b, m + (static_cast<unsigned char>(b[m + 2]) << 8 | static_cast<unsigned char>(b[m + 3])),
                  0x7ffffff0u);
     },
     1, ""},
    {"decode_time_going_back", [](std::string& b, std::size_t m) { b.replace(in_moof(b, m, "tfdt") + 12, 8, be64(0)); },
     1, ""},
    {"huge_count_of_samples_from_defaults",
     [](std::string& b, std::size_t m) {
         const std::size_t trun = in_moof(b, m, "trun");
         put_be32(b, trun + 8, 0x000001);  // a data offset only: every sample from the defaults
         put_be32(b, trun + 12, 0xffffffffu);
     },
     1, ""},
    {"tfhd_of_an_unknown_track", [](std::string& b, std::size_t m) { put_be32(b, in_moof(b, m, "tfhd") + 12, 9); }, 1,
     ""},
    {"tfhd_flag_not_read", [](std::string& b, std::size_t m) { b[in_moof(b, m, "tfhd") + 9] = 0x01; }, 0,
     "the file to recover uses a fragment layout this program does not read"},
    {"no_mvex", [](std::string& b, std::size_t) { b.replace(b.find("mvex"), 4, "free"); }, 0,
     "the file to recover is not a fragmented MP4"},
    {"samples_in_the_index", [](std::string& b, std::size_t) { put_be32(b, b.find("stsz") + 12, 5); }, 0,
     "the file to recover is not a fragmented MP4"},
};

class RecoverHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(RecoverHostile, KeepsWhatChecksOutOrFailsClearly) {
    std::string bytes = read_file(source_clip(sources[1]));
    const std::size_t second = nth_top_level(bytes, "moof", 1);
    ASSERT_NE(second, std::string::npos);
    GetParam().change(bytes, second);
    TempDir dir;
    ASSERT_TRUE(write_file(dir.file("part.mp4"), bytes));
    const Recovered r = recover({"recover", dir.file("part.mp4"), "--out", dir.file("out.mp4")});
    if (GetParam().fragments == 0) {
        EXPECT_EQ(r.run.out, failure_line(GetParam().message));
        EXPECT_EQ(TempDir::names_of(dir.path()), std::vector<std::string>{"part.mp4"});
        return;
    }
    ASSERT_TRUE(r.ok) << r.run.out;
    EXPECT_EQ(r.member(4), GetParam().fragments);
    EXPECT_EQ(r.member(5), static_cast<long long>(bytes.size() - second));
    expect_decodes_whole(dir.file("out.mp4"),
                         static_cast<std::size_t>(r.member(1)) + ffprobe_values(dir.file("out.mp4"),
                                                                                "-select_streams a:0 "
                                                                                "-show_entries packet=pts")
                                                                     .size());
}

INSTANTIATE_TEST_SUITE_P(Cases, RecoverHostile, ::testing::ValuesIn(hostile_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the files themselves ----

TEST(Recover, APartFileAnotherRunHoldsIsInUse) {
    TempDir dir;
    const std::string part = dir.file("part.mp4");
    ASSERT_TRUE(write_file(part, read_file(source_clip(sources[0]))));
    const int held = open(part.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const Recovered r = recover({"recover", part, "--out", dir.file("out.mp4")});
    EXPECT_EQ(r.run.out, failure_line("the file to recover is in use by another run"));
    close(held);
    EXPECT_EQ(TempDir::names_of(dir.path()), std::vector<std::string>{"part.mp4"});
    EXPECT_TRUE(recover({"recover", part, "--out", dir.file("out.mp4")}).ok);
}

TEST(Recover, OutMustNotBeTheFileToRecover) {
    TempDir dir;
    const std::string part = dir.file("part.mp4");
    const std::string bytes = read_file(source_clip(sources[0]));
    ASSERT_TRUE(write_file(part, bytes));
    ASSERT_EQ(symlink(part.c_str(), dir.file("link.mp4").c_str()), 0);
    for (const std::string& out : {part, dir.file("link.mp4"), dir.path() + "/./part.mp4"}) {
        EXPECT_EQ(recover({"recover", part, "--out", out}).run.out,
                  failure_line("--out must not be the file to recover"));
    }
    EXPECT_EQ(read_file(part), bytes);
    EXPECT_EQ(TempDir::names_of(dir.path()), (std::vector<std::string>{"link.mp4", "part.mp4"}));
}

// A write the file system refuses (the file size limit here) fails the run with the
// destination as it was and no part file.
TEST(Recover, AFailedWriteLeavesTheDestinationAsItWas) {
    TempDir dir;
    const std::string out = dir.file("out.mp4");
    ASSERT_TRUE(write_file(out, "what was there"));
    HostOptions options;
    options.limits = {{RLIMIT_FSIZE, 16 * 1024}};
    const HostRun run = run_program({"recover", source_clip(sources[1]), "--out", out}, options);
    expect_one_quiet_line(run);
    EXPECT_EQ(run.out, failure_line("finalising the MP4 failed (0x800700df): the file is too large for its volume"));
    EXPECT_EQ(read_file(out), "what was there");
    EXPECT_EQ(TempDir::names_of(dir.path()), std::vector<std::string>{"out.mp4"});
}

struct ArgumentCase {
    std::vector<std::string> args;
    std::string message;
};

TEST(Recover, ArgumentsAndSourcesItRefuses) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir.file("plain.mp4"),
                           read_file(shared_clip("recover_plain_bframes.mp4",
                                                 std::string(lavfi_av) + "-c:v libx264 -bf 2 -g 15 -c:a aac"))));
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);  // never waited on for a writer
    const std::string out = dir.file("out.mp4");
    const ArgumentCase cases[] = {
        // Without its file, the usage line, as for probe.
        {{"recover"}, table_usage_line()},
        {{"recover", "--out", out}, "recover needs the file to recover and --out"},
        {{"recover", dir.file("plain.mp4")}, "recover needs the file to recover and --out"},
        {{"recover", dir.file("plain.mp4"), "--out", out, "--strict", "1", "--fragments", "1"},
         "unknown option --fragments"},
        {{"recover", dir.file("missing.mp4"), "--out", out}, "cannot open the file to recover (0x80070002)"},
        {{"recover", dir.path(), "--out", out}, "cannot open the file to recover (0x80070005)"},
        {{"recover", dir.file("fifo"), "--out", out}, "cannot open the file to recover (0x80070005)"},
        {{"recover", dir.file("plain.mp4"), "--out", out}, "the file to recover is not a fragmented MP4"},
        {{"recover", source_clip(sources[0]), "--out", dir.path()}, "cannot create the MP4 file (0x80070005)"},
    };
    for (const ArgumentCase& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(recover(c.args).run.out, failure_line(c.message));
    }
    EXPECT_EQ(TempDir::names_of(dir.path()), (std::vector<std::string>{"fifo", "plain.mp4"}));
}

TEST(Recover, ProgressCountsBytesReadThenWritten) {
    TempDir dir;
    const HostRun run =
        run_program({"recover", source_clip(sources[1]), "--out", dir.file("out.mp4"), "--progress", "1"});
    EXPECT_EQ(json_member(run.out, "", "ok"), "true");
    const std::vector<std::string> lines = lines_of(run.err);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(json_member(lines.front(), "", "phase"), "reading");
    EXPECT_EQ(json_member(lines.back(), "", "phase"), "writing");
    EXPECT_EQ(json_member(lines.back(), "", "done"), std::to_string(file_bytes(dir.file("out.mp4"))));
}

}  // namespace
