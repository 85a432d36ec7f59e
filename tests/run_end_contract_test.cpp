// How a run ends when something outside it ends it: a signal from the host, the
// file size limit, the address-space limit. Always one line, exit code 1, nothing on
// standard error, and no file left behind.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/document.h"
#include "support/ffmpeg_tools.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/host.h"
#include "support/schema.h"
#include "support/shared_clips.h"
#include "support/wav.h"

namespace {

std::string failure(const std::string& message) {
    return failure_line(message);
}

// ---- signals ----

// Whether process `pid` holds a file open in `dir`: the run's part file, which has no
// name there while it is written where the file system makes it unnamed.
bool holds_a_file_in(int pid, const TempDir& dir) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.rfind(dir.path() + "/", 0) == 0) return true;
    }
    return false;
}

// The host holds standard input open after three of ten frames, so the run waits
// for the fourth; the signal comes once the run has its part file in `dir`.
HostOptions signal_mid_run(const TempDir& dir, int number) {
    HostOptions options;
    options.keep_input_open = true;
    options.timeout_seconds = 30;
    const std::size_t names_before = dir.names().size();
    options.feed = [&dir, number, names_before](int fd, int pid) {
        const std::string stream = rgba_stream(64, 48, 3);
        if (write(fd, stream.data(), stream.size()) != static_cast<ssize_t>(stream.size())) return;
        for (int i = 0; i < 1000 && dir.names().size() == names_before && !holds_a_file_in(pid, dir); ++i)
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

// What was at --out stays, and nothing is left beside it.
TEST_P(StopSignal, KeepsTheEarlierOut) {
    const int number = GetParam();
    TempDir dir;
    const std::string out = dir.file("out.mp4");
    write_file(out, "the earlier file");
    HostRun run = run_program(encode_ten(out), signal_mid_run(dir, number));
    EXPECT_EQ(run.out, failure("stopped by signal " + std::to_string(number)));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(read_file(out), "the earlier file");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"out.mp4"});
}

// Every signal whose default action would end the process and that can be caught.
INSTANTIATE_TEST_SUITE_P(Signals, StopSignal,
                         ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGXCPU, SIGUSR1, SIGUSR2, SIGALRM,
                                           SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT, SIGRTMIN, SIGRTMIN + 1,
                                           SIGRTMAX),
                         [](const ::testing::TestParamInfo<int>& info) {
                             const char* name = sigabbrev_np(info.param);
                             return name ? std::string(name) : "RT" + std::to_string(info.param);
                         });

// A signal the host started the program with ignored (nohup's SIGHUP) would not end
// the process, so it does not stop the run either.
TEST(IgnoredSignal, StaysIgnoredAndTheRunGoesOn) {
    TempDir dir;
    HostOptions options;
    options.ignored_signals = {SIGHUP};
    options.feed = [&dir](int fd, int pid) {
        const std::string first = rgba_stream(64, 48, 3);
        if (write(fd, first.data(), first.size()) == static_cast<ssize_t>(first.size())) {
            for (int i = 0; i < 1000 && dir.names().empty() && !holds_a_file_in(pid, dir); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            kill(pid, SIGHUP);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const std::string rest = rgba_stream(64, 48, 7);
            if (write(fd, rest.data(), rest.size()) != static_cast<ssize_t>(rest.size())) {
            }
        }
        close(fd);
    };
    HostRun run = run_program(encode_ten(dir.file("out.mp4")), options);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"out.mp4"});
}

// The soft CPU time limit (ulimit -t) sends SIGXCPU: the run ends as for any stop,
// long before the hard limit's SIGKILL.
TEST(CpuTimeLimit, SoftLimitStopsTheRun) {
    TempDir dir;
    HostOptions options;
    options.limits = {{RLIMIT_CPU, 1, 60}};
    options.timeout_seconds = 60;
    options.feed = [](int fd, int) {
        std::mt19937 noise(11);
        std::string frame(640 * 360 * 4, '\0');
        for (char& byte : frame) byte = static_cast<char>(noise());
        // Until the run stops reading: noise keeps the encoder busy.
        while (write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size())) {
        }
        close(fd);
    };
    HostRun run = run_program({"encode", "--out", dir.file("out.mp4"), "--width", "640", "--height", "360", "--frames",
                               "1000000", "--bitrate", "50000000"},
                              options);
    EXPECT_EQ(run.out, failure("stopped by signal " + std::to_string(SIGXCPU)));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

// ---- a stop while the program starts ----

// A stop that lands while the shared libraries run their start-up code waits for the
// program and gets its line (a preloaded library sends it from its own start-up code).
TEST(StartUpStop, StopDuringLibraryStartUpGetsTheLine) {
    TempDir dir;
    HostOptions options;
    options.environment = preloading(QM_STOP_AT_START);
    options.input = rgba_stream(64, 48, 10);
    HostRun run = run_program(encode_ten(dir.file("out.mp4")), options);
    EXPECT_EQ(run.signal, 0) << "the stop ended the process";
    EXPECT_EQ(run.out, failure("stopped by signal 15"));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

// What is left of the start-up is the dynamic loader's own time, before any code of
// the program's runs. A host that starts the program with the stop signals blocked
// (the mask is inherited) closes that too: a stop sent at once is still answered.
TEST(StartUpStop, StopSentAtSpawnWithTheSignalBlockedGetsTheLine) {
    TempDir dir;
    HostOptions options;
    options.blocked_signals = {SIGTERM};
    options.keep_input_open = true;
    options.feed = [](int, int pid) { kill(pid, SIGTERM); };
    HostRun run = run_program(encode_ten(dir.file("out.mp4")), options);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.out, failure("stopped by signal 15"));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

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

// ---- a stop inside one long step ----

// Bytes the process has read so far (its I/O accounting); -1 once it cannot be read.
long long bytes_read_by(int pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}

// Small media files followed by tens of gigabytes that the reader has to go through
// in a single step, and a WAV of 4 GiB that is read whole (sparse: the disk holds
// only the small files).
enum class LongFile { mp4_free_box, matroska_tail, wav };

struct LongStep {
    const char* name;
    LongFile file;
    const char* command;  // probe, mux (the file as --video, or as --audio) or encode (the file as --audio)
};

void PrintTo(const LongStep& step, std::ostream* os) {
    *os << step.name;
}

constexpr unsigned long long long_step_bytes = 64ull << 30;

std::string make_long_step_file(const TempDir& dir, LongFile kind) {
    if (kind == LongFile::wav) {
        using namespace wav_bytes;
        const std::string path = dir.file("long.wav");
        const Bytes header = riff({chunk("fmt ", format_body(1, 2, 48000, 16)), chunk("data", {}, 0xFFFFFF00)});
        if (!write_file(path, header) || truncate(path.c_str(), static_cast<off_t>(header.size() + 0xFFFFFF00)) != 0)
            return {};
        return path;
    }
    const std::string path = dir.file(kind == LongFile::mp4_free_box ? "long.mp4" : "long.mkv");
    if (!run_ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -t 2 -c:v libx264 -preset ultrafast " + shell_quote(path)))
        return {};
    const std::uint64_t size = std::filesystem::file_size(path);
    if (kind == LongFile::mp4_free_box) {
        std::ofstream file(path, std::ios::binary | std::ios::app);
        const unsigned char header[16] = {0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0, 0, 16, 0, 0, 0, 0};  // 64 GiB
        file.write(reinterpret_cast<const char*>(header), sizeof header);
    }
    if (truncate(path.c_str(), static_cast<off_t>(size + long_step_bytes)) != 0) return {};
    return path;
}

class StopInLongStep : public ::testing::TestWithParam<LongStep> {};

// The stop comes once the run has read 256 MiB of the long step; the run answers it
// there instead of after the step (minutes). A run that hangs is killed after the
// hang guard and so fails.
TEST_P(StopInLongStep, AnswersWithTheStopLine) {
    const LongStep& step = GetParam();
    TempDir dir;
    const std::string input = make_long_step_file(dir, step.file);
    ASSERT_FALSE(input.empty());
    const std::string out = dir.file("out.mp4");
    const std::string command = step.command;
    std::vector<std::string> args = {"probe", input};
    HostOptions options;
    if (command == "mux" && step.file == LongFile::wav) {
        const std::string video = dir.file("video.mp4");
        ASSERT_TRUE(run_ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -t 1 -c:v libx264 " + shell_quote(video)));
        args = {"mux", "--video", video, "--audio", input, "--out", out};
    } else if (command == "mux") {
        args = {"mux", "--video", input, "--out", out};
    } else if (command == "encode") {
        args = {"encode", "--out", out, "--width", "64", "--height", "48", "--frames", "10", "--audio", input};
    }
    const std::size_t names = dir.names().size();

    options.timeout_seconds = 40;  // the hang guard
    bool sent = false;
    options.feed = [&sent](int fd, int pid) {
        close(fd);
        for (;;) {
            const long long read = bytes_read_by(pid);
            if (read < 0) return;
            if (read >= 256ll << 20) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        kill(pid, SIGTERM);
        sent = true;
    };
    HostRun run = run_program(args, options);
    if (!sent && run.exit_code >= 0) GTEST_SKIP() << "the run ended before it had read 256 MiB: " << run.out;
    EXPECT_EQ(run.out, failure("stopped by signal 15"));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(dir.names().size(), names);
}

INSTANTIATE_TEST_SUITE_P(Steps, StopInLongStep,
                         ::testing::Values(LongStep{"probe_mp4_header", LongFile::mp4_free_box, "probe"},
                                           LongStep{"probe_matroska_tail", LongFile::matroska_tail, "probe"},
                                           LongStep{"mux_mp4_header", LongFile::mp4_free_box, "mux"},
                                           LongStep{"mux_matroska_tail", LongFile::matroska_tail, "mux"},
                                           LongStep{"mux_wav", LongFile::wav, "mux"},
                                           LongStep{"encode_wav", LongFile::wav, "encode"}),
                         [](const ::testing::TestParamInfo<LongStep>& info) { return std::string(info.param.name); });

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
    // The platform's code for a file past its size limit (ERROR_FILE_TOO_LARGE), and
    // the words a host can act on, in the output file's kind.
    EXPECT_NE(run.out.find("(0x800700df): the file is too large for its volume\"}"), std::string::npos) << run.out;
    EXPECT_EQ(failure_kinds(run.out), std::vector<std::string>{"output_file"}) << run.out;
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

// ---- a full volume ----

struct FullVolumeCase {
    const char* name;
    std::vector<std::string> args;   // after the program; {out} is --out on the small volume, {clip} a large MP4
    std::vector<std::string> steps;  // how the message may start (where the write fails depends on buffering)
};

std::ostream& operator<<(std::ostream& out, const FullVolumeCase& c) {
    return out << c.name;
}

class FullVolume : public ::testing::TestWithParam<FullVolumeCase> {};

// A 64 KiB tmpfs mounted in a mount namespace of the run's own: whichever step meets
// the full volume, the message ends with the disk being full, in the output file's
// kind, and the volume is left empty.
TEST_P(FullVolume, SaysTheDiskIsFullAndLeavesNothing) {
    const FullVolumeCase& c = GetParam();
    TempDir dir;
    const std::string volume = dir.file("volume");
    std::filesystem::create_directory(volume);
    const std::string clip = shared_clip("full_volume_clip.mp4",
                                         "-f lavfi -i testsrc2=size=320x240:rate=24 -frames:v 24 -c:v libx264 -qp 0");
    std::string command = "exec ";
    command += shell_quote(program_path());
    for (const std::string& arg : c.args) {
        command += ' ';
        command += shell_quote(arg == "{out}" ? volume + "/out.mp4" : arg == "{clip}" ? clip : arg);
    }
    const std::string mount = "mount -t tmpfs -o size=64k qm " + shell_quote(volume);
    HostRun probe = run_command("/usr/bin/unshare", {"-m", "/bin/sh", "-c", mount});
    if (probe.exit_code != 0) GTEST_SKIP() << "this machine cannot mount a tmpfs in a mount namespace";
    HostOptions options;
    std::mt19937 noise(11);
    options.input.resize(320 * 240 * 4 * 30);
    for (char& byte : options.input) byte = static_cast<char>(noise());
    const std::string left = dir.file("left");
    const HostRun run = run_command("/usr/bin/unshare",
                                    {"-m", "/bin/sh", "-c",
                                     mount + " && (" + command + "); code=$?; ls -A " + shell_quote(volume) + " > " +
                                         shell_quote(left) + "; exit $code"},
                                    options);
    expect_one_quiet_line(run);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(std::any_of(c.steps.begin(), c.steps.end(), [&](const std::string& step) {
        return run.out.rfind(failure_start(step), 0) == 0;
    })) << run.out;
    EXPECT_NE(run.out.find(" (0x80070070): the disk is full\"}"), std::string::npos) << run.out;
    EXPECT_EQ(failure_kinds(run.out), std::vector<std::string>{"output_file"}) << run.out;
    EXPECT_EQ(read_file(left), "");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, FullVolume,
    ::testing::Values(FullVolumeCase{"encode",
                                     {"encode", "--out", "{out}", "--width", "320", "--height", "240", "--frames", "30",
                                      "--bitrate", "20000000", "--hw", "0"},
                                     {"H.264 encoding failed at frame ", "finalising the MP4 failed"}},
                      FullVolumeCase{"mux", {"mux", "--video", "{clip}", "--out", "{out}"}, {"writing video sample "}}),
    [](const ::testing::TestParamInfo<FullVolumeCase>& info) { return std::string(info.param.name); });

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
// complaints. The encoder's memory grows with its threads, which follow the cores
// unless they are set: eight threads, as on a large machine, need more than 1 GiB
// whatever the machine the test runs on.
TEST(AddressSpaceLimit, LargestFramesFailWithOneLine) {
    QM_SKIP_ADDRESS_LIMIT;
    for (unsigned long long limit : {400 * mebibyte, 1024 * mebibyte}) {
        SCOPED_TRACE(limit / mebibyte);
        TempDir dir;
        HostOptions options;
        options.input.assign(4096 * 2304 * 4, '\x40');
        options.limits = {{RLIMIT_AS, limit}};
        HostRun run = run_program({"encode", "--out", dir.file("out.mp4"), "--width", "4096", "--height", "2304",
                                   "--frames", "1", "--hw", "0", "--threads", "8"},
                                  options);
        ASSERT_TRUE(is_one_line(run.out)) << run.out;
        EXPECT_EQ(run.out.rfind(failure_start(""), 0), 0u) << run.out;
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(dir.names(), std::vector<std::string>{});
    }
}

}  // namespace
