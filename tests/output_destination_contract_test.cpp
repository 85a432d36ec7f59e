// The part file and the destinations a run cannot replace, as a host sees them: the
// part file is private while it is written and takes the replaced file's access at
// the end; it is removed even when its directory moved; what no rename could replace
// is refused before a single frame is read.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/document.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/host.h"
#include "support/mp4_boxes.h"

namespace {

constexpr int width = 64, height = 48, frame_count = 10;
constexpr int nobody = 65534;

std::vector<std::string> encode_args(const std::string& out) {
    return ::encode_args(out, width, height, frame_count, {"--hw", "0"});
}

HostOptions all_frames() {
    HostOptions options;
    options.input = rgba_stream(width, height, frame_count);
    return options;
}

// Whether files in `directory` can be created without a name (O_TMPFILE): the part
// file is unnamed there.
bool unnamed_files_supported(const std::string& directory) {
    const int fd = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// The program's descriptor of a file in `directory` other than `out`, named or not,
// as a path that opens it (/proc/<pid>/fd/<n>, only read); waited for, empty when none
// appears within 20 s.
std::string part_file_of(int pid, const std::string& directory, const std::string& out) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (int i = 0; i < 2000; ++i) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
            const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
            if (!error && target.rfind(directory + "/", 0) == 0 && target != out) return entry.path().string();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

// A host that writes one frame, then, once the program holds its part file, calls
// `during` with a path that opens it and either ends the input early or, with
// `finish`, writes the rest.
HostOptions one_frame_then(std::function<void(const std::string& part)> during, const std::string& directory,
                           const std::string& out, bool finish = false) {
    HostOptions options;
    options.feed = [=](int fd, int pid) {
        const std::string frames = rgba_stream(width, height, frame_count);
        const std::size_t one = frames.size() / frame_count;
        bool ok = write(fd, frames.data(), one) == static_cast<ssize_t>(one);
        during(part_file_of(pid, directory, out));
        if (ok && finish)
            ok = write(fd, frames.data() + one, frames.size() - one) == static_cast<ssize_t>(frames.size() - one);
        close(fd);
    };
    return options;
}

mode_t mode_of(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 07777;
}

// The names in `directory` that are part files.
std::vector<std::string> part_names(const std::string& directory) {
    std::vector<std::string> parts;
    for (const std::string& name : TempDir::names_of(directory))
        if (name.find(".quillmere-part") != std::string::npos) parts.push_back(name);
    return parts;
}

// ---- the part file ----

// The part file on the file system as it is here (unnamed where it allows) and on one
// without unnamed files, where the part file has its name from its creation: either
// way it is made through the held directory and reached through the descriptor that
// made it.
class PartFile : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam() && !unnamed_files_can_be_refused())
            GTEST_SKIP() << "this kernel cannot refuse unnamed files to the program (seccomp)";
    }
    HostOptions on_file_system(HostOptions options) const {
        options.refuse_unnamed_files = GetParam();
        return options;
    }
    // Whether the program's part file in `directory` is unnamed.
    bool unnamed(const std::string& directory) const { return !GetParam() && unnamed_files_supported(directory); }
};

INSTANTIATE_TEST_SUITE_P(FileSystems, PartFile, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
    return info.param ? "without_unnamed_files" : "as_it_is";
});

// Nobody else can read the part file while it is written: 0600 from its creation,
// whatever the umask and the replaced file allow, and where the file system allows it
// has no name at all; the finished file then has the replaced file's mode, or 0666
// less the umask when there was none.
TEST_P(PartFile, PrivateWhileWrittenThenTheReplacedFilesMode) {
    for (bool earlier : {true, false}) {
        SCOPED_TRACE(earlier ? "replacing a 0644 file" : "a new file");
        TempDir dir;
        const std::string out = dir.file("out.mp4");
        if (earlier) {
            ASSERT_TRUE(write_file(out, "the earlier file"));
            ASSERT_EQ(chmod(out.c_str(), 0644), 0);
        }
        mode_t part_mode = 0;
        std::vector<std::string> names_while_written;
        HostRun run = run_program(encode_args(out), on_file_system(one_frame_then(
                                                        [&](const std::string& part) {
                                                            part_mode = mode_of(part);
                                                            names_while_written = dir.names();
                                                        },
                                                        dir.path(), out, /*finish=*/true)));
        ASSERT_EQ(run.exit_code, 0) << run.out;
        EXPECT_EQ(part_mode, 0600u);
        // Unnamed, the part file adds no name to the directory while it is written.
        EXPECT_EQ(names_while_written.size(), unnamed(dir.path()) ? (earlier ? 1u : 0u) : (earlier ? 2u : 1u));
        const mode_t mask = umask(0);
        umask(mask);
        EXPECT_EQ(mode_of(out), earlier ? 0644u : (0666u & ~mask));
        EXPECT_EQ(dir.names(), std::vector<std::string>{"out.mp4"});
    }
}

// A run killed (SIGKILL, which no program can answer) while it writes leaves nothing
// where the part file is unnamed, and else only its part file, by its documented name;
// --out is untouched.
TEST_P(PartFile, KilledRunLeavesNothingButANamedPartFile) {
    TempDir dir;
    const std::string out = dir.file("out.mp4");
    ASSERT_TRUE(write_file(out, "the earlier file"));
    int killed = 0;
    HostOptions options;
    options.feed = [&](int fd, int pid) {
        const std::string frame = rgba_stream(width, height, 1);
        if (write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size()) &&
            !part_file_of(pid, dir.path(), out).empty())
            killed = kill(pid, SIGKILL) == 0;
        close(fd);
    };
    HostRun run = run_program(encode_args(out), on_file_system(options));
    ASSERT_TRUE(killed);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_file(out), "the earlier file");
    const std::vector<std::string> parts = part_names(dir.path());
    if (unnamed(dir.path())) {
        EXPECT_EQ(parts, std::vector<std::string>{});
    } else {
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(parts[0].rfind(".out.mp4.", 0), 0u) << parts[0];
        EXPECT_EQ(parts[0].size(), std::string(".out.mp4..quillmere-part").size() + 16) << parts[0];
    }
    EXPECT_EQ(dir.names().size(), 1 + parts.size());
}

// Run as root, the replaced file keeps its owner and group.
TEST_P(PartFile, RootKeepsTheReplacedFilesOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    TempDir dir;
    const std::string out = dir.file("out.mp4");
    ASSERT_TRUE(write_file(out, "the earlier file"));
    ASSERT_EQ(chown(out.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    HostRun run = run_program(encode_args(out), on_file_system(all_frames()));
    ASSERT_EQ(run.exit_code, 0) << run.out;
    struct stat info {};
    ASSERT_EQ(stat(out.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, static_cast<uid_t>(nobody));
    EXPECT_EQ(info.st_gid, static_cast<gid_t>(nobody));
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_NE(read_file(out), "the earlier file");
}

// The directory is moved while the run writes: a failed run leaves nothing in it, a
// finished one puts its file there (through the directory it opened at the start),
// also when --faststart makes its second part file only after the move.
TEST_P(PartFile, FollowsTheDirectoryWhenItMoves) {
    struct Case {
        const char* name;
        bool finish;
        const char* faststart;
    };
    for (const Case& c : {Case{"failed", false, "0"}, Case{"finished", true, "0"}, Case{"fast start", true, "1"}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string first = dir.file("first"), moved = dir.file("moved");
        ASSERT_EQ(mkdir(first.c_str(), 0755), 0);
        std::vector<std::string> args = encode_args(first + "/out.mp4");
        args.insert(args.end(), {"--faststart", c.faststart});
        HostRun run =
            run_program(args, on_file_system(one_frame_then(
                                  [&](const std::string&) { ASSERT_EQ(rename(first.c_str(), moved.c_str()), 0); },
                                  first, first + "/out.mp4", c.finish)));
        EXPECT_EQ(run.exit_code, c.finish ? 0 : 1) << run.out;
        if (!c.finish) {
            EXPECT_EQ(run.out, failure_line("the frame stream ended after 1 of 10 frames"));
        }
        EXPECT_EQ(TempDir::names_of(moved),
                  c.finish ? std::vector<std::string>{"out.mp4"} : std::vector<std::string>{});
        EXPECT_EQ(dir.names(), std::vector<std::string>{"moved"});
        if (c.finish && c.faststart[0] == '1') {
            const std::vector<std::string> boxes = top_level_boxes(read_file(moved + "/out.mp4"));
            const auto moov = std::find(boxes.begin(), boxes.end(), "moov"),
                       mdat = std::find(boxes.begin(), boxes.end(), "mdat");
            EXPECT_TRUE(moov < mdat && mdat != boxes.end()) << testing::PrintToString(boxes);
        }
    }
}

// The directory made read-only during the run: the finished file cannot be put in
// place. An unnamed part file simply goes; a named one that cannot be removed is
// named in the message.
TEST_P(PartFile, ReadOnlyDirectoryAtTheEnd) {
    if (geteuid() != 0) GTEST_SKIP() << "running the program as another user needs root";
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string sub = dir.file("sub"), out = sub + "/out.mp4";
    ASSERT_EQ(mkdir(sub.c_str(), 0777), 0);
    ASSERT_EQ(chmod(sub.c_str(), 0777), 0);
    HostOptions options =
        one_frame_then([&](const std::string&) { ASSERT_EQ(chmod(sub.c_str(), 0555), 0); }, sub, out, true);
    options.user = nobody;
    HostRun run = run_program(encode_args(out), on_file_system(options));
    chmod(sub.c_str(), 0777);
    const std::vector<std::string> left = part_names(sub);
    if (unnamed(sub)) {
        EXPECT_EQ(run.out, failure_line("finalising the MP4 failed (0x80070005)"));
        EXPECT_EQ(left, std::vector<std::string>{});
    } else {
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(run.out, failure_line("finalising the MP4 failed (0x80070005); the part file " + sub + "/" + left[0] +
                                        " could not be removed"));
    }
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_FALSE(file_exists(out));
}

// With --faststart, a first part file that the system will not remove once the
// index-first copy is made (here: named, without unnamed files, and made append-only
// while it is written, which Linux never lets anyone unlink) does not fail the run: the
// finished --out is in place and the line names the file that stayed, for the host.
TEST(FastStartPartFile, AFirstPartFileThatStaysIsNamedInTheLine) {
    if (!unnamed_files_can_be_refused()) GTEST_SKIP() << "this kernel cannot refuse unnamed files to the program";
    TempDir dir;
    const std::string out = dir.file("out.mp4");
    std::string kept;
    bool flagged = false;
    HostOptions options = one_frame_then(
        [&](const std::string& part) {
            const int fd = open(part.c_str(), O_RDONLY | O_CLOEXEC);
            int flags = 0;
            flagged = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                      (flags |= FS_APPEND_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
            if (fd >= 0) close(fd);
            const std::vector<std::string> parts = part_names(dir.path());
            if (parts.size() == 1) kept = dir.file(parts[0]);
        },
        dir.path(), out, /*finish=*/true);
    options.refuse_unnamed_files = true;
    std::vector<std::string> args = encode_args(out);
    args.insert(args.end(), {"--faststart", "1"});
    HostRun run = run_program(args, options);
    if (!kept.empty()) {
        // Let the test's folder go.
        const int fd = open(kept.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_APPEND_FL;
            ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) close(fd);
    }
    if (!flagged) GTEST_SKIP() << "files cannot be made append-only here (root on a file system with the flag)";
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(json_member(run.out, "", "part_file_left"), kept) << run.out;
    EXPECT_TRUE(file_exists(kept));
    const std::vector<std::string> boxes = top_level_boxes(read_file(out));
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov"),
               mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    EXPECT_TRUE(moov < mdat && mdat != boxes.end()) << testing::PrintToString(boxes);
    EXPECT_EQ(dir.names().size(), 2u);
}

// ---- destinations refused before any frame is read ----

// Read-only by its mode bits, for root too; the file is left as it was.
TEST(RefusedDestination, ReadOnlyForRootToo) {
    for (mode_t mode : {0444, 0000}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        const std::string out = dir.file("kept.mp4");
        ASSERT_TRUE(write_file(out, "the earlier file"));
        ASSERT_EQ(chmod(out.c_str(), mode), 0);
        HostRun run = run_program(encode_args(out), all_frames());
        EXPECT_EQ(run.out, failure_line("cannot create the MP4 file (0x80070005)"));
        chmod(out.c_str(), 0644);
        EXPECT_EQ(read_file(out), "the earlier file");
        EXPECT_EQ(dir.names(), std::vector<std::string>{"kept.mp4"});
    }
}

// Another user's file in a sticky directory: the rename would be refused at the end.
TEST(RefusedDestination, AnotherUsersFileInAStickyDirectory) {
    if (geteuid() != 0) GTEST_SKIP() << "running the program as another user needs root";
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string sticky = dir.file("shared");
    ASSERT_EQ(mkdir(sticky.c_str(), 0777), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    const std::string out = sticky + "/theirs.mp4";
    ASSERT_TRUE(write_file(out, "the earlier file"));
    ASSERT_EQ(chmod(out.c_str(), 0666), 0);
    HostOptions options = all_frames();
    options.user = nobody;
    HostRun run = run_program(encode_args(out), options);
    EXPECT_EQ(run.out, failure_line("cannot create the MP4 file (0x80070005)"));
    EXPECT_EQ(read_file(out), "the earlier file");
    EXPECT_EQ(TempDir::names_of(sticky), std::vector<std::string>{"theirs.mp4"});
}

// A file mounted onto --out on its own (a container's single-file volume): no rename
// can replace it.
TEST(RefusedDestination, SingleFileBindMount) {
    TempDir dir;
    const std::string source = dir.file("volume.mp4"), out = dir.file("out.mp4");
    ASSERT_TRUE(write_file(source, "the volume's file"));
    ASSERT_TRUE(write_file(out, "the earlier file"));
    HostRun probe = run_command(
        "/usr/bin/unshare", {"-m", "/bin/sh", "-c", "mount --bind " + shell_quote(source) + " " + shell_quote(out)});
    if (probe.exit_code != 0) GTEST_SKIP() << "this machine cannot bind-mount in a mount namespace";
    HostRun run = run_command(
        "/usr/bin/unshare",
        {"-m", "/bin/sh", "-c",
         "mount --bind " + shell_quote(source) + " " + shell_quote(out) + " && exec " + shell_quote(program_path()) +
             " encode --out " + shell_quote(out) + " --width 64 --height 48 --frames 10 --hw 0"},
        all_frames());
    EXPECT_EQ(run.out, failure_line("cannot create the MP4 file (0x80070020)"));
    EXPECT_EQ(read_file(source), "the volume's file");
    EXPECT_EQ(read_file(out), "the earlier file");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"out.mp4", "volume.mp4"}));
}

// The file the host captures the line in, or standard error, named as --out.
TEST(RefusedDestination, TheProgramsOwnStandardOutputOrError) {
    TempDir dir;
    const std::string out = dir.file("capture.mp4");
    const std::string command = shell_quote(program_path()) + " encode --out " + shell_quote(out) +
                                " --width 64 --height 48 --frames 10 --hw 0";
    HostRun as_output = run_command("/bin/sh", {"-c", command + " > " + shell_quote(out)}, all_frames());
    EXPECT_EQ(as_output.exit_code, 1);
    EXPECT_EQ(read_file(out), failure_line("--out must not be the standard output file"));

    HostRun as_error = run_command("/bin/sh", {"-c", command + " 2> " + shell_quote(out)}, all_frames());
    EXPECT_EQ(as_error.out, failure_line("--out must not be the standard error file"));
    EXPECT_EQ(as_error.exit_code, 1);
    EXPECT_EQ(read_file(out), "");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"capture.mp4"});
}

// A link to the process's own descriptor of a pipe (as /dev/stdin is) is no file.
TEST(RefusedDestination, DescriptorLinkToAPipe) {
    TempDir dir;
    const std::string out = dir.file("stdin.mp4");
    ASSERT_EQ(symlink("/proc/self/fd/0", out.c_str()), 0);
    HostRun run = run_program(encode_args(out), all_frames());
    EXPECT_EQ(run.out, failure_line("cannot create the MP4 file (0x80070005)"));
    EXPECT_TRUE(std::filesystem::is_symlink(out));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"stdin.mp4"});
}

// A chain of more links than a lookup follows is refused like a loop; no link in it
// is replaced.
TEST(RefusedDestination, ChainOfLinksTooLongToFollow) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir.file("end.mp4"), "the earlier file"));
    constexpr int links = 44;
    // Appended rather than "l" + ...: GCC 12 warns about that concatenation here.
    const auto link = [](int i) { return std::string(1, 'l').append(std::to_string(i)); };
    for (int i = 0; i < links; ++i) {
        const std::string target = i + 1 == links ? "end.mp4" : link(i + 1);
        ASSERT_EQ(symlink(target.c_str(), dir.file(link(i)).c_str()), 0);
    }
    ASSERT_EQ(symlink("loop_b", dir.file("loop_a").c_str()), 0);
    ASSERT_EQ(symlink("loop_a", dir.file("loop_b").c_str()), 0);
    const std::vector<std::string> before = dir.names();
    HostRun loop = run_program(encode_args(dir.file("loop_a")), all_frames());
    HostRun chain = run_program(encode_args(dir.file(link(0))), all_frames());
    EXPECT_EQ(loop.out, failure_line("cannot create the MP4 file (0x80070781)"));
    EXPECT_EQ(chain.out, loop.out);
    for (int i = 0; i < links; ++i) EXPECT_TRUE(std::filesystem::is_symlink(dir.file(link(i)))) << i;
    EXPECT_EQ(read_file(dir.file("end.mp4")), "the earlier file");
    EXPECT_EQ(dir.names(), before);
}

}  // namespace
