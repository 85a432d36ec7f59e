// Limits that are not memory: a file with more streams than the reader opens, and a
// process with few file descriptors. A file of many streams is read for its first
// video and first audio stream, with the memory of a few; a process that runs out of
// descriptors says so with ERROR_TOO_MANY_OPEN_FILES (0x80070004) in whichever step
// it does, never "out of memory" and never that a file is missing.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "support/document.h"
#include "support/ffmpeg_tools.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/host.h"
#include "support/mp4_boxes.h"
#include "support/shared_clips.h"
#include "support/wav.h"

namespace {

constexpr unsigned long long mebibyte = 1024 * 1024;
#ifdef QM_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

const std::string picture = "-f lavfi -i testsrc2=size=96x64:rate=25:duration=1 ";
const std::string tone = "-f lavfi -i sine=f=440:sample_rate=48000:duration=1 ";

// A transport stream of one video stream and 69 audio streams, all carrying packets.
std::string many_stream_ts() {
    std::string maps = "-map 0:v";
    for (int i = 0; i < 69; ++i) maps += " -map 1:a";
    return shared_clip("limits_70_streams.ts",
                       picture + tone + maps + " -c:v libx264 -preset ultrafast -c:a aac -b:a 32k");
}

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           static_cast<unsigned char>(bytes[at + 3]);
}

// An MP4 (index first) whose audio track is written 1001 times more after its own
// tracks: 1003 tracks, the first video and the first audio track as ffmpeg wrote them.
std::string many_track_mp4() {
    const std::string recipe = picture + tone + "-c:v libx264 -preset ultrafast -c:a aac -movflags +faststart";
    return shared_made("limits_1003_tracks.mp4", recipe + " | audio track x 1001", [&](const std::string& path) {
        if (!run_ffmpeg(recipe + " " + shell_quote(path))) return false;
        std::string bytes = read_file(path);
        const std::size_t moov = bytes.find("moov") - 4;
        const std::size_t moov_size = u32_at(bytes, moov);
        // The second trak of the index is the audio track.
        const std::size_t first = bytes.find("trak", moov) - 4;
        const std::size_t audio = first + u32_at(bytes, first);
        if (bytes.compare(audio + 4, 4, "trak") != 0) return false;
        std::string copies;
        for (int i = 0; i < 1001; ++i) copies += bytes.substr(audio, u32_at(bytes, audio));
        std::string index = bytes.substr(moov, moov_size) + copies;
        // The media move back by the copies: every chunk offset with them.
        for (std::size_t at = index.find("stco"); at != std::string::npos; at = index.find("stco", at + 4)) {
            const std::uint32_t entries = u32_at(index, at + 8);
            for (std::uint32_t e = 0; e < entries; ++e) {
                const std::size_t field = at + 12 + 4 * e;
                index.replace(field, 4, be32(u32_at(index, field) + static_cast<std::uint32_t>(copies.size())));
            }
        }
        index.replace(0, 4, be32(static_cast<std::uint32_t>(index.size())));
        return write_file(path, bytes.substr(0, moov) + index + bytes.substr(moov + moov_size));
    });
}

std::string wav() {
    return shared_wav("limits_tone.wav", 48000, 2, 48000,
                      [](std::int64_t f, int) { return static_cast<std::int16_t>(((f * 5) % 3000) - 1500); });
}

struct ManyStreams {
    const char* name;
    std::string (*source)();
};

const ManyStreams many_streams[] = {
    {"transport_stream_70_streams", many_stream_ts},
    {"mp4_1003_tracks", many_track_mp4},
};

void PrintTo(const ManyStreams& c, std::ostream* out) {
    *out << c.name;
}

class ManyStreamFile : public ::testing::TestWithParam<ManyStreams> {};

// The first video and audio streams as the file's own readers see them, in the memory
// a file of a few streams needs.
TEST_P(ManyStreamFile, ProbeAndMuxReadTheFirstVideoAndAudio) {
    const std::string source = GetParam().source();
    ASSERT_FALSE(source.empty());
    EXPECT_GT(std::stoi(ffprobe_value(source, "-max_streams 100000 -show_entries format=nb_streams")), 64);
    HostOptions options;
    if (!sanitized) options.limits = {{RLIMIT_AS, 1024 * mebibyte}};
    HostRun probe = run_program({"probe", source}, options);
    expect_one_quiet_line(probe);
    ASSERT_EQ(probe.exit_code, 0) << probe.out;
    EXPECT_EQ(json_member(probe.out, "video", "codec"), "h264");
    EXPECT_EQ(json_member(probe.out, "video", "frames"), "25");
    EXPECT_EQ(json_member(probe.out, "audio", "codec"), "aac");
    EXPECT_GT(std::stod(json_member(probe.out, "audio", "decoded_seconds")), 0.9);

    TempDir dir;
    HostRun mux = run_program({"mux", "--video", source, "--audio", wav(), "--out", dir.file("out.mp4")}, options);
    expect_one_quiet_line(mux);
    ASSERT_EQ(mux.exit_code, 0) << mux.out;
    EXPECT_EQ(
        ffprobe_value(dir.file("out.mp4"), "-count_packets -select_streams v:0 -show_entries stream=nb_read_packets"),
        "25");
}

INSTANTIATE_TEST_SUITE_P(Files, ManyStreamFile, ::testing::ValuesIn(many_streams),
                         [](const ::testing::TestParamInfo<ManyStreams>& info) { return info.param.name; });

// Every command under every descriptor limit from one beyond the standard three (the
// loader needs it to map the libraries) up to enough: a line
// that is a success or names the descriptor limit by its code.
TEST(DescriptorLimit, EveryStepSaysItsCode) {
    // The sanitizers' runtime needs descriptors of its own (the vptr check probes memory
    // through a pipe) and reports the objects it cannot check.
    if (sanitized) GTEST_SKIP() << "the sanitizers' runtime cannot run without descriptors";
    const std::string video = shared_clip("limits_video.mp4", picture + "-c:v libx264 -preset ultrafast");
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(wav().empty());
    TempDir dir;
    const std::vector<std::vector<std::string>> commands = {
        {"probe", video, "--luma"},
        {"mux", "--video", video, "--audio", wav(), "--out", dir.file("mux.mp4")},
        {"encode", "--width", "64", "--height", "48", "--frames", "3", "--audio", wav(), "--out", dir.file("enc.mp4")},
    };
    for (const auto& args : commands) {
        bool succeeded = false, refused = false;
        for (unsigned long long descriptors = 4; descriptors <= 24 && !succeeded; ++descriptors) {
            SCOPED_TRACE(args[0] + " with " + std::to_string(descriptors) + " descriptors");
            HostOptions options;
            options.input = rgba_stream(64, 48, 3);
            options.limits = {{RLIMIT_NOFILE, descriptors}};
            HostRun run = run_program(args, options);
            // Descriptors this test process passes on may leave the dynamic loader none
            // for the libraries: the program never started.
            if (run.exit_code == 127 && run.err.find("error while loading shared libraries") != std::string::npos)
                continue;
            expect_one_quiet_line(run);
            if (run.exit_code == 0) {
                succeeded = true;
                continue;
            }
            refused = true;
            EXPECT_NE(run.out.find("(0x80070004)"), std::string::npos) << run.out;
            EXPECT_EQ(run.out.find("out of memory"), std::string::npos) << run.out;
        }
        EXPECT_TRUE(refused) << args[0] << " never ran short of descriptors";
        EXPECT_TRUE(succeeded) << args[0] << " never had enough descriptors";
    }
}

}  // namespace
