// A disk that fails a read of an input: wherever the failing read falls, in the
// --audio WAV of `mux` and `encode` or in the media file of `mux` and `probe`, the run
// fails with a line that gives the read's status (ERROR_READ_FAULT, what EIO is on
// Windows), and an existing --out stays as it was. A read error is never the end of
// the file. The fault is the system's own read failing (a preloaded library fails the
// n-th read of one file), so every reader of the program meets it as it would a disk's.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/files.h"
#include "support/frames.h"
#include "support/host.h"
#include "support/shared_clips.h"
#include "support/wav.h"

#ifndef QM_READ_FAULT
#define QM_READ_FAULT ""
#endif

namespace {

const std::string read_fault_status = " (0x8007001e)";
const std::string earlier_out = "the MP4 that was there before";

std::int16_t tone(std::int64_t frame, int channel) {
    return static_cast<std::int16_t>(((frame * (channel + 3)) % 4000) - 2000);
}

// 2 s of 48 kHz stereo: some 384 KB, read in several blocks.
std::string wav() {
    return shared_wav("read_fault_tone.wav", 48000, 2, 96000, tone);
}

std::string media() {
    return shared_clip("read_fault_media.mp4",
                       "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i sine=f=440:sample_rate=48000 "
                       "-t 2 -c:v libx264 -preset ultrafast -qp 10 -c:a aac");
}

std::string video() {
    return shared_clip("read_fault_video.mp4",
                       "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -c:v libx264 -preset ultrafast -qp 10");
}

enum class Input { wav, video, media };

struct FaultCase {
    const char* name;
    Input faulty;
    std::vector<std::string> args;  // before --out; "WAV", "VIDEO" and "MEDIA" stand for the clips
    bool writes = true;             // whether the command has an --out
    int frames_on_stdin = 0;
    std::string first_read_message = "";  // the whole message when the first read fails
};

const FaultCase cases[] = {
    {.name = "mux_wav",
     .faulty = Input::wav,
     .args = {"mux", "--video", "VIDEO", "--audio", "WAV"},
     .first_read_message = "audio WAV cannot be read (0x8007001e)"},
    {.name = "encode_wav",
     .faulty = Input::wav,
     .args = {"encode", "--width", "64", "--height", "48", "--frames", "10", "--audio", "WAV"},
     .frames_on_stdin = 10,
     .first_read_message = "audio WAV cannot be read (0x8007001e)"},
    {.name = "mux_video",
     .faulty = Input::video,
     .args = {"mux", "--video", "VIDEO", "--audio", "WAV"},
     .first_read_message = "cannot open the video-only file (0x8007001e)"},
    {.name = "probe",
     .faulty = Input::video,
     .args = {"probe", "VIDEO", "--luma", "--audio-onsets"},
     .writes = false,
     .first_read_message = "Media Foundation cannot open the file (0x8007001e)"},
    // The audio pass too: a read that fails there is not the end of the audio.
    {.name = "probe_with_audio",
     .faulty = Input::media,
     .args = {"probe", "MEDIA", "--audio-onsets"},
     .writes = false,
     .first_read_message = "Media Foundation cannot open the file (0x8007001e)"},
};

std::string clip(const std::string& arg) {
    if (arg == "WAV") return wav();
    if (arg == "VIDEO") return video();
    if (arg == "MEDIA") return media();
    return arg;
}

void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name;
}

class ReadFault : public ::testing::TestWithParam<FaultCase> {
protected:
    // The run with the `at`-th read of the faulty input failing (0: none fails); the
    // number of reads of it is left in `reads`.
    HostRun run(int at, long& reads) {
        const FaultCase& c = GetParam();
        std::vector<std::string> args;
        for (const std::string& arg : c.args) args.push_back(clip(arg));
        if (c.writes) {
            args.push_back("--out");
            args.push_back(out());
        }
        HostOptions options;
        options.input = rgba_stream(64, 48, c.frames_on_stdin);
        const std::string count = dir_.file("reads");
        const std::string faulty = clip(c.faulty == Input::wav ? "WAV" : c.faulty == Input::video ? "VIDEO" : "MEDIA");
        options.environment = preloading(
            QM_READ_FAULT,
            {"QM_READ_FAULT_FILE=" + faulty, "QM_READ_FAULT_AT=" + std::to_string(at), "QM_READ_FAULT_COUNT=" + count});
        std::remove(count.c_str());
        HostRun result = run_program(args, options);
        const std::string counted = read_file(count);
        reads = counted.empty() ? -1 : std::atol(counted.c_str());
        return result;
    }
    std::string out() const { return dir_.file("out.mp4"); }

    TempDir dir_;
};

TEST_P(ReadFault, EveryFailingReadFailsTheRunAndKeepsTheOut) {
    const FaultCase& c = GetParam();
    ASSERT_FALSE(wav().empty());
    ASSERT_FALSE(video().empty());
    ASSERT_FALSE(media().empty());
    long reads = 0;
    HostRun clean = run(0, reads);
    expect_one_quiet_line(clean);
    ASSERT_EQ(clean.exit_code, 0) << clean.out;
    // Several reads, so that a failing one falls at the start, in the middle and last.
    ASSERT_GE(reads, 3) << "the preloaded library saw no reads of the input";

    for (int at = 1; at <= reads; ++at) {
        SCOPED_TRACE("read " + std::to_string(at) + " of " + std::to_string(reads) + " fails");
        if (c.writes) {
            ASSERT_TRUE(write_file(out(), earlier_out));
        }
        long seen = 0;
        HostRun failed = run(at, seen);
        expect_one_quiet_line(failed);
        EXPECT_EQ(failed.exit_code, 1) << failed.out;
        EXPECT_TRUE(failed.out.ends_with(read_fault_status + "\"}\n")) << failed.out;
        if (at == 1) {
            EXPECT_EQ(failed.out, "{\"ok\": false, \"error\": \"" + c.first_read_message + "\"}\n");
        }
        if (c.writes) {
            EXPECT_EQ(read_file(out()), earlier_out);
            EXPECT_EQ(dir_.names(), (std::vector<std::string>{"out.mp4", "reads"}));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, ReadFault, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

}  // namespace
