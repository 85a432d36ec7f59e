// Opening input files in process: the work-alike's MFCreateFile takes only regular
// files and never waits, probe's second pass reads the file it opened and not what
// the path names later, and each step of mux's open reports its status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <numeric>

#include "base/media_file.h"
#include "main/commands.h"
#include "mux/mux.h"
#include "platform/ffmpeg/core/fault_control.h"
#include "platform/os.h"
#include "probe/probe_internal.h"
#include "support/capture.h"
#include "support/document.h"
#include "support/ffmpeg_tools.h"
#include "support/files.h"
#include "support/shared_clips.h"

namespace {

HRESULT create_file(const std::string& path, ComRef<IMFByteStream>& stream,
                    MF_FILE_ACCESSMODE access = MF_ACCESSMODE_READ,
                    MF_FILE_OPENMODE open_mode = MF_OPENMODE_FAIL_IF_NOT_EXIST) {
    return MFCreateFile(access, open_mode, MF_FILEFLAGS_NONE, os::utf8_to_wide(path).c_str(), stream.put());
}

TEST(MFCreateFile, OpensOnlyRegularFilesAndNeverWaits) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir.file("plain"), "0123456789"));
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);  // nobody ever writes to it
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
    struct Case {
        std::string path;
        HRESULT status;
    };
    const Case cases[] = {
        {dir.file("fifo"), MF_E_UNSUPPORTED_BYTESTREAM_TYPE},
        {"/dev/zero", MF_E_UNSUPPORTED_BYTESTREAM_TYPE},
        {"/dev/null", MF_E_UNSUPPORTED_BYTESTREAM_TYPE},
        {dir.file("folder"), MF_E_UNSUPPORTED_BYTESTREAM_TYPE},
        {dir.file("missing"), HRESULT_FILE_NOT_FOUND},
        {dir.file("plain/inside"), HRESULT_PATH_NOT_FOUND},
        {dir.file("plain"), S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ComRef<IMFByteStream> stream;
        EXPECT_EQ(create_file(c.path, stream), c.status);
        EXPECT_EQ(static_cast<bool>(stream), c.status == S_OK);
    }
    // Nothing but reading an existing file is offered.
    ComRef<IMFByteStream> stream;
    EXPECT_EQ(create_file(dir.file("plain"), stream, MF_ACCESSMODE_READWRITE), E_NOTIMPL);
    EXPECT_EQ(create_file(dir.file("plain"), stream, MF_ACCESSMODE_READ, MF_OPENMODE_RESET_IF_EXIST), E_NOTIMPL);
    EXPECT_EQ(read_file(dir.file("plain")), "0123456789");
}

TEST(MFCreateFile, ReadsFromWhereverThePositionIs) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir.file("plain"), "0123456789"));
    ComRef<IMFByteStream> stream;
    ASSERT_EQ(create_file(dir.file("plain"), stream), S_OK);
    QWORD length = 0, position = 0;
    ASSERT_EQ(stream->GetLength(&length), S_OK);
    EXPECT_EQ(length, 10u);
    BYTE bytes[16] = {};
    ULONG got = 0;
    ASSERT_EQ(stream->SetCurrentPosition(6), S_OK);
    ASSERT_EQ(stream->Read(bytes, sizeof bytes, &got), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), got), "6789");
    ASSERT_EQ(stream->GetCurrentPosition(&position), S_OK);
    EXPECT_EQ(position, 10u);
    ASSERT_EQ(stream->Read(bytes, sizeof bytes, &got), S_OK);  // at the end: nothing, and no failure
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(stream->SetCurrentPosition(1000), S_OK);
    ASSERT_EQ(stream->Read(bytes, sizeof bytes, &got), S_OK);
    EXPECT_EQ(got, 0u);
}

// ---- probe's second pass ----

// Sample frames ffmpeg decodes from the first audio stream.
long long decoded_audio_frames(const std::string& path) {
    long long frames = 0;
    for (const std::string& n : ffprobe_values(path, "-select_streams a:0 -show_entries frame=nb_samples"))
        frames += std::atoll(n.c_str());
    return frames;
}

TEST(ProbeRewind, TheAudioPassReadsTheFileTheVideoPassRead) {
    // Two files with the same streams and different audio lengths.
    auto clip = [](const char* seconds) {
        return "-f lavfi -i testsrc=size=96x64:rate=25:duration=1 -f lavfi -i sine=sample_rate=48000:duration=" +
               std::string(seconds) + " -c:v libx264 -c:a aac -ac 2";
    };
    const std::string first = shared_clip("rewind_first.mp4", clip("1"));
    const std::string second = shared_clip("rewind_second.mp4", clip("2"));
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    ASSERT_NE(decoded_audio_frames(first), decoded_audio_frames(second));
    TempDir dir;
    const std::string path = dir.file("media.mp4"), replacement = dir.file("replacement.mp4");
    ASSERT_TRUE(write_file(path, read_file(first)));
    ASSERT_TRUE(write_file(replacement, read_file(second)));

    ComRef<IMFAttributes> attributes;
    ASSERT_EQ(MFCreateAttributes(attributes.put(), 1), S_OK);
    attributes->SetUINT32(MF_SOURCE_READER_ENABLE_ADVANCED_VIDEO_PROCESSING, 1);
    ComRef<IMFSourceReader> reader;
    ASSERT_EQ(open_media_file(os::utf8_to_wide(path), attributes.get(), reader), S_OK);
    RunningFigures figures;  // none asked for
    VideoPassResult video;
    ASSERT_EQ(run_video_pass(reader.get(), VideoInfo{true, "h264", 96, 64, 25, 1}, figures, video), "");
    EXPECT_EQ(video.frames, 25);
    // Another file put in place of the path between the passes.
    ASSERT_EQ(std::rename(replacement.c_str(), path.c_str()), 0);
    AudioPassResult audio;
    ASSERT_EQ(run_audio_pass(reader.get(), AudioInfo{true, "aac", 48000, 2}, figures, audio), "");
    EXPECT_EQ(audio.decoded_frames, decoded_audio_frames(first));
}

// ---- mux's open ----

TEST(MuxOpen, EachStepOfTheOpenIsReported) {
    const std::string video =
        shared_clip("mux_open.mp4", "-f lavfi -i testsrc2=size=96x64:rate=10:duration=0.5 -c:v libx264");
    ASSERT_FALSE(video.empty());
    mfx::ScopedFaults faults;
    TempDir dir;
    const std::string out = dir.file("out.mp4");
    for (const char* step : {"MFCreateFile", "MFCreateSourceResolver", "IMFSourceResolver::CreateObjectFromByteStream",
                             "MFCreateSourceReaderFromMediaSource"}) {
        SCOPED_TRACE(step);
        mfx::clear_faults();
        mfx::inject_fault(step, static_cast<HRESULT>(0x80004005u));
        ArgList args{L"mux", L"--video", os::utf8_to_wide(video), L"--out", os::utf8_to_wide(out)};
        Captured run = capture_stdout([&] { return run_command(args); });
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.output, failure_line("cannot open the video-only file (0x80004005)"));
        EXPECT_FALSE(file_exists(out));
    }
}

}  // namespace
