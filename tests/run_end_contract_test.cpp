// How a run ends when something outside it ends it: a signal from the host. Always
// one line, exit code 1, nothing on standard error, and no file left behind.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/encode_fixtures.h"
#include "support/host.h"

namespace {

std::string failure(const std::string& message) {
    return "{\"ok\": false, \"error\": \"" + message + "\"}\n";
}

// ---- signals ----

// The host holds standard input open after three of ten frames, so the run waits
// for the fourth; the signal comes once the run has created its file in `dir`.
HostOptions signal_mid_run(const TempDir& dir, int number) {
    HostOptions options;
    options.keep_input_open = true;
    options.timeout_seconds = 30;
    const std::size_t names_before = dir.names().size();
    options.feed = [&dir, number, names_before](int fd, int pid) {
        const std::string stream = fixtures::rgba_stream(64, 48, 3);
        if (write(fd, stream.data(), stream.size()) != static_cast<ssize_t>(stream.size())) return;
        for (int i = 0; i < 1000 && dir.names().size() == names_before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(pid, number);
    };
    return options;
}

std::vector<std::string> encode_ten(const std::string& out) {
    return {"encode", "--out", out, "--width", "64", "--height", "48", "--frames", "10"};
}

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, EndsTheRunWithOneLineAndNoFile) {
    const int number = GetParam();
    TempDir dir;
    HostRun run = run_program(encode_ten(dir.file("out.mp4")), signal_mid_run(dir, number));
    EXPECT_EQ(run.out, failure("stopped by signal " + std::to_string(number)));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

// SIGKILL cannot be answered: --out keeps what it held, and what may stay beside it
// is the run's part file, named as such.
TEST(KillSignal, LeavesAtMostThePartFile) {
    TempDir dir;
    const std::string out = dir.file("out.mp4");
    fixtures::write_file(out, "the earlier file");
    HostRun run = run_program(encode_ten(out), signal_mid_run(dir, SIGKILL));
    EXPECT_EQ(run.signal, SIGKILL);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(fixtures::read_file(out), "the earlier file");
    std::vector<std::string> names = dir.names();
    ASSERT_LE(names.size(), 2u);
    EXPECT_EQ(names.back(), "out.mp4");
    if (names.size() == 2) {
        EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\.out\.mp4\.[0-9a-f]{16}\.quillmere-part)"))) << names[0];
    }
}

}  // namespace
