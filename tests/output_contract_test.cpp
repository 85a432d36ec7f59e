// The file at --out as a host sees it: the finished MP4 or what was there before,
// never a partial file; nothing that is not a regular file is written, renamed over
// or deleted; a link keeps pointing where it did.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "support/document.h"
#include "support/ffmpeg_tools.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/host.h"

namespace {

constexpr int width = 64, height = 48;

std::string failure(const std::string& message) {
    return failure_line(message);
}

const std::string refused = failure("cannot create the MP4 file (0x80070005)");

std::vector<std::string> encode_args(const std::string& out, int frames, const std::vector<std::string>& extra = {}) {
    return ::encode_args(out, width, height, frames, extra);
}

// Two of the ten frames asked for: the run fails after its writer was created.
HostOptions short_input() {
    HostOptions options;
    options.input = rgba_stream(width, height, 2);
    options.timeout_seconds = 30;  // writing into a FIFO would block for good
    return options;
}

HostOptions frames(int count) {
    HostOptions options;
    options.input = rgba_stream(width, height, count);
    return options;
}

// ffmpeg decodes every frame without a complaint; the number of frames decoded.
int decoded_frames(const std::string& path) {
    HostRun decode = run_command("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-i", path, "-f", "null", "-"});
    EXPECT_EQ(decode.exit_code, 0) << decode.err;
    EXPECT_EQ(decode.err, "");
    return std::atoi(
        ffprobe_value(path, "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames").c_str());
}

std::string bytes_member(const std::string& line) {
    return json_member(line, "", "bytes");
}

// A source for mux, made once.
class Sources : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = new TempDir;
        chmod(dir_->path().c_str(), 0755);
        ASSERT_TRUE(run_ffmpeg("-f lavfi -i testsrc2=size=96x64:rate=10:duration=1 -c:v libx264 -preset ultrafast " +
                               shell_quote(video())));
        chmod(video().c_str(), 0644);
    }
    void TearDown() override { delete dir_; }
    static std::string video() { return dir_->file("v.mp4"); }

private:
    static TempDir* dir_;
};
TempDir* Sources::dir_ = nullptr;
[[maybe_unused]] ::testing::Environment* const sources = ::testing::AddGlobalTestEnvironment(new Sources);

std::vector<std::string> mux_args(const std::string& out) {
    return {"mux", "--video", Sources::video(), "--out", out};
}

// ---- destinations that are not regular files ----

struct Special {
    const char* name;
    mode_t type;
    // Makes it at `path`; false when this machine cannot.
    bool (*make)(const std::string& path);
};

const Special specials[] = {
    // The null device's own numbers, as /dev/null has them (making one needs root;
    // the real /dev/null stands in otherwise, see below).
    {"character_device", S_IFCHR,
     [](const std::string& p) { return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }},
    {"fifo", S_IFIFO, [](const std::string& p) { return mkfifo(p.c_str(), 0666) == 0; }},
    {"directory", S_IFDIR, [](const std::string& p) { return mkdir(p.c_str(), 0777) == 0; }},
};

class NotARegularFile : public ::testing::TestWithParam<Special> {};

TEST_P(NotARegularFile, IsRefusedAndLeftAsItWas) {
    const Special& special = GetParam();
    for (bool use_mux : {false, true}) {
        SCOPED_TRACE(use_mux ? "mux" : "encode");
        TempDir dir;
        std::string out = dir.file("out.mp4");
        if (!special.make(out)) {
            // Without root the device cannot be made: /dev/null itself, which such a
            // process could not remove either.
            ASSERT_EQ(special.type, S_IFCHR) << "cannot make the " << special.name;
            out = "/dev/null";
        }
        const std::vector<std::string> before = dir.names();
        HostRun run =
            use_mux ? run_program(mux_args(out), short_input()) : run_program(encode_args(out, 10), short_input());
        EXPECT_EQ(run.out, refused);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, "");
        struct stat info {};
        ASSERT_EQ(lstat(out.c_str(), &info), 0) << out << " is gone";
        EXPECT_EQ(info.st_mode & S_IFMT, special.type);
        EXPECT_EQ(dir.names(), before);  // nothing created beside it either
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, NotARegularFile, ::testing::ValuesIn(specials),
                         [](const ::testing::TestParamInfo<Special>& info) { return std::string(info.param.name); });

// ---- read-only files ----

// A read-only file in a directory anyone may write: as root the write would be
// allowed, so the program runs as "nobody" then.
TEST(ReadOnlyOutput, IsRefusedAndKept) {
    struct Case {
        const char* name;
        bool use_mux;
        const char* hw;
    };
    for (const Case& c : {Case{"encode, hardware allowed", false, "1"}, Case{"encode, software only", false, "0"},
                          Case{"mux", true, nullptr}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
        const std::string out = dir.file("kept.mp4");
        write_file(out, "the earlier file");
        ASSERT_EQ(chmod(out.c_str(), 0444), 0);
        HostOptions options = c.use_mux ? HostOptions{} : frames(3);
        options.user = 65534;
        HostRun run = run_program(c.use_mux ? mux_args(out) : encode_args(out, 3, {"--hw", c.hw}), options);
        EXPECT_EQ(run.out, refused);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(read_file(out), "the earlier file");
        struct stat info {};
        ASSERT_EQ(stat(out.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0444u);
        EXPECT_EQ(dir.names(), std::vector<std::string>{"kept.mp4"});
    }
}

// ---- symbolic links ----

TEST(LinkedOutput, TargetIsReplacedAndTheLinkKept) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
    const std::string target = dir.file("real/target.mp4"), link = dir.file("link.mp4");
    write_file(target, "the earlier file");
    ASSERT_EQ(symlink("real/target.mp4", link.c_str()), 0);  // relative to the link's directory

    // A failing run leaves both as they were.
    HostRun failed = run_program(encode_args(link, 10), short_input());
    EXPECT_EQ(failed.out, failure("the frame stream ended after 2 of 10 frames"));
    EXPECT_EQ(std::filesystem::read_symlink(link), "real/target.mp4");
    EXPECT_EQ(read_file(target), "the earlier file");

    // A finished run replaces the target.
    HostRun done = run_program(encode_args(link, 3), frames(3));
    ASSERT_EQ(done.exit_code, 0) << done.out;
    EXPECT_EQ(std::filesystem::read_symlink(link), "real/target.mp4");
    EXPECT_EQ(decoded_frames(target), 3);
    EXPECT_EQ(bytes_member(done.out), std::to_string(std::filesystem::file_size(target)));

    // A dangling link: its target is created.
    const std::string dangling = dir.file("dangling.mp4");
    ASSERT_EQ(symlink(dir.file("real/new.mp4").c_str(), dangling.c_str()), 0);
    HostRun made = run_program(mux_args(dangling));
    ASSERT_EQ(made.exit_code, 0) << made.out;
    EXPECT_TRUE(std::filesystem::is_symlink(dangling));
    EXPECT_EQ(decoded_frames(dir.file("real/new.mp4")), 10);

    EXPECT_EQ(dir.names(), (std::vector<std::string>{"dangling.mp4", "link.mp4", "real"}));
    EXPECT_EQ(TempDir::names_of(dir.file("real")), (std::vector<std::string>{"new.mp4", "target.mp4"}));
}

// ---- runs after and beside each other ----

TEST(EarlierOutput, FailedRerunKeepsIt) {
    TempDir dir;
    const std::string out = dir.file("out.mp4");
    HostRun first = run_program(encode_args(out, 3), frames(3));
    ASSERT_EQ(first.exit_code, 0) << first.out;
    const std::string earlier = read_file(out);

    HostRun encode_again = run_program(encode_args(out, 10), short_input());
    EXPECT_EQ(encode_again.out, failure("the frame stream ended after 2 of 10 frames"));
    HostRun mux_again =
        run_program({"mux", "--video", Sources::video(), "--out", out, "--audio", dir.file("none.wav")});
    EXPECT_EQ(mux_again.out, failure("audio WAV not found"));

    EXPECT_EQ(read_file(out), earlier);
    EXPECT_EQ(decoded_frames(out), 3);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"out.mp4"});
}

// Eight hosts write one --out at once, each its own pictures at its own bit rate,
// paced so that the runs overlap: each puts a complete file in place, and the one
// left is whole.
TEST(ConcurrentOutput, EachRunPutsACompleteFile) {
    constexpr int runs = 8, count = 40, w = 160, h = 120;
    TempDir dir;
    const std::string out = dir.file("out.mp4");
    std::vector<HostRun> results(runs);
    std::vector<std::thread> hosts;
    for (int r = 0; r < runs; ++r) {
        hosts.emplace_back([&, r] {
            HostOptions options;
            options.feed = [r](int fd, int) {
                std::mt19937 noise(static_cast<unsigned>(r));
                std::string picture(static_cast<std::size_t>(w) * h * 4, '\0');
                for (int i = 0; i < count; ++i) {
                    for (char& byte : picture) byte = static_cast<char>(noise());
                    if (write(fd, picture.data(), picture.size()) != static_cast<ssize_t>(picture.size())) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                close(fd);
            };
            results[r] = run_program(
                {"encode", "--out", out, "--width", std::to_string(w), "--height", std::to_string(h), "--frames",
                 std::to_string(count), "--bitrate", std::to_string(2000000 + r * 1000000), "--hw", "0"},
                options);
        });
    }
    for (std::thread& host : hosts) host.join();
    std::vector<std::string> sizes;
    for (const HostRun& run : results) {
        EXPECT_EQ(run.exit_code, 0) << run.out;
        EXPECT_EQ(run.err, "");
        sizes.push_back(bytes_member(run.out));
    }
    EXPECT_EQ(decoded_frames(out), count);
    // The file in place is one run's whole file, of the size that run reported.
    const std::string final_size = std::to_string(std::filesystem::file_size(out));
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), final_size), sizes.end()) << final_size;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"out.mp4"});
}

// ---- the frames file ----

TEST(StandardInputOutput, FramesFileIsRefusedAndIntact) {
    TempDir dir;
    const std::string frames_file = dir.file("frames.rgba");
    const std::string stream = rgba_stream(width, height, 3);
    write_file(frames_file, stream);
    ASSERT_EQ(symlink("frames.rgba", dir.file("link.mp4").c_str()), 0);
    for (const std::string& out : {frames_file, dir.file("link.mp4"), dir.path() + "/./frames.rgba"}) {
        SCOPED_TRACE(out);
        HostOptions options;
        options.input_file = frames_file;
        HostRun run = run_program(encode_args(out, 3), options);
        EXPECT_EQ(run.out, failure("--out must not be the standard input file"));
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(read_file(frames_file), stream);
    }
    // Standard input from another file of frames is read as usual.
    const std::string other = dir.file("other.rgba");
    write_file(other, stream);
    HostOptions options;
    options.input_file = other;
    HostRun run = run_program(encode_args(dir.file("out.mp4"), 3), options);
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"frames.rgba", "link.mp4", "other.rgba", "out.mp4"}));
}

}  // namespace
