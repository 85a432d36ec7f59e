// How a run ends when something outside it ends it: a signal from the host, the
// file size limit, the address-space limit. Always one line, exit code 1, nothing on
// standard error, and no file left behind.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/document.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/host.h"
#include "support/wav.h"

namespace {

std::string failure(const std::string& message) {
    return failure_line(message);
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
        const std::string stream = rgba_stream(64, 48, 3);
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
    write_file(out, "the earlier file");
    HostRun run = run_program(encode_ten(out), signal_mid_run(dir, SIGKILL));
    EXPECT_EQ(run.signal, SIGKILL);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_file(out), "the earlier file");
    std::vector<std::string> names = dir.names();
    ASSERT_LE(names.size(), 2u);
    EXPECT_EQ(names.back(), "out.mp4");
    if (names.size() == 2) {
        EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\.out\.mp4\.[0-9a-f]{16}\.quillmere-part)"))) << names[0];
    }
}

// ---- the file size limit ----

TEST(FileSizeLimit, FailedWriteIsReportedAndNothingIsLeft) {
    TempDir dir;
    HostOptions options;
    options.limits = {{RLIMIT_FSIZE, 64 * 1024}};
    std::mt19937 noise(7);
    options.input.resize(320 * 240 * 4 * 30);
    for (char& byte : options.input) byte = static_cast<char>(noise());
    HostRun run = run_program({"encode", "--out", dir.file("out.mp4"), "--width", "320", "--height", "240", "--frames",
                               "30", "--bitrate", "20000000"},
                              options);
    EXPECT_EQ(run.signal, 0) << "SIGXFSZ ended the run";
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "");
    ASSERT_TRUE(is_one_line(run.out)) << run.out;
    // Where the failed write shows depends on the writer's buffering; the writer's
    // messages for it all start so.
    bool write_failure = false;
    for (const std::string& start :
         {failure_start("H.264 encoding failed at frame "), failure_start("finalising the MP4 failed (")})
        write_failure = write_failure || run.out.rfind(start, 0) == 0;
    EXPECT_TRUE(write_failure) << run.out;
    // The platform's code for a file past its size limit (ERROR_FILE_TOO_LARGE).
    EXPECT_NE(run.out.find("(0x800700df)"), std::string::npos) << run.out;
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

// ---- the address-space limit ----

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QM_SKIP_ADDRESS_LIMIT GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves"
#else
#define QM_SKIP_ADDRESS_LIMIT (void)0
#endif

constexpr unsigned long long mebibyte = 1024 * 1024;

// A WAV header announcing a data chunk of nearly 4 GiB, on a sparse file of 1.5 GiB:
// loading it needs more memory than a 1 GiB address space has.
void write_huge_wav(const std::string& path) {
    using namespace wav_bytes;
    const Bytes header = riff({chunk("fmt ", format_body(1, 2, 48000, 16)), chunk("data", {}, 0xFFFFFF00)});
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(header.data()), header.size());
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(1536 * mebibyte)), 0);
}

TEST(AddressSpaceLimit, WavLargerThanItIsOutOfMemory) {
    QM_SKIP_ADDRESS_LIMIT;
    TempDir dir;
    const std::string wav = dir.file("huge.wav");
    write_huge_wav(wav);
    const std::string out = dir.file("out.mp4");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"encode", "--out", out, "--width", "64", "--height", "48", "--frames", "1",
                                   "--audio", wav},
          std::vector<std::string>{"mux", "--video", dir.file("v.mp4"), "--out", out, "--audio", wav}}) {
        SCOPED_TRACE(args[0]);
        HostOptions options;
        options.input = rgba_stream(64, 48, 1);
        options.limits = {{RLIMIT_AS, 1024 * mebibyte}};
        HostRun run = run_program(args, options);
        EXPECT_EQ(run.out, failure("out of memory"));
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(dir.names(), std::vector<std::string>{"huge.wav"});
    }
}

// The largest frame the encoder takes (4096 x 2304) under limits it cannot work in: a
// failure line (whichever step runs out first), and none of the encoder's own
// complaints.
TEST(AddressSpaceLimit, LargestFramesFailWithOneLine) {
    QM_SKIP_ADDRESS_LIMIT;
    for (unsigned long long limit : {400 * mebibyte, 1024 * mebibyte}) {
        SCOPED_TRACE(limit / mebibyte);
        TempDir dir;
        HostOptions options;
        options.input.assign(4096 * 2304 * 4, '\x40');
        options.limits = {{RLIMIT_AS, limit}};
        HostRun run = run_program({"encode", "--out", dir.file("out.mp4"), "--width", "4096", "--height", "2304",
                                   "--frames", "1", "--hw", "0"},
                                  options);
        ASSERT_TRUE(is_one_line(run.out)) << run.out;
        EXPECT_EQ(run.out.rfind(failure_start(""), 0), 0u) << run.out;
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(dir.names(), std::vector<std::string>{});
    }
}

}  // namespace
