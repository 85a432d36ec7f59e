// --strict 1 as a host sees it: an argument the command does not take fails the run
// before anything is read or written, with a message naming the argument; without
// it the same arguments are ignored.
#include <gtest/gtest.h>

#include "support/document.h"
#include "support/files.h"
#include "support/host.h"

namespace {

struct StrictCase {
    std::vector<std::string> args;  // after the command's own fixed part
    std::string message;
};

// `base` then the case's arguments; nothing may be left in `dir` afterwards.
void expect_refused(const std::vector<std::string>& base, const StrictCase& c, const TempDir& dir) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.args.begin(), c.args.end());
    HostOptions options;
    options.input = std::string(64 * 64 * 4, '\x40');
    HostRun run = run_program(args, options);
    // The message read back through the JSON reader: the argument's text is escaped.
    EXPECT_EQ(json_member(run.out, "", "error"), c.message) << args.back();
    EXPECT_EQ(json_member(run.out, "", "ok"), "false");
    expect_one_quiet_line(run);
    EXPECT_TRUE(dir.names().empty()) << "something was written for " << args.back();
}

// The refusals every command shares, then each command's own.
const StrictCase common_cases[] = {
    {{"--strict", "1", "--fps", "30"}, "unknown option --fps"},
    {{"--fps", "30", "--strict", "1"}, "unknown option --fps"},  // strict counts wherever it stands
    {{"--strict", "1", "--fast-start", "1"}, "unknown option --fast-start"},
    {{"--strict", "1", "--progress=1"}, "--progress=1: write the value as its own argument"},
    {{"--strict", "1", "--nope=1"}, "unknown option --nope=1"},
    {{"--strict", "1", "--progress"}, "--progress needs a number"},
    {{"--strict", "1", "--progress", ""}, "--progress needs a number"},
    {{"--strict", "1", "--progress", "1x"}, "--progress: 1x is not a number"},
    {{"--strict", "1", "--progress", "true"}, "--progress: true is not a number"},
    {{"--strict", "1", "stray"}, "unknown option stray"},
    {{"--strict", "true", "--fps", "30"}, "--strict: true is not a number"},  // a misspelt value is no way out
    {{"--strict"}, "--strict needs a number"},
    {{"--strict", "01", "--fps", "30"}, "unknown option --fps"},
    {{"--strict", "1", "--a\"b\\c\x01"}, "unknown option --a\"b\\c\x01"},  // escaped in the line
};

TEST(StrictOptions, EncodeRefusesWhatItDoesNotTake) {
    TempDir dir;
    const std::vector<std::string> base = {"encode",   "--out", dir.file("out.mp4"), "--width", "64",
                                           "--height", "64",    "--frames",          "1"};
    std::vector<StrictCase> cases(std::begin(common_cases), std::end(common_cases));
    cases.push_back({{"--strict", "1", "--faststart", "true"}, "--faststart: true is not a number"});
    cases.push_back({{"--strict", "1", "--width=320"}, "--width=320: write the value as its own argument"});
    cases.push_back({{"--strict", "1", "--frames", "10x"}, "--frames: 10x is not a number"});
    cases.push_back({{"--strict", "1", "--bitrate", "2M"}, "--bitrate: 2M is not a number"});
    cases.push_back({{"--strict", "1", "--luma"}, "unknown option --luma"});
    cases.push_back({{"--strict", "1", "--video", "a.mp4"}, "unknown option --video"});
    cases.push_back({{"--strict", "1", "--audio"}, "--audio needs a value"});
    for (const StrictCase& c : cases) expect_refused(base, c, dir);
}

TEST(StrictOptions, MuxRefusesWhatItDoesNotTake) {
    TempDir dir;
    // The video does not exist: a refusal comes before any attempt to open it.
    const std::vector<std::string> base = {"mux", "--video", dir.file("missing.mp4"), "--out", dir.file("out.mp4")};
    std::vector<StrictCase> cases(std::begin(common_cases), std::end(common_cases));
    cases.push_back({{"--strict", "1", "--width", "64"}, "unknown option --width"});
    cases.push_back({{"--strict", "1", "--faststart", "yes"}, "--faststart: yes is not a number"});
    cases.push_back({{"--strict", "1", "--gop", "12"}, "unknown option --gop"});
    for (const StrictCase& c : cases) expect_refused(base, c, dir);
}

TEST(StrictOptions, ProbeRefusesWhatItDoesNotTake) {
    TempDir dir;
    const std::vector<std::string> base = {"probe", dir.file("missing.mp4")};
    std::vector<StrictCase> cases(std::begin(common_cases), std::end(common_cases));
    cases.push_back({{"--strict", "1", "--luma=1"}, "unknown option --luma=1"});
    cases.push_back({{"--strict", "1", "--luma", "1"}, "unknown option 1"});  // a flag takes no value
    cases.push_back({{"--strict", "1", "--LUMA"}, "unknown option --LUMA"});
    for (const StrictCase& c : cases) expect_refused(base, c, dir);
}

TEST(StrictOptions, CheckRefusesWhatItDoesNotTake) {
    TempDir dir;
    std::vector<StrictCase> cases(std::begin(common_cases), std::end(common_cases));
    cases.push_back({{"--strict", "1", "--hw", "0"}, "unknown option --hw"});
    for (const StrictCase& c : cases) expect_refused({"check"}, c, dir);
}

// Every option a command takes passes strict mode, and "--strict 0" or no --strict
// leaves unknown options ignored as before.
TEST(StrictOptions, KnownOptionsRunAndLaxModeIgnoresTheRest) {
    TempDir dir;
    const std::string frame(64 * 64 * 4, '\x40');
    const std::vector<std::vector<std::string>> extras = {
        {"--strict",  "1",    "--fps-num", "25", "--fps-den",   "1", "--gop",      "12",
         "--threads", "1",    "--hw",      "0",  "--faststart", "1", "--bitrate",  "+300000",
         "--input",   "rgba", "--quality", "70", "--until-eof", "0", "--progress", "0"},
        {"--strict", "0", "--fps", "30", "--width=320"},
        {"--strict", "-0", "--fps", "30"},
        {"--fps", "30", "--bogus"},
    };
    for (const auto& extra : extras) {
        std::vector<std::string> args = {"encode",   "--out", dir.file("out.mp4"), "--width", "64",
                                         "--height", "64",    "--frames",          "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        HostOptions options;
        options.input = frame;
        HostRun run = run_program(args, options);
        EXPECT_EQ(run.exit_code, 0) << run.out;
        EXPECT_EQ(json_member(run.out, "", "ok"), "true") << run.out;
    }

    const std::string mp4 = dir.file("out.mp4");
    HostRun mux = run_program(
        {"mux", "--strict", "1", "--video", mp4, "--out", dir.file("copy.mp4"), "--faststart", "0", "--progress", "0"});
    EXPECT_EQ(json_member(mux.out, "", "ok"), "true") << mux.out;
    HostRun probe = run_program({"probe", mp4, "--luma", "--strict", "1", "--audio-onsets", "--progress", "0"});
    EXPECT_EQ(json_member(probe.out, "", "ok"), "true") << probe.out;
    HostRun check = run_program({"check", "--strict", "1", "--progress", "0"});
    EXPECT_NE(json_member(check.out, "", "h264"), "") << check.out;
}

}  // namespace
