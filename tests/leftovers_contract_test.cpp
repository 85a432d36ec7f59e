// `leftovers` as a host runs it at start-up: the part files that runs writing an
// --out left beside it, live (a run still writes it) or dead, fragmented or not,
// found without creating, changing or removing anything in the directory.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <tuple>

#include "support/document.h"
#include "support/ffmpeg_tools.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/host.h"
#include "support/json_text.h"
#include "support/mp4_boxes.h"
#include "support/shared_clips.h"

namespace {

struct Entry {
    std::string path;
    long long bytes = -1;
    bool live = false, fragmented = false;
    bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& e, std::ostream* out) {
    *out << e.path << " " << e.bytes << (e.live ? " live" : " dead") << (e.fragmented ? " fragmented" : "");
}

// The entries of a successful line (the schema is checked by run_program); a failure
// of the test otherwise.
std::vector<Entry> leftovers_of(const std::string& out) {
    const HostRun run = run_program({"leftovers", "--out", out, "--strict", "1"});
    expect_one_quiet_line(run);
    JsonValue line;
    std::vector<Entry> entries;
    EXPECT_EQ(parse_json(std::string_view(run.out).substr(0, run.out.size() - 1), line, JsonLayout::program), "")
        << run.out;
    const JsonValue* list = line.member("leftovers");
    EXPECT_EQ(run.exit_code, 0) << run.out;
    if (list == nullptr) return entries;
    for (const JsonValue& item : list->items)
        entries.push_back({item.member("path")->text, std::atoll(item.member("bytes")->text.c_str()),
                           item.member("live")->boolean, item.member("fragmented")->boolean});
    return entries;
}

// The first 40 characters (code points of UTF-8) of `name`.
std::string first_characters(const std::string& name) {
    std::size_t at = 0;
    for (int kept = 0; at < name.size(); ++at) {
        if ((static_cast<unsigned char>(name[at]) & 0xc0) == 0x80) continue;
        if (kept++ == 40) break;
    }
    return name.substr(0, at);
}

// The name every part file of a run writing `out_name` has.
std::string part_name(const std::string& out_name, const std::string& digits = "0123456789abcdef") {
    std::string name = ".";
    name += first_characters(out_name);
    name += ".";
    name += digits;
    return name += ".quillmere-part";
}

// What a host could see change: every name's kind, size and modification time.
using Snapshot = std::map<std::string, std::tuple<unsigned, long long, long long>>;
Snapshot snapshot(const std::string& directory) {
    Snapshot taken;
    for (const std::string& name : TempDir::names_of(directory)) {
        struct stat info {};
        if (lstat((directory + "/" + name).c_str(), &info) == 0)
            taken[name] = {info.st_mode, static_cast<long long>(info.st_size),
                           static_cast<long long>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
    }
    return taken;
}

// Whether another process holds `path` exclusively: a shared lock is refused.
bool held_by_someone(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool held = fd >= 0 && flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (fd >= 0) close(fd);
    return held;
}

std::string fragmented_clip() {
    return shared_clip("leftovers_fragmented.mp4",
                       "-f lavfi -i testsrc2=size=96x64:rate=30 -t 1 -c:v libx264 -g 15 "
                       "-movflags frag_keyframe+empty_moov");
}

std::string plain_clip() {
    return shared_clip("leftovers_plain.mp4", "-f lavfi -i testsrc2=size=96x64:rate=30 -t 1 -c:v libx264");
}

TEST(Leftovers, NoneIsAnEmptyListWhetherOrNotOutExists) {
    TempDir dir;
    EXPECT_EQ(leftovers_of(dir.file("take.mp4")), std::vector<Entry>{});
    ASSERT_TRUE(write_file(dir.file("take.mp4"), "an earlier take"));
    ASSERT_TRUE(write_file(dir.file(part_name("other.mp4")), read_file(fragmented_clip())));
    EXPECT_EQ(leftovers_of(dir.file("take.mp4")), std::vector<Entry>{});
}

// A real recording: while it runs its part file is live (and stays held by it); once
// the run is killed, the same file is a dead fragmented leftover that recover turns
// into an MP4 ffprobe decodes.
TEST(Leftovers, ARecordingIsLiveWhileItRunsAndDeadOnceKilled) {
    TempDir dir;
    const std::string out = dir.file("take.mp4");
    std::string part;
    std::vector<Entry> while_live;
    bool still_held = false;
    HostOptions host;
    host.keep_input_open = true;
    host.timeout_seconds = 60;
    host.feed = [&](int fd, int pid) {
        const std::string frames = rgba_stream(64, 48, 40);
        if (write(fd, frames.data(), frames.size()) != static_cast<ssize_t>(frames.size())) return;
        // Until a whole fragment is in the part file.
        for (int i = 0; i < 2000; ++i) {
            for (const std::string& name : dir.names())
                if (name.find(".quillmere-part") != std::string::npos) part = dir.file(name);
            const std::vector<std::string> boxes =
                part.empty() ? std::vector<std::string>{} : top_level_boxes(read_file(part));
            if (boxes.size() >= 4 && boxes[2] == "moof" && boxes[3] == "mdat") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        while_live = leftovers_of(out);
        still_held = held_by_someone(part);
        kill(pid, SIGKILL);
    };
    const HostRun run = run_program({"encode", "--out", out, "--width", "64", "--height", "48", "--fps-num", "30",
                                     "--gop", "10", "--until-eof", "1", "--fragmented", "1", "--hw", "0"},
                                    host);
    EXPECT_EQ(run.signal, SIGKILL);
    ASSERT_FALSE(part.empty());
    ASSERT_EQ(while_live.size(), 1u);
    EXPECT_EQ(while_live[0].path, part);
    EXPECT_TRUE(while_live[0].live);
    EXPECT_FALSE(while_live[0].fragmented);  // a live file is not read
    EXPECT_TRUE(still_held) << "the listing took the run's hold away";

    const Snapshot before = snapshot(dir.path());
    EXPECT_EQ(leftovers_of(out), (std::vector<Entry>{{part, file_bytes(part), false, true}}));
    EXPECT_EQ(snapshot(dir.path()), before);
    const HostRun recovered = run_program({"recover", part, "--out", out});
    ASSERT_EQ(recovered.exit_code, 0) << recovered.out;
    const std::string frames = json_member(recovered.out, "", "frames");
    EXPECT_NE(frames, "0");
    EXPECT_EQ(ffprobe_value(out, "-count_frames -select_streams v -show_entries stream=nb_read_frames"), frames);
}

// A plain run on a file system without unnamed files: its named part file is live
// while the run writes it, and a dead plain one (not fragmented) once the run is killed.
TEST(Leftovers, APlainRunsNamedPartFileIsLiveWhileItRuns) {
    if (!unnamed_files_can_be_refused()) GTEST_SKIP() << "unnamed files cannot be refused on this kernel";
    TempDir dir;
    const std::string out = dir.file("take.mp4");
    std::vector<Entry> while_live;
    bool still_held = false;
    HostOptions host;
    host.refuse_unnamed_files = true;
    host.keep_input_open = true;
    host.timeout_seconds = 60;
    host.feed = [&](int fd, int pid) {
        const std::string frames = rgba_stream(64, 48, 5);
        if (write(fd, frames.data(), frames.size()) != static_cast<ssize_t>(frames.size())) return;
        for (int i = 0; i < 1000 && while_live.empty(); ++i) {
            while_live = leftovers_of(out);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        still_held = !while_live.empty() && held_by_someone(while_live[0].path);
        kill(pid, SIGKILL);
    };
    const HostRun run =
        run_program({"encode", "--out", out, "--width", "64", "--height", "48", "--until-eof", "1", "--hw", "0"}, host);
    EXPECT_EQ(run.signal, SIGKILL);
    ASSERT_EQ(while_live.size(), 1u);
    EXPECT_TRUE(while_live[0].live);
    EXPECT_TRUE(still_held);
    EXPECT_EQ(leftovers_of(out),
              (std::vector<Entry>{{while_live[0].path, file_bytes(while_live[0].path), false, false}}));
}

// Part files of every kind at once, sorted by path: one another process holds (the
// test, with flock LOCK_EX, still holding it after), a dead fragmented one, a plain
// MP4 (a plain run killed where its part file had a name) and an empty one.
TEST(Leftovers, TellsLiveFromDeadAndFragmentedFromNot) {
    TempDir dir;
    const std::string fragmented = read_file(fragmented_clip()), plain = read_file(plain_clip());
    ASSERT_FALSE(fragmented.empty());
    ASSERT_FALSE(plain.empty());
    const std::string held = dir.file(part_name("take.mp4", "0000000000000000"));
    const std::string dead = dir.file(part_name("take.mp4", "1111111111111111"));
    const std::string unfragmented = dir.file(part_name("take.mp4", "22222222222222ff"));
    const std::string empty = dir.file(part_name("take.mp4", "a0a0a0a0a0a0a0a0"));
    for (const std::string& path : {held, dead}) ASSERT_TRUE(write_file(path, fragmented));
    ASSERT_TRUE(write_file(unfragmented, plain));
    ASSERT_TRUE(write_file(empty, ""));
    const int holder = open(held.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    const Snapshot before = snapshot(dir.path());
    const long long size = static_cast<long long>(fragmented.size());
    EXPECT_EQ(leftovers_of(dir.file("take.mp4")),
              (std::vector<Entry>{{held, size, true, false},
                                  {dead, size, false, true},
                                  {unfragmented, file_bytes(plain_clip()), false, false},
                                  {empty, 0, false, false}}));
    EXPECT_EQ(snapshot(dir.path()), before);
    EXPECT_TRUE(held_by_someone(held));
    close(holder);
    EXPECT_FALSE(held_by_someone(dead)) << "the listing left a lock behind";
    EXPECT_FALSE(leftovers_of(dir.file("take.mp4"))[0].live);
}

// A dead recording whose head the disk will not give is left out of the list, not
// called a part file that holds no recording (which a host would remove).
TEST(Leftovers, AHeadThatCannotBeReadIsNotListed) {
    TempDir dir;
    const std::string fragmented = read_file(fragmented_clip());
    ASSERT_FALSE(fragmented.empty());
    const std::string unreadable = dir.file(part_name("take.mp4", "0000000000000000"));
    const std::string readable = dir.file(part_name("take.mp4", "1111111111111111"));
    for (const std::string& path : {unreadable, readable}) ASSERT_TRUE(write_file(path, fragmented));
    HostOptions options;
    options.environment = preloading(QM_READ_FAULT, {"QM_READ_FAULT_FILE=" + unreadable, "QM_READ_FAULT_AT=1"});
    const HostRun run = run_program({"leftovers", "--out", dir.file("take.mp4")}, options);
    expect_one_quiet_line(run);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.out.find(unreadable), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"path\": \"" + readable + "\", \"bytes\": " + std::to_string(fragmented.size()) +
                           ", \"live\": false, \"fragmented\": true}"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(read_file(unreadable), fragmented);
}

// Names that only look like a part file's, and things with a part file's name that
// are not regular files: none is listed, and nothing is changed.
TEST(Leftovers, ListsOnlyRegularFilesOfExactlyThePattern) {
    TempDir dir;
    const std::string bytes = read_file(fragmented_clip());
    const std::string digits = "0123456789abcdef";
    const std::vector<std::string> look_alikes = {
        part_name("take.mp4", digits.substr(1)),      // 15 digits
        part_name("take.mp4", digits + "0"),          // 17 digits
        part_name("take.mp4", "0123456789ABCDEF"),    // upper-case hexadecimal
        part_name("take.mp4", "0123456789abcdeg"),    // not hexadecimal
        part_name("take.mp", digits),                 // another --out's
        part_name("take.mp4x", digits),               //
        part_name("take.mp4", digits).substr(1),      // without the dot
        part_name("take.mp4", digits) + ".old",       // more after it
        std::string(".take.mp4.") + digits + ".part"  // another suffix
    };
    for (const std::string& name : look_alikes) ASSERT_TRUE(write_file(dir.file(name), bytes)) << name;
    ASSERT_EQ(mkdir(dir.file(part_name("take.mp4", "d0d0d0d0d0d0d0d0")).c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(dir.file(part_name("take.mp4", "f0f0f0f0f0f0f0f0")).c_str(), 0600), 0);
    // A link to a dead part file elsewhere: what it names is not beside --out.
    TempDir elsewhere;
    ASSERT_TRUE(write_file(elsewhere.file("recording"), bytes));
    ASSERT_EQ(symlink(elsewhere.file("recording").c_str(), dir.file(part_name("take.mp4", "5151515151515151")).c_str()),
              0);
    const Snapshot before = snapshot(dir.path());
    EXPECT_EQ(leftovers_of(dir.file("take.mp4")), std::vector<Entry>{});
    EXPECT_EQ(snapshot(dir.path()), before);
}

// An --out that is a link: the part files lie beside the file it names, as a run writes them.
TEST(Leftovers, OfALinkAreBesideItsTarget) {
    TempDir links, targets;
    ASSERT_EQ(symlink(targets.file("real.mp4").c_str(), links.file("take.mp4").c_str()), 0);  // dangling for now
    const std::string bytes = read_file(fragmented_clip());
    ASSERT_TRUE(write_file(links.file(part_name("take.mp4")), bytes));
    ASSERT_TRUE(write_file(targets.file(part_name("real.mp4")), bytes));
    const std::vector<Entry> expected = {
        {targets.file(part_name("real.mp4")), file_bytes(fragmented_clip()), false, true}};
    EXPECT_EQ(leftovers_of(links.file("take.mp4")), expected);
    ASSERT_TRUE(write_file(targets.file("real.mp4"), "the earlier take"));
    EXPECT_EQ(leftovers_of(links.file("take.mp4")), expected);
}

// A name longer than 40 characters is cut to its first 40 in the part file's name,
// characters rather than bytes; the whole name longer than that is not a match.
TEST(Leftovers, ALongNameKeepsItsFirstFortyCharacters) {
    std::string accents;
    for (int i = 0; i < 45; ++i) accents += "\xc3\xa9";  // é, two bytes each
    for (const std::string& name : {std::string(60, 'n') + ".mp4", accents + ".mp4", std::string(40, 'x')}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string bytes = read_file(fragmented_clip());
        const std::string kept = dir.file(part_name(name));
        ASSERT_TRUE(write_file(kept, bytes));
        // The whole name and one more character: no run writing `name` makes that.
        std::string whole = ".";
        whole += name;
        ASSERT_TRUE(write_file(dir.file(whole += "x.0123456789abcdef.quillmere-part"), bytes));
        EXPECT_EQ(leftovers_of(dir.file(name)),
                  (std::vector<Entry>{{kept, static_cast<long long>(bytes.size()), false, true}}));
    }
}

TEST(Leftovers, RefusesWhatItCannotList) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir.file("file"), "not a directory"));
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"leftovers"}, "leftovers needs --out"},
        {{"leftovers", "--out", ""}, "leftovers needs --out"},
        {{"leftovers", "--out", dir.file("x.mp4"), "--strict", "1", "--faststart", "1"}, "unknown option --faststart"},
        {{"leftovers", "--out", dir.file("missing/x.mp4")}, "cannot list the directory of --out (0x80070003)"},
        {{"leftovers", "--out", dir.file("file/x.mp4")}, "cannot list the directory of --out (0x80070003)"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(args.back());
        const HostRun run = run_program(args);
        expect_one_quiet_line(run);
        EXPECT_EQ(run.out, failure_line(message));
        EXPECT_EQ(run.exit_code, 1);
    }
    EXPECT_EQ(dir.names(), std::vector<std::string>{"file"});
}

}  // namespace
