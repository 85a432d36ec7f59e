// How the front end hands `probe` its path and flags: element 1 is the path whatever
// it holds, and the flags are found anywhere by exact match.
#include <gtest/gtest.h>

#include "support/document.h"
#include "support/host.h"
#include "support/shared_clips.h"

namespace {

class ProbeFlags : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so a clip that could not be made
    // is reported here and not as a confusing probe error.
    void SetUp() override { ASSERT_FALSE(file().empty()); }
    static std::string file() {
        // The clip has both a video and an audio stream, so either flag has something to report
        // on.
        return shared_clip("probe_flags.mp4",
                           "-f lavfi -i testsrc2=size=64x48:rate=10:duration=0.5 -f lavfi -i "
                           "sine=sample_rate=48000:duration=0.5 -c:v libx264 -preset ultrafast -c:a aac");
    }
};

TEST_F(ProbeFlags, FlagsAnywhereExactMatchOnly) {
    struct Case {
        std::vector<std::string> args;
        bool luma, onsets;
    };
    // The flags count in any order and after unknown words. Other letter cases are ignored without
    // an error, as are "x" and "y".
    const Case cases[] = {
        {{"probe", file()}, false, false},
        {{"probe", file(), "--luma"}, true, false},
        {{"probe", file(), "--audio-onsets"}, false, true},
        {{"probe", file(), "--audio-onsets", "--luma"}, true, true},
        {{"probe", file(), "--LUMA", "--Audio-Onsets"}, false, false},
        {{"probe", file(), "x", "--luma", "y"}, true, false},
    };
    for (const Case& c : cases) {
        HostRun run = run_program(c.args);
        SCOPED_TRACE(run.out);
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(is_one_line(run.out));
        // Compared with the expected flag both ways, so a list that appears without being asked
        // for fails as well.
        EXPECT_EQ(run.out.find("\"luma\": [") != std::string::npos, c.luma);
        EXPECT_EQ(run.out.find("\"audio_onsets\": [") != std::string::npos, c.onsets);
    }
}

TEST_F(ProbeFlags, ElementOneIsThePathEvenWhenItLooksLikeAFlag) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"probe", "--luma"}, {"probe", "--audio-onsets", file()}}) {
        // In the second run the real clip follows the flag, yet the run fails: "--audio-onsets"
        // itself is opened as the file. The check stops at "(0x", leaving the status code open.
        HostRun run = run_program(args);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out.rfind(failure_start("Media Foundation cannot open the file (0x"), 0), 0u) << run.out;
        EXPECT_TRUE(is_one_line(run.out));
    }
}

}  // namespace
