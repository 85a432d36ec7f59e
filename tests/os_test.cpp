// Kernel services on POSIX: wide paths round-trip to the file system byte for byte,
// a file held open is not deleted, and a read blocked on a pipe that stays open can
// be cancelled.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/os.h"
#include "support/files.h"

namespace {

TEST(WideText, EveryByteStringRoundTrips) {
    const std::string cases[] = {"plain",
                                 "caf\xc3\xa9",
                                 "bad \xff\xfe byte",
                                 "\xc3",
                                 "\xed\xa0\x80 surrogate",
                                 "\xf0\x9f\x8e\xac emoji",
                                 "\xc0\xaf overlong",
                                 std::string("\x80\x81", 2)};
    for (const std::string& bytes : cases) EXPECT_EQ(os::native_path(os::utf8_to_wide(bytes)), bytes);
    EXPECT_EQ(os::utf8_to_wide("caf\xc3\xa9"), L"caf\u00e9");
    EXPECT_EQ(os::utf16_to_utf8(L"caf\u00e9", 4), "caf\xc3\xa9");
}

TEST(Files, NonUtf8NameIsTheSameFile) {
    TempDir dir;
    std::string name = dir.file("n\xff\xfe.bin");
    ASSERT_TRUE(write_file(name, "12345"));
    std::wstring wide = os::utf8_to_wide(name);
    std::int64_t size = 0;
    ASSERT_TRUE(os::file_size(wide, size));
    EXPECT_EQ(size, 5);
    FILE* again = os::open_for_reading(wide);
    ASSERT_NE(again, nullptr);
    std::fclose(again);
    EXPECT_TRUE(os::same_file(wide, os::utf8_to_wide(dir.path() + "/./n\xff\xfe.bin")));
    EXPECT_FALSE(os::same_file(wide, os::utf8_to_wide(dir.file("missing"))));
    EXPECT_EQ(os::open_for_reading(os::utf8_to_wide(dir.path())), nullptr);  // a directory
    EXPECT_TRUE(os::delete_file(wide));
    EXPECT_FALSE(os::file_size(wide, size));
}

// As on Windows, a file this process holds open cannot be deleted; a link to it can.
TEST(Files, HeldFileIsNotDeleted) {
    TempDir dir;
    const std::string name = dir.file("held.mp4");
    ASSERT_TRUE(write_file(name, "12345"));
    std::filesystem::create_symlink(name, dir.file("link.mp4"));
    const std::wstring wide = os::utf8_to_wide(name);
    os::HeldFile first = os::note_file_open(wide);
    os::HeldFile second = os::note_file_open(os::utf8_to_wide(dir.path() + "/./held.mp4"));
    ASSERT_TRUE(first.held);
    errno = 0;
    EXPECT_FALSE(os::delete_file(wide));
    EXPECT_EQ(errno, EBUSY);
    EXPECT_TRUE(os::delete_file(os::utf8_to_wide(dir.file("link.mp4"))));
    os::note_file_closed(first);
    os::note_file_closed(first);  // a second end of the same note changes nothing
    EXPECT_FALSE(os::delete_file(wide)) << "still held through the second note";
    EXPECT_TRUE(file_exists(name));
    os::note_file_closed(second);
    EXPECT_TRUE(os::delete_file(wide));
    EXPECT_FALSE(file_exists(name));
    EXPECT_FALSE(os::note_file_open(wide).held);
}

TEST(ThreadedOs, CancelEndsABlockedRead) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::atomic<int> outcome{-1};
    os::Thread* thread = os::start_thread([&] {
        char byte;
        std::uint32_t got = 0;
        outcome = os::read_input(os::InputHandle{fds[0]}, &byte, 1, got) ? 1 : 0;
    });
    ASSERT_NE(thread, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    os::cancel_thread_read(thread);
    os::join_thread(thread);
    EXPECT_EQ(outcome.load(), 0);
    close(fds[0]);
    close(fds[1]);
}

TEST(Clocks, MoveForward) {
    std::int64_t a = os::performance_counter();
    std::uint64_t t = os::tick_count_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GT(os::performance_counter(), a);
    EXPECT_GE(os::tick_count_ms(), t + 15);
    EXPECT_GT(os::performance_frequency(), 0);
}

// Part files opened for their bytes through their directory: reads at an offset,
// short only at the end; a write that empties the file first; held while open; only
// regular files, never waited on, and no link followed.
TEST(Files, DiskFileReadsWritesAndIsHeld) {
    TempDir dir;
    const std::wstring source = os::utf8_to_wide(dir.file("source.bin")), target = os::utf8_to_wide(dir.file("t.bin"));
    ASSERT_TRUE(write_file(dir.file("source.bin"), "0123456789"));
    ASSERT_TRUE(write_file(dir.file("t.bin"), "old contents"));
    os::OutputDirectory directory;
    ASSERT_EQ(os::open_output_directory(source, directory), 0);
    os::DiskFile in, out;
    ASSERT_EQ(os::open_output_file(directory, L"source.bin", false, in), 0);
    ASSERT_EQ(os::open_output_file(directory, L"t.bin", true, out), 0);
    std::int64_t size = -1;
    EXPECT_EQ(os::disk_file_size(in, size), 0);
    EXPECT_EQ(size, 10);
    char bytes[8] = {};
    std::uint32_t got = 0;
    EXPECT_EQ(os::read_file_at(in, 6, bytes, sizeof bytes, got), 0);
    EXPECT_EQ(std::string(bytes, got), "6789");
    EXPECT_EQ(os::read_file_at(in, 20, bytes, sizeof bytes, got), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(os::write_to_file(out, "abc", 3), 0);
    EXPECT_EQ(os::write_to_file(out, "de", 2), 0);
    EXPECT_FALSE(os::delete_file(source));
    EXPECT_FALSE(os::delete_output_file(directory, L"t.bin"));
    EXPECT_EQ(os::replace_file(directory, L"t.bin", source), static_cast<std::int32_t>(0x80070020u));
    EXPECT_EQ(os::close_file(in), 0);
    EXPECT_EQ(os::close_file(out), 0);
    EXPECT_EQ(os::close_file(out), 0);  // a second close does nothing
    EXPECT_EQ(read_file(dir.file("t.bin")), "abcde");
    EXPECT_TRUE(os::delete_file(source));

    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // nobody ever opens its other end
    ASSERT_EQ(symlink("t.bin", dir.file("link.bin").c_str()), 0);
    const std::int32_t access_denied = static_cast<std::int32_t>(0x80070005u);
    os::DiskFile refused;
    EXPECT_EQ(os::open_output_file(directory, L"fifo", false, refused), access_denied);
    EXPECT_NE(os::open_output_file(directory, L"fifo", true, refused), 0);
    EXPECT_EQ(os::open_output_file(directory, L".", false, refused), access_denied);
    EXPECT_NE(os::open_output_file(directory, L"link.bin", false, refused), 0);
    EXPECT_NE(os::open_output_file(directory, L"link.bin", true, refused), 0);
    EXPECT_EQ(os::open_output_file(directory, L"missing", false, refused), static_cast<std::int32_t>(0x80070002u));
    EXPECT_EQ(refused.value, -1);
    EXPECT_EQ(read_file(dir.file("t.bin")), "abcde");
    os::close_output_directory(directory);
}

// A private part file without a name yet is opened through this layer's own
// descriptor of it, and its name stays free until the rename.
TEST(Files, UnnamedPartFileOpensThroughItsDirectory) {
    TempDir dir;
    const std::wstring out = os::utf8_to_wide(dir.file("out.mp4"));
    os::OutputDirectory directory;
    ASSERT_EQ(os::open_output_directory(out, directory), 0);
    int fd = -1;
    ASSERT_EQ(os::create_private_file(directory.path + L".part", fd), 0);
    ASSERT_EQ(write(fd, "finished", 8), 8);
    close(fd);
    os::DiskFile part;
    ASSERT_EQ(os::open_output_file(directory, L".part", false, part), 0);
    char bytes[16] = {};
    std::uint32_t got = 0;
    EXPECT_EQ(os::read_file_at(part, 0, bytes, sizeof bytes, got), 0);
    EXPECT_EQ(std::string(bytes, got), "finished");
    EXPECT_EQ(os::replace_file(directory, L".part", out), static_cast<std::int32_t>(0x80070020u));
    EXPECT_EQ(os::close_file(part), 0);
    EXPECT_EQ(os::replace_file(directory, L".part", out), 0);
    EXPECT_EQ(read_file(dir.file("out.mp4")), "finished");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"out.mp4"});
    os::close_output_directory(directory);
}

}  // namespace
