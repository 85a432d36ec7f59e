// The part file and the destinations a run cannot replace, as a host sees them: the
// part file is private while it is written and takes the replaced file's access at
// the end; it is removed even when its directory moved; what no rename could replace
// is refused before a single frame is read.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/document.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/host.h"

namespace {

constexpr int width = 64, height = 48, frame_count = 10;
constexpr int nobody = 65534;

std::vector<std::string> encode_args(const std::string& out) {
    return {"encode",
            "--out",
            out,
            "--width",
            std::to_string(width),
            "--height",
            std::to_string(height),
            "--frames",
            std::to_string(frame_count),
            "--hw",
            "0"};
}

HostOptions all_frames() {
    HostOptions options;
    options.input = rgba_stream(width, height, frame_count);
    return options;
}

// The part file in `directory`, waited for; empty when none appears within 20 s.
std::string wait_for_part_file(const std::string& directory) {
    for (int i = 0; i < 2000; ++i) {
        for (const std::string& name : TempDir::names_of(directory))
            if (name.size() > 15 && name.substr(name.size() - 15) == ".quillmere-part") return directory + "/" + name;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

// A host that writes one frame, then, once the part file is there, calls `during`
// with its path and ends the input early (or writes the rest when `finish`).
HostOptions one_frame_then(std::function<void(const std::string& part)> during, const std::string& directory,
                           bool finish = false) {
    HostOptions options;
    options.feed = [=](int fd, int) {
        const std::string frames = rgba_stream(width, height, frame_count);
        const std::size_t one = frames.size() / frame_count;
        bool ok = write(fd, frames.data(), one) == static_cast<ssize_t>(one);
        const std::string part = wait_for_part_file(directory);
        during(part);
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

// ---- the part file ----

// Nobody else can read the part file while it is written: 0600 from its creation,
// whatever the umask and the replaced file allow; the finished file then has the
// replaced file's mode, or 0666 less the umask when there was none.
TEST(PartFile, PrivateWhileWrittenThenTheReplacedFilesMode) {
    for (bool earlier : {true, false}) {
        SCOPED_TRACE(earlier ? "replacing a 0644 file" : "a new file");
        TempDir dir;
        const std::string out = dir.file("out.mp4");
        if (earlier) {
            ASSERT_TRUE(write_file(out, "the earlier file"));
            ASSERT_EQ(chmod(out.c_str(), 0644), 0);
        }
        mode_t part_mode = 0;
        HostRun run = run_program(
            encode_args(out), one_frame_then([&](const std::string& part) { part_mode = mode_of(part); }, dir.path(),
                                             /*finish=*/true));
        ASSERT_EQ(run.exit_code, 0) << run.out;
        EXPECT_EQ(part_mode, 0600u);
        const mode_t mask = umask(0);
        umask(mask);
        EXPECT_EQ(mode_of(out), earlier ? 0644u : (0666u & ~mask));
        EXPECT_EQ(dir.names(), std::vector<std::string>{"out.mp4"});
    }
}

// Run as root, the replaced file keeps its owner and group.
TEST(PartFile, RootKeepsTheReplacedFilesOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    TempDir dir;
    const std::string out = dir.file("out.mp4");
    ASSERT_TRUE(write_file(out, "the earlier file"));
    ASSERT_EQ(chown(out.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    HostRun run = run_program(encode_args(out), all_frames());
    ASSERT_EQ(run.exit_code, 0) << run.out;
    struct stat info {};
    ASSERT_EQ(stat(out.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, static_cast<uid_t>(nobody));
    EXPECT_EQ(info.st_gid, static_cast<gid_t>(nobody));
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_NE(read_file(out), "the earlier file");
}

// The directory is moved while the run writes: the failed run removes its part file
// from where the directory is now.
TEST(PartFile, RemovedFromTheDirectoryAfterItMoved) {
    TempDir dir;
    const std::string first = dir.file("first"), moved = dir.file("moved");
    ASSERT_EQ(mkdir(first.c_str(), 0755), 0);
    HostRun run = run_program(
        encode_args(first + "/out.mp4"),
        one_frame_then([&](const std::string&) { ASSERT_EQ(rename(first.c_str(), moved.c_str()), 0); }, first));
    EXPECT_EQ(run.out, failure_line("the frame stream ended after 1 of 10 frames"));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(TempDir::names_of(moved), std::vector<std::string>{});
}

// The directory made read-only during the run: the part file cannot go, and the
// message says which file is left.
TEST(PartFile, OneThatCannotBeRemovedIsNamed) {
    if (geteuid() != 0) GTEST_SKIP() << "running the program as another user needs root";
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string sub = dir.file("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0777), 0);
    ASSERT_EQ(chmod(sub.c_str(), 0777), 0);
    std::string left;
    HostOptions options = one_frame_then(
        [&](const std::string& part) {
            left = part;
            ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
        },
        sub);
    options.user = nobody;
    HostRun run = run_program(encode_args(sub + "/out.mp4"), options);
    chmod(sub.c_str(), 0777);
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(run.out, failure_line("the frame stream ended after 1 of 10 frames; the part file " + left +
                                    " could not be removed"));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(file_exists(left));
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
    for (int i = 0; i < links; ++i) {
        const std::string target = i + 1 == links ? "end.mp4" : "l" + std::to_string(i + 1);
        ASSERT_EQ(symlink(target.c_str(), dir.file("l" + std::to_string(i)).c_str()), 0);
    }
    ASSERT_EQ(symlink("loop_b", dir.file("loop_a").c_str()), 0);
    ASSERT_EQ(symlink("loop_a", dir.file("loop_b").c_str()), 0);
    const std::vector<std::string> before = dir.names();
    HostRun loop = run_program(encode_args(dir.file("loop_a")), all_frames());
    HostRun chain = run_program(encode_args(dir.file("l0")), all_frames());
    EXPECT_EQ(loop.out, failure_line("cannot create the MP4 file (0x80070781)"));
    EXPECT_EQ(chain.out, loop.out);
    for (int i = 0; i < links; ++i) EXPECT_TRUE(std::filesystem::is_symlink(dir.file("l" + std::to_string(i)))) << i;
    EXPECT_EQ(read_file(dir.file("end.mp4")), "the earlier file");
    EXPECT_EQ(dir.names(), before);
}

}  // namespace
