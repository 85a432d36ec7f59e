// --strict 1 as a host sees it: an argument the command does not take fails the run
// before anything is read or written, with a message naming the argument; without
// it the same arguments are ignored.
#include <gtest/gtest.h>

#include "support/document.h"
#include "support/files.h"
#include "support/host.h"
#include "support/schema.h"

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

// The arguments before the options of `command`: its word, and a file that does not
// exist where it takes an operand, so that no run gets as far as reading one.
std::vector<std::string> command_base(const JsonValue& row, const TempDir& dir) {
    std::vector<std::string> base = {row.member("command")->text};
    if (row.member("operand")->kind != JsonValue::Kind::null) base.push_back(dir.file("missing.mp4"));
    return base;
}

// Every number option of every command of the table (and the common ones), one past
// each end of its range: strict mode refuses it with the range, before anything runs.
TEST(StrictOptions, NumbersBeyondTheirRangeAreRefused) {
    TempDir dir;
    const JsonValue& table = command_table();
    ASSERT_NE(table.member("commands"), nullptr);
    int checked = 0;
    for (const JsonValue& row : table.member("commands")->items) {
        std::vector<const JsonValue*> options;
        for (const char* list : {"common_options", ""}) {
            const JsonValue& rows = *(list[0] ? table.member(list) : row.member("options"));
            for (const JsonValue& option : rows.items) options.push_back(&option);
        }
        for (const JsonValue* option : options) {
            if (option->member("type")->text != "number") continue;
            const std::string name = option->member("name")->text;
            const std::string low = option->member("minimum")->text, high = option->member("maximum")->text;
            const std::string range = " is out of range (" + low + " to " + high + ")";
            // Past a 64-bit end is past the range too.
            const std::string above =
                high == "9223372036854775807" ? "9223372036854775808" : std::to_string(std::stoll(high) + 1);
            const std::string below =
                low == "-9223372036854775808" ? "-99999999999999999999" : std::to_string(std::stoll(low) - 1);
            for (const std::string& value : {above, below}) {
                expect_refused(command_base(row, dir), {{"--strict", "1", name, value}, name + ": " + value + range},
                               dir);
                ++checked;
            }
        }
    }
    EXPECT_GE(checked, 2 * (4 * 2 + 11 + 1));  // every command's --strict and --progress, encode's, mux's
}

// Without strict mode a number beyond its option's range is the nearer end of it,
// never its low 32 bits: 4294967360 is not 64 (its low bits), and the run fails as
// for any width above 4096; 4294967297 threads is the most the encoder takes, not 1.
TEST(StrictOptions, LaxModeHoldsNumbersToTheirRange) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<std::string> base = {"encode", "--out", dir.file("out.mp4"), "--frames", "1"};
    for (const Case& c :
         {Case{{"--width", "4294967360", "--height", "64"}, "width/height must be positive even numbers"},
          Case{{"--width", "64", "--height", "4294967360"}, "width/height must be positive even numbers"},
          Case{{"--width", "-4294967232", "--height", "64"}, "width/height must be positive even numbers"},
          Case{{"--width", "64", "--height", "64", "--fps-num", "-4294967266"}, "fps must be positive"},
          Case{{"--width", "64", "--height", "64", "--fps-den", "-4294967295"}, "fps must be positive"}}) {
        std::vector<std::string> args = base;
        args.insert(args.end(), c.args.begin(), c.args.end());
        HostOptions options;
        options.input = std::string(64 * 64 * 4, '\x40');
        HostRun run = run_program(args, options);
        EXPECT_EQ(run.out, failure_line(c.message)) << c.args[1] << " " << c.args[3];
        expect_one_quiet_line(run);
        EXPECT_TRUE(dir.names().empty());
    }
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
