// A file that cannot be read to its end: a read error part-way through (the disk's
// EIO, as the byte stream reports it) fails the command at that read, never passes
// for the end of the file.
#include <gtest/gtest.h>

#include "main/commands.h"
#include "mux/mux.h"
#include "platform/ffmpeg/core/fault_control.h"
#include "platform/os.h"
#include "probe/probe.h"
#include "support/capture.h"
#include "support/document.h"
#include "support/files.h"
#include "support/shared_clips.h"

namespace {

// ReadFile's ERROR_READ_FAULT, what the byte stream gives for EIO.
constexpr HRESULT read_fault = static_cast<HRESULT>(0x8007001Eu);
constexpr int clip_frames = 300;

class ReadErrors : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(clip().empty()); }

    // Some megabytes, so that the demuxer reads it in many blocks.
    static std::string clip() {
        return shared_clip("read_errors.mp4",
                           "-f lavfi -i testsrc2=size=320x240:rate=25:duration=12 -c:v libx264 "
                           "-preset ultrafast -qp 4");
    }

    Captured mux(const std::string& out) {
        ArgList args{L"mux", L"--video", os::utf8_to_wide(clip()), L"--out", os::utf8_to_wide(out)};
        return capture_stdout([&] { return run_command(args); });
    }
    Captured probe() {
        ArgList args{L"probe", os::utf8_to_wide(clip())};
        return capture_stdout([&] { return run_command(args); });
    }

    // The byte stream's reads of a whole clean run of `command`.
    template <class Command>
    long long reads_of(Command command) {
        mfx::clear_faults();
        command();
        return mfx::call_count("IMFByteStream::Read");
    }

    mfx::ScopedFaults faults_;
    TempDir dir_;
};

// The prefix of `message` before the frame number, and the number, for messages
// "<prefix>N failed (0x8007001e)" / "<prefix>N (0x8007001e)".
bool names_a_frame(const std::string& message, const std::string& prefix, const std::string& suffix, long& frame) {
    if (message.rfind(prefix, 0) != 0 || message.size() < prefix.size() + suffix.size()) return false;
    if (message.compare(message.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    const std::string number = message.substr(prefix.size(), message.size() - prefix.size() - suffix.size());
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
    frame = std::stol(number);
    return true;
}

TEST_F(ReadErrors, MuxFailsAtTheReadAndKeepsTheOldOutput) {
    const std::string out = dir_.file("out.mp4");
    const long long reads = reads_of([&] { EXPECT_EQ(mux(dir_.file("clean.mp4")).code, 0); });
    ASSERT_GT(reads, 8);
    for (long long nth : {reads / 3, reads * 2 / 3, reads - 1}) {
        SCOPED_TRACE(nth);
        write_file(out, "what was there");
        mfx::clear_faults();
        mfx::inject_fault("IMFByteStream::Read", read_fault, nth);
        Captured run = mux(out);
        EXPECT_EQ(run.code, 1) << run.output;
        const std::string message = json_member(run.output, "", "error");
        long frame = -1;
        EXPECT_TRUE(names_a_frame(message, "reading video sample ", " failed (0x8007001e)", frame)) << message;
        EXPECT_LT(frame, clip_frames);
        EXPECT_TRUE(read_file(out) == "what was there") << "--out was replaced";
    }
}

TEST_F(ReadErrors, ProbeFailsAtTheFrame) {
    const long long reads = reads_of([&] { EXPECT_EQ(probe().code, 0); });
    ASSERT_GT(reads, 8);
    for (long long nth : {reads / 3, reads * 2 / 3}) {
        SCOPED_TRACE(nth);
        mfx::clear_faults();
        mfx::inject_fault("IMFByteStream::Read", read_fault, nth);
        Captured run = probe();
        EXPECT_EQ(run.code, 1) << run.output;
        const std::string message = json_member(run.output, "", "error");
        long frame = -1;
        EXPECT_TRUE(names_a_frame(message, "decoding failed at frame ", " (0x8007001e)", frame)) << message;
        EXPECT_LT(frame, clip_frames);
    }
}

// A disk that fails from the first read on: the file cannot be opened, and the
// message carries the read's own code.
TEST_F(ReadErrors, UnreadableFromTheStartCannotBeOpened) {
    mfx::inject_fault("IMFByteStream::Read", read_fault, 1, 0);
    Captured probed = probe();
    EXPECT_EQ(probed.output, "{\"ok\": false, \"error\": \"Media Foundation cannot open the file (0x8007001e)\"}\n");
    mfx::clear_faults();
    mfx::inject_fault("IMFByteStream::Read", read_fault, 1, 0);
    Captured muxed = mux(dir_.file("out.mp4"));
    EXPECT_EQ(muxed.output, "{\"ok\": false, \"error\": \"cannot open the video-only file (0x8007001e)\"}\n");
}

}  // namespace
