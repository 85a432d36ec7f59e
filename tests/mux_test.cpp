// `mux` in process, with faults injected into the work-alike where no real input
// can make the call fail.
#include <gtest/gtest.h>

#include "main/commands.h"
#include "mux/mux.h"
#include "platform/ffmpeg/core/fault_control.h"
#include "platform/os.h"
#include "support/capture.h"
#include "support/document.h"
#include "support/ffmpeg_tools.h"
#include "support/files.h"
#include "support/host.h"
#include "support/shared_clips.h"
#include "support/stop_request.h"

namespace {

class MuxFaults : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(video().empty());
        ASSERT_FALSE(audio().empty());
    }
    // 10 frames at 10 fps, and a second of stereo at 48 kHz.
    static std::string video() {
        return shared_clip("mux_faults.mp4",
                           "-f lavfi -i testsrc2=size=96x64:rate=10:duration=1 -c:v libx264 -preset ultrafast");
    }
    static std::string audio() {
        return shared_wav("mux_faults.wav", 48000, 2, 48000,
                          [](std::int64_t f, int) { return static_cast<std::int16_t>((f % 64) * 100); });
    }

    Captured run(const std::string& out, bool with_audio = true) {
        ArgList args{L"mux", L"--video", os::utf8_to_wide(video()), L"--out", os::utf8_to_wide(out)};
        if (with_audio) {
            args.push_back(L"--audio");
            args.push_back(os::utf8_to_wide(audio()));
        }
        return capture_stdout([&] { return run_command(args); });
    }

    mfx::ScopedFaults faults_;
    TempDir out_dir_;
};

constexpr HRESULT injected = static_cast<HRESULT>(0x80004005u);

TEST_F(MuxFaults, EachFailureDeletesTheOutput) {
    struct Case {
        const char* operation;
        long long nth;
        std::string message;
    };
    // The video has 10 samples; the audio feed writes before each of them.
    const Case cases[] = {
        {"IMFSourceReader::ReadSample", 1, "reading video sample 0 failed (0x80004005)"},
        {"IMFSourceReader::ReadSample", 4, "reading video sample 3 failed (0x80004005)"},
        {"IMFSinkWriter::WriteSample", 1, "AAC encoding failed (0x80004005)"},
        {"IMFSinkWriter::Finalize", 1, "finalising the MP4 failed (0x80004005)"},
        {"IMFSinkWriter::BeginWriting", 1, "BeginWriting failed (0x80004005)"},
        {"IMFSinkWriter::AddStream", 1, "H.264 passthrough refused (0x80004005)"},
        {"IMFSinkWriter::SetInputMediaType", 1, "H.264 passthrough refused (0x80004005)"},
        {"IMFSinkWriter::AddStream", 2, "AAC stream refused (0x80004005)"},
        {"IMFSinkWriter::SetInputMediaType", 2, "AAC stream refused (0x80004005)"},
        {"MFCreateMemoryBuffer", 1, "AAC encoding failed (0x80004005)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " #" + std::to_string(c.nth));
        mfx::clear_faults();
        mfx::inject_fault(c.operation, injected, c.nth);
        std::string out = out_dir_.file("out.mp4");
        Captured result = run(out);
        EXPECT_EQ(result.code, 1);
        EXPECT_EQ(result.output, failure_line(c.message));
        EXPECT_FALSE(file_exists(out));
    }
}

// A failed Finalize leaves the file open: the clean-up shuts the media sink down
// before it deletes, so that the delete can succeed on Windows.
TEST_F(MuxFaults, FailedFinalizeShutsTheMediaSinkDown) {
    mfx::inject_fault("IMFSinkWriter::Finalize", injected);
    std::string out = out_dir_.file("out.mp4");
    EXPECT_EQ(run(out).code, 1);
    EXPECT_EQ(mfx::call_count("IMFMediaSink::Shutdown"), 1);
    EXPECT_FALSE(file_exists(out));
}

TEST_F(MuxFaults, VideoWriteFailureNamesTheSample) {
    // Without audio every WriteSample is a video sample.
    mfx::inject_fault("IMFSinkWriter::WriteSample", injected, 6);
    std::string out = out_dir_.file("out.mp4");
    Captured result = run(out, false);
    EXPECT_EQ(result.output, failure_line("writing video sample 5 failed (0x80004005)"));
    EXPECT_FALSE(file_exists(out));
}

TEST_F(MuxFaults, FinalAudioFeedFailure) {
    // At 1 fps the video ends a whole frame after the last lead target, so the feed
    // after the loop writes the last half second: make its last chunk fail.
    std::string slow = out_dir_.file("slow.mp4");
    ASSERT_TRUE(run_ffmpeg("-f lavfi -i testsrc2=size=96x64:rate=1:duration=3 -c:v libx264 -preset ultrafast " +
                           shell_quote(slow)));
    ArgList args{L"mux",
                 L"--video",
                 os::utf8_to_wide(slow),
                 L"--audio",
                 os::utf8_to_wide(audio()),
                 L"--out",
                 os::utf8_to_wide(out_dir_.file("fine.mp4"))};
    ASSERT_EQ(capture_stdout([&] { return run_command(args); }).code, 0);
    long long buffers = mfx::call_count("MFCreateMemoryBuffer");
    mfx::clear_faults();
    mfx::inject_fault("MFCreateMemoryBuffer", injected, buffers);
    std::string out = out_dir_.file("out.mp4");
    args.back() = os::utf8_to_wide(out);
    Captured result = capture_stdout([&] { return run_command(args); });
    EXPECT_EQ(result.output, failure_line("AAC encoding failed (0x80004005)"));
    EXPECT_FALSE(file_exists(out));
}

TEST_F(MuxFaults, ErrorFlagEndsTheCopyAsAFailedRead) {
    // The flag comes with S_OK and no sample, on this read and every later one; 50
    // reads on a guard fault fails them outright, so a loop that ignored the flag
    // would end with that status instead of spinning.
    for (long long call : {1LL, 6LL}) {
        SCOPED_TRACE(call);
        mfx::clear_faults();
        mfx::inject_fault("IMFSourceReader::ReadSample:MF_SOURCE_READERF_ERROR", injected, call, 0);
        mfx::inject_fault("IMFSourceReader::ReadSample", static_cast<HRESULT>(0x8000FFFFu), call + 50, 0);
        std::string out = out_dir_.file("out.mp4");
        Captured result = run(out);
        EXPECT_EQ(result.code, 1);
        EXPECT_EQ(result.output,
                  failure_line("reading video sample " + std::to_string(call - 1) + " failed (0x80004005)"));
        EXPECT_FALSE(file_exists(out));
    }
}

TEST_F(MuxFaults, WriterCreationFailureLeavesTheFileAlone) {
    std::string out = out_dir_.file("kept.mp4");
    ASSERT_TRUE(write_file(out, "keep"));
    mfx::inject_fault("MFCreateSinkWriterFromURL", injected);
    Captured result = run(out);
    EXPECT_EQ(result.output, failure_line("cannot create the MP4 file (0x80004005)"));
    EXPECT_EQ(file_bytes(out), 4);
}

// A stop request ends the run at its next sample; what --out held stays.
// A real signal wakes the stop watcher thread: run under ThreadSanitizer too.
using ThreadedMuxStop = MuxFaults;

TEST_F(ThreadedMuxStop, StopRequestKeepsTheEarlierFile) {
    std::string out = out_dir_.file("kept.mp4");
    FILE* existing = std::fopen(out.c_str(), "wb");
    std::fputs("keep", existing);
    std::fclose(existing);
    StopRequest stop;
    Captured result = run(out);
    EXPECT_EQ(result.output, failure_line("stopped by signal 15"));
    EXPECT_EQ(file_bytes(out), 4);
    EXPECT_EQ(out_dir_.names(), std::vector<std::string>{"kept.mp4"});
}

// The video track's language goes to both tracks on a copy of the reader's type;
// a language the reader cannot tell is no failure, a copy that cannot be made is the
// video stream's.
TEST_F(MuxFaults, LanguageOfTheSource) {
    const std::string swedish = shared_clip("mux_faults_swe.mp4",
                                            "-f lavfi -i testsrc2=size=96x64:rate=10:duration=1 -c:v libx264 "
                                            "-preset ultrafast -metadata:s:v:0 language=swe");
    ASSERT_FALSE(swedish.empty());
    struct Case {
        const char* operation;
        const char* languages;  // of the video and the audio track; "" for a failed run
        std::string message;
    };
    const Case cases[] = {
        {"", "swe,swe", ""},
        {"IMFSourceReader::GetPresentationAttribute", "und,und", ""},
        {"MFCreateMediaType", "", "H.264 passthrough refused (0x80004005)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        mfx::clear_faults();
        if (*c.operation) mfx::inject_fault(c.operation, injected, 1);
        const std::string out = out_dir_.file(std::string("language_") + std::to_string(&c - cases) + ".mp4");
        Captured result = capture_stdout([&] {
            return run_command({L"mux", L"--video", os::utf8_to_wide(swedish), L"--audio", os::utf8_to_wide(audio()),
                                L"--out", os::utf8_to_wide(out)});
        });
        if (!*c.languages) {
            EXPECT_EQ(result.output, failure_line(c.message));
            EXPECT_FALSE(file_exists(out));
            continue;
        }
        EXPECT_EQ(result.code, 0) << result.output;
        const std::vector<std::string> languages = ffprobe_values(out, "-show_entries stream_tags=language");
        EXPECT_EQ(languages.size() == 2 ? languages[0] + "," + languages[1] : "", c.languages);
    }
}

// The copied samples reach the muxer as the demuxer read them: every packet written
// refers to the demuxed packet's buffer, none is a copy, and the bytes in the file are
// the source's.
TEST_F(MuxFaults, SamplesGoToTheMuxerByReference) {
    const std::string mkv = shared_clip("mux_faults.mkv",
                                        "-f lavfi -i testsrc2=size=96x64:rate=10:duration=1 -c:v libx264 "
                                        "-preset ultrafast -bf 2");
    ASSERT_FALSE(mkv.empty());
    auto packet_hashes = [](const std::string& path) {
        return ffprobe_values(path, "-select_streams v:0 -show_data_hash MD5 -show_entries packet=data_hash");
    };
    for (const std::string& source : {video(), mkv}) {
        SCOPED_TRACE(source);
        mfx::clear_faults();
        const std::string out = out_dir_.file("from_" + source.substr(source.rfind('.') + 1) + ".mp4");
        Captured result = capture_stdout([&] {
            return run_command({L"mux", L"--video", os::utf8_to_wide(source), L"--audio", os::utf8_to_wide(audio()),
                                L"--out", os::utf8_to_wide(out)});
        });
        ASSERT_EQ(result.code, 0) << result.output;
        EXPECT_EQ(result.output.rfind("{\"ok\": true, \"error\": \"\", \"frames\": 10, ", 0), 0u) << result.output;
        const mfx::PacketByteCounts counts = mfx::packet_byte_counts();
        EXPECT_EQ(counts.referenced, 10);
        EXPECT_EQ(counts.copied, 0);
        const std::vector<std::string> hashes = packet_hashes(out);
        EXPECT_EQ(hashes.size(), 10u);
        EXPECT_EQ(hashes, packet_hashes(source));
    }
}

TEST_F(MuxFaults, SucceedsWithoutFaults) {
    std::string out = out_dir_.file("fine.mp4");
    Captured result = run(out);
    EXPECT_EQ(result.code, 0) << result.output;
    EXPECT_EQ(result.output.rfind("{\"ok\": true, \"error\": \"\", \"frames\": 10, ", 0), 0u) << result.output;
    EXPECT_TRUE(file_exists(out));
}

}  // namespace
