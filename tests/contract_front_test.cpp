// The front end as a host sees it: one line on stdout, nothing on stderr, and an
// exit code that matches "ok".
#include <gtest/gtest.h>

#include "support/document.h"
#include "support/host.h"
#include "support/schema.h"

namespace {

const std::string version_line = "{\"ok\": true, \"version\": \"1.4.0\"}\n";
const std::string usage_line = failure_line(table_usage_line());

struct FrontCase {
    std::vector<std::string> args;
    std::string out;
    int exit_code;
};

class FrontEnd : public ::testing::TestWithParam<FrontCase> {};

TEST_P(FrontEnd, AnswersWithOneLine) {
    HostRun run = run_program(GetParam().args);
    EXPECT_EQ(run.out, GetParam().out);
    EXPECT_TRUE(is_one_line(run.out));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_code, GetParam().exit_code);
}

INSTANTIATE_TEST_SUITE_P(Table, FrontEnd,
                         ::testing::Values(FrontCase{{}, version_line, 0}, FrontCase{{"--version"}, version_line, 0},
                                           FrontCase{{"--version", "check", "--bogus"}, version_line, 0},
                                           FrontCase{{"--VERSION"}, usage_line, 1}, FrontCase{{"Check"}, usage_line, 1},
                                           FrontCase{{""}, usage_line, 1}, FrontCase{{"probe"}, usage_line, 1},
                                           FrontCase{{"frobnicate", "--version"}, usage_line, 1}));

TEST(FrontEnd, CheckRunsEvenWithVersionAfterTheCommandWord) {
    HostRun run = run_program({"check", "--version"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(is_one_line(run.out));
    EXPECT_EQ(run.out.rfind("{\"ok\": true, \"version\": \"1.4.0\", \"error\": \"\", \"h264\": [", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("libx264"), std::string::npos);
    EXPECT_NE(run.out.find("\"hardware\": false"), std::string::npos);
}

TEST(FrontEnd, HostClosingStdoutEarlyStillGetsAnExitCode) {
    // The reader of our stdout is gone before we write: the write fails, and the
    // process still exits with its own code instead of dying of SIGPIPE.
    for (const char* command : {"--version", "check"}) {
        HostRun run = run_command("/bin/bash", {"-c", "(sleep 0.3; exec \"$0\" \"$1\") | true; echo ${PIPESTATUS[0]}",
                                                program_path(), command});
        EXPECT_EQ(run.out, "0\n") << command;
    }
}

}  // namespace
