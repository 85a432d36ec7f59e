// `probe` in process: the luma statistic and the onset detector on their own, and
// the command with faults injected into the work-alike's source reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "main/commands.h"
#include "platform/ffmpeg/core/fault_control.h"
#include "platform/os.h"
#include "probe/probe.h"
#include "probe/probe_internal.h"
#include "support/capture.h"
#include "support/document.h"
#include "support/host.h"
#include "support/shared_clips.h"
#include "support/stop_request.h"

namespace {

ArgList probe_args(const std::string& path, bool luma, bool onsets) {
    ArgList args{L"probe", os::utf8_to_wide(path)};
    if (luma) args.push_back(L"--luma");
    if (onsets) args.push_back(L"--audio-onsets");
    return args;
}

// ---- the options ----

TEST(ProbeOptions, FileIsTheFirstWordAndFlagsCountAnywhere) {
    struct Case {
        ArgList args;
        bool parsed;
        std::wstring path;
        bool luma, onsets;
    };
    const Case cases[] = {
        {{L"probe"}, false, L"", false, false},
        {{L"probe", L"a.mp4"}, true, L"a.mp4", false, false},
        {{L"probe", L"a.mp4", L"--audio-onsets", L"--luma"}, true, L"a.mp4", true, true},
        {{L"probe", L"--luma"}, true, L"--luma", true, false},
        {{L"probe", L"a.mp4", L"--LUMA", L"--luma=1"}, true, L"a.mp4", false, false},
    };
    for (const Case& c : cases) {
        ProbeOptions options;
        EXPECT_EQ(parse_probe_options(c.args, options), c.parsed) << c.args.size();
        if (!c.parsed) continue;
        EXPECT_EQ(options.path, c.path);
        EXPECT_EQ(options.luma, c.luma);
        EXPECT_EQ(options.audio_onsets, c.onsets);
    }
}

// ---- frame_mean_luma ----

struct LumaCase {
    std::string name;
    UINT32 width, height, pitch;
    std::size_t buffer_bytes;  // bytes the buffer holds
    BYTE fill;                 // every byte, unless `grid` marks the sampled ones
    bool mark_grid;            // sampled bytes 200, all others 7, so a wrong sample shows
    double expected;
};

std::vector<BYTE> luma_buffer(const LumaCase& c) {
    std::vector<BYTE> bytes(c.buffer_bytes, c.mark_grid ? 7 : c.fill);
    if (c.mark_grid) {
        for (std::size_t y = 0; y < c.height; y += 2)
            for (std::size_t x = 0; x < c.width; x += 2)
                if (y * c.pitch + x < bytes.size()) bytes[y * c.pitch + x] = 200;
    }
    return bytes;
}

class FrameMeanLuma : public ::testing::TestWithParam<LumaCase> {};

TEST_P(FrameMeanLuma, MeanOfTheEvenGrid) {
    const LumaCase& c = GetParam();
    std::vector<BYTE> bytes = luma_buffer(c);
    EXPECT_DOUBLE_EQ(frame_mean_luma(bytes.data(), static_cast<DWORD>(bytes.size()), c.width, c.height, c.pitch),
                     c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, FrameMeanLuma,
                         ::testing::Values(
                             // 5x5 reads columns and rows 0, 2, 4: nine points, all marked.
                             LumaCase{"five_by_five_nine_points", 5, 5, 5, 25, 0, true, 200.0},
                             LumaCase{"four_by_four_four_points", 4, 4, 4, 16, 0, true, 200.0},
                             LumaCase{"uniform_16", 160, 120, 160, 160 * 180, 16, false, 16.0},
                             LumaCase{"uniform_235", 161, 121, 162, 162 * 182, 235, false, 235.0},
                             // Rows 2048 bytes apart: with the marks at that pitch the mean is exact.
                             LumaCase{"stride_2048_on_1920", 1920, 8, 2048, 2048 * 12, 0, true, 200.0},
                             // Buffer holding the upper half of the rows of a uniform 200 frame: rows 0,
                             // 2, 4, 6 of 16, so half the grid reads 200 and the divisor stays 8 x 8.
                             LumaCase{"upper_half_only", 16, 16, 16, 16 * 8, 200, false, 100.0},
                             // The last sampled row needs the full width inside the buffer.
                             LumaCase{"last_row_one_byte_short", 4, 4, 4, 4 * 2 + 3, 200, false, 100.0},
                             LumaCase{"empty_buffer", 8, 8, 8, 0, 0, false, 0.0},
                             // No area: no mean, and no division by zero in the document.
                             LumaCase{"no_width", 0, 8, 8, 64, 50, false, 0.0},
                             LumaCase{"no_height", 8, 0, 8, 64, 50, false, 0.0}),
                         [](const ::testing::TestParamInfo<LumaCase>& info) { return info.param.name; });

TEST(FrameMeanLuma, PitchOfTheWidthReadsPackedRows) {
    // What the video pass uses when the stride is negative or absent: rows the width apart.
    LumaCase c{"", 1920, 6, 1920, 1920 * 9, 0, true, 0};
    std::vector<BYTE> bytes = luma_buffer(c);
    EXPECT_DOUBLE_EQ(frame_mean_luma(bytes.data(), static_cast<DWORD>(bytes.size()), 1920, 6, 1920), 200.0);
    // Read at the wrong pitch the marks are missed.
    EXPECT_LT(frame_mean_luma(bytes.data(), static_cast<DWORD>(bytes.size()), 1920, 6, 2048), 200.0);
}

TEST(FrameMeanLuma, NullBufferReadsNothing) {
    EXPECT_DOUBLE_EQ(frame_mean_luma(nullptr, 0, 160, 120, 160), 0.0);
}

// ---- the onset detector ----

TEST(OnsetDetector, FramePeakIsTheLargestMagnitudeOfAnyChannel) {
    const BYTE frame[] = {0x00, 0x80, 0xB8, 0x0B, 0x48, 0xF4};  // -32768, 3000, -3000
    EXPECT_EQ(frame_peak(frame, 3), 32768);
    EXPECT_EQ(frame_peak(frame + 2, 2), 3000);
    EXPECT_EQ(frame_peak(frame + 4, 1), 3000);
    EXPECT_EQ(frame_peak(frame, 0), 0);
}

// The onsets as the document lists them, in the format of their row.
std::string onset_entries(const std::vector<double>& onsets) {
    for (const ProbeFigure& figure : probe_figures())
        if (std::string(figure.member) == "audio_onsets") return format_entries(onsets, figure.format);
    return "no row lists audio_onsets";
}

TEST(OnsetDetector, OnsetTimeIsIndexOverRatePlusBufferTime) {
    OnsetDetector detector;
    std::vector<double> onsets;
    feed_onset_detector(detector, 3000, 480, 2.0, 48000, onsets);
    EXPECT_EQ(onset_entries(onsets), "2.010000");
    EXPECT_TRUE(detector.active);
}

TEST(OnsetDetector, RearmsAfterMoreThanRateOver20QuietFrames) {
    OnsetDetector detector;
    std::vector<double> onsets;
    feed_onset_detector(detector, 5000, 0, 0.0, 48000, onsets);
    for (int i = 0; i < 2400; ++i) feed_onset_detector(detector, 2999, 1 + i, 0.0, 48000, onsets);
    EXPECT_TRUE(detector.active);
    feed_onset_detector(detector, 2999, 2401, 0.0, 48000, onsets);
    EXPECT_FALSE(detector.active);
    feed_onset_detector(detector, 3000, 2402, 0.0, 48000, onsets);
    EXPECT_EQ(onset_entries(onsets), "0.000000, 0.050042");
    EXPECT_EQ(detector.emitted, 2);
}

TEST(OnsetDetector, NoSampleRateStillGivesFiniteTimes) {
    OnsetDetector detector;
    std::vector<double> onsets;
    feed_onset_detector(detector, 3000, 100, 1.5, 0, onsets);
    feed_onset_detector(detector, 0, 101, 1.5, 0, onsets);  // re-arms at once: 0 / 20 is 0
    feed_onset_detector(detector, 3000, 102, 1.5, 0, onsets);
    EXPECT_EQ(onset_entries(onsets), "1.500000, 1.500000");
}

TEST(OnsetDetector, StopsListingAt200ButKeepsTracking) {
    OnsetDetector detector;
    std::vector<double> onsets;
    for (int i = 0; i < 300; ++i) {
        feed_onset_detector(detector, 3000, 0, i, 20, onsets);
        feed_onset_detector(detector, 0, 1, i, 20, onsets);
        feed_onset_detector(detector, 0, 2, i, 20, onsets);
    }
    EXPECT_EQ(detector.emitted, 200);
    EXPECT_EQ(onsets.size(), 200u);
    const std::string entries = onset_entries(onsets);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), ','), 199);
    EXPECT_FALSE(detector.active);
}

TEST(CodecName, NamesTheFiveFormatsAndCallsTheRestOther) {
    EXPECT_EQ(codec_name(MFVideoFormat_H264), "h264");
    EXPECT_EQ(codec_name(MFVideoFormat_HEVC), "hevc");
    EXPECT_EQ(codec_name(MFAudioFormat_AAC), "aac");
    EXPECT_EQ(codec_name(MFAudioFormat_PCM), "pcm");
    EXPECT_EQ(codec_name(MFAudioFormat_MP3), "mp3");
    EXPECT_EQ(codec_name(MFVideoFormat_NV12), "other");
    EXPECT_EQ(codec_name(MFAudioFormat_Float), "other");
    EXPECT_EQ(codec_name(GUID_NULL), "other");
}

// ---- the command with injected faults ----

class ProbeFaults : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(path_.empty()); }

    Captured probe(bool luma = false, bool onsets = false) {
        return capture_stdout([&] { return run_command(probe_args(path_, luma, onsets)); });
    }

    // 25 frames; the video pass makes one more read for the end of the stream.
    static constexpr int frames = 25;
    const std::string path_ =
        shared_clip("probe_faults.mp4",
                    "-f lavfi -i testsrc=size=96x64:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 "
                    "-pix_fmt yuv420p -c:v libx264 -c:a aac -ac 2");
    mfx::ScopedFaults faults_;
};

constexpr HRESULT failed_status = static_cast<HRESULT>(0x80004005u);

TEST_F(ProbeFaults, CleanRunReadsEveryFrameAndTheWholeAudio) {
    Captured run = probe(true, true);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(json_member(run.output, "video", "frames"), std::to_string(frames));
    EXPECT_EQ(mfx::call_count("IMFSourceReader::SetCurrentPosition"), 1);
    // Both passes: the video reads, then the audio reads, each to the end.
    EXPECT_GT(mfx::call_count("IMFSourceReader::ReadSample"), frames + 1);
}

// A stop request ends either pass before its next read, with one line.
// A real signal wakes the stop watcher thread: run under ThreadSanitizer too.
using ThreadedProbeStop = ProbeFaults;

TEST_F(ThreadedProbeStop, StopRequestEndsEitherPass) {
    const std::string audio_only =
        shared_clip("stop_tone.m4a", "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -c:a aac");
    ASSERT_FALSE(audio_only.empty());
    StopRequest stop;
    for (const std::string& path : {path_, audio_only}) {
        SCOPED_TRACE(path);
        mfx::clear_faults();
        Captured run = capture_stdout([&] { return run_command(probe_args(path, true, true)); });
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.output, failure_line("stopped by signal 15"));
        EXPECT_EQ(mfx::call_count("IMFSourceReader::ReadSample"), 0);
    }
}

TEST_F(ProbeFaults, OpenFailureIsReportedWithItsStatus) {
    // Opening the file, finding its media source and creating the reader on it are the
    // steps of the open; every attempt fails, the one with advanced video processing
    // and the fallback.
    for (const char* step : {"MFCreateFile", "MFCreateSourceResolver", "IMFSourceResolver::CreateObjectFromByteStream",
                             "MFCreateSourceReaderFromMediaSource"}) {
        SCOPED_TRACE(step);
        mfx::clear_faults();
        mfx::inject_fault(step, static_cast<HRESULT>(0xC00D36C4u), 1, 0);
        Captured run = probe();
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.output, failure_line("Media Foundation cannot open the file (0xc00d36c4)"));
        EXPECT_EQ(mfx::call_count(step), 2);
    }
}

TEST_F(ProbeFaults, VideoReadFailureNamesTheFrame) {
    for (long long call : {1LL, 5LL, static_cast<long long>(frames + 1)}) {
        SCOPED_TRACE(call);
        mfx::clear_faults();
        mfx::inject_fault("IMFSourceReader::ReadSample", failed_status, call);
        Captured run = probe(true, true);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.output, failure_line("decoding failed at frame " + std::to_string(call - 1) + " (0x80004005)"));
    }
}

TEST_F(ProbeFaults, RefusedOutputTypesNameTheDecoders) {
    mfx::inject_fault("IMFSourceReader::SetCurrentMediaType", static_cast<HRESULT>(0xC00D5212u), 1);
    Captured video = probe();
    EXPECT_EQ(video.output, failure_line("no H.264 decoder for this file (0xc00d5212)"));
    mfx::clear_faults();
    mfx::inject_fault("IMFSourceReader::SetCurrentMediaType", static_cast<HRESULT>(0xC00D5212u), 2);
    Captured audio = probe();
    EXPECT_EQ(audio.code, 1);
    EXPECT_EQ(audio.output, failure_line("no AAC decoder for this file (0xc00d5212)"));
}

TEST_F(ProbeFaults, AudioReadFailureEndsThePassQuietly) {
    Captured whole = probe();
    ASSERT_EQ(whole.code, 0);
    // The first audio read fails: nothing decoded.
    mfx::clear_faults();
    mfx::inject_fault("IMFSourceReader::ReadSample", failed_status, frames + 2);
    Captured none = probe(false, true);
    EXPECT_EQ(none.code, 0) << none.output;
    EXPECT_EQ(json_member(none.output, "audio", "decoded_seconds"), "0.000000");
    EXPECT_EQ(json_member(none.output, "audio", "first_time"), "-1.000000");
    EXPECT_EQ(json_member(none.output, "", "audio_onsets"), "[]");
    // Part-way: less than the whole, still a success.
    mfx::clear_faults();
    mfx::inject_fault("IMFSourceReader::ReadSample", failed_status, frames + 2 + 10);
    Captured part = probe();
    EXPECT_EQ(part.code, 0);
    double partial = std::stod(json_member(part.output, "audio", "decoded_seconds"));
    EXPECT_GT(partial, 0.0);
    EXPECT_LT(partial, std::stod(json_member(whole.output, "audio", "decoded_seconds")));
    EXPECT_EQ(json_member(part.output, "audio", "first_time"), json_member(whole.output, "audio", "first_time"));
}

TEST_F(ProbeFaults, FrameWithoutABufferIsCountedButNotListed) {
    mfx::inject_fault("IMFSample::ConvertToContiguousBuffer", failed_status, 1);
    Captured run = probe(true);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(json_member(run.output, "video", "frames"), std::to_string(frames));
    std::string luma = json_member(run.output, "", "luma");
    EXPECT_EQ(luma.rfind("[[0.0400, ", 0), 0u) << luma;            // begins with the second frame, no separator
    EXPECT_EQ(std::count(luma.begin(), luma.end(), '['), frames);  // the outer one and 24 entries
}

TEST_F(ProbeFaults, BufferThatCannotBeLockedReadsAsEmpty) {
    mfx::inject_fault("IMFMediaBuffer::Lock", failed_status, 1);
    Captured run = probe(true);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(json_member(run.output, "", "luma").rfind("[[0.0000, 0.0], [0.0400, ", 0), 0u) << run.output;
}

TEST_F(ProbeFaults, MissingDescriptionsAreNoFailure) {
    mfx::inject_fault("IMFSourceReader::GetPresentationAttribute", failed_status, 1);
    mfx::inject_fault("IMFSourceReader::GetNativeMediaType", failed_status, 1);  // the video stream's
    Captured run = probe(true, true);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(json_member(run.output, "", "duration"), "0.000000");
    EXPECT_EQ(json_member(run.output, "", "video"), "{}");
    EXPECT_EQ(json_member(run.output, "", "luma"), "[]");
    EXPECT_EQ(json_member(run.output, "audio", "codec"), "aac");
}

// A read that raises MF_SOURCE_READERF_ERROR (with S_OK) is the last one. Every read
// after it raises the flag again; further on, a guard fault makes reads fail with
// another status, so a pass that ignored the flag would end with that status (or
// with more reads) instead of spinning for ever.
constexpr HRESULT guard_status = static_cast<HRESULT>(0x8000FFFFu);
constexpr long long guard_distance = 50;

void arm_error_flag_from(long long call) {
    mfx::inject_fault("IMFSourceReader::ReadSample:MF_SOURCE_READERF_ERROR", failed_status, call, 0);
    mfx::inject_fault("IMFSourceReader::ReadSample", guard_status, call + guard_distance, 0);
}

TEST_F(ProbeFaults, ErrorFlagInTheVideoPassNamesTheFrame) {
    for (long long call : {1LL, 4LL}) {
        SCOPED_TRACE(call);
        mfx::clear_faults();
        arm_error_flag_from(call);
        Captured run = probe(true);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.output, failure_line("decoding failed at frame " + std::to_string(call - 1) + " (0x80004005)"));
        EXPECT_EQ(mfx::call_count("IMFSourceReader::ReadSample"), call);
    }
}

TEST_F(ProbeFaults, ErrorFlagInTheAudioPassEndsItQuietly) {
    Captured whole = probe();
    ASSERT_EQ(whole.code, 0);
    mfx::clear_faults();
    const long long call = frames + 2 + 10;  // the eleventh audio read
    arm_error_flag_from(call);
    Captured part = probe(false, true);
    EXPECT_EQ(part.code, 0) << part.output;
    EXPECT_EQ(mfx::call_count("IMFSourceReader::ReadSample"), call);
    double partial = std::stod(json_member(part.output, "audio", "decoded_seconds"));
    EXPECT_GT(partial, 0.0);
    EXPECT_LT(partial, std::stod(json_member(whole.output, "audio", "decoded_seconds")));
}

// The reader is asked for advanced video processing, which alone turns a decoder's
// 4:4:4 pictures into NV12; where that attribute is refused, the plain one is used.
TEST_F(ProbeFaults, RefusedAdvancedVideoProcessingFallsBackToThePlainAttribute) {
    const std::string full_chroma = shared_clip(
        "probe_faults_444.mp4", "-f lavfi -i testsrc=size=96x64:rate=10 -t 1 -pix_fmt yuv444p -c:v libx264");
    ASSERT_FALSE(full_chroma.empty());
    auto probe_file = [](const std::string& path) {
        return capture_stdout([&] { return run_command(probe_args(path, false, false)); });
    };
    Captured advanced = probe_file(full_chroma);
    EXPECT_EQ(advanced.code, 0) << advanced.output;
    EXPECT_EQ(json_member(advanced.output, "video", "frames"), "10");
    EXPECT_EQ(mfx::call_count("MFCreateSourceReaderFromMediaSource"), 1);

    mfx::clear_faults();
    mfx::inject_fault("MF_SOURCE_READER_ENABLE_ADVANCED_VIDEO_PROCESSING", E_INVALIDARG, 1, 0);
    Captured plain = probe_file(full_chroma);
    EXPECT_EQ(plain.output, failure_line("no H.264 decoder for this file (0xc00d36b4)"));
    EXPECT_EQ(mfx::call_count("MFCreateSourceReaderFromMediaSource"), 2);
    // 4:2:0 needs no conversion: the fallback reader decodes it.
    Captured ordinary = probe();
    EXPECT_EQ(ordinary.code, 0) << ordinary.output;
    EXPECT_EQ(json_member(ordinary.output, "video", "frames"), std::to_string(frames));
}

TEST_F(ProbeFaults, NoAttributeStoreStillOpens) {
    mfx::inject_fault("MFCreateAttributes", failed_status, 1);
    Captured run = probe();
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_EQ(json_member(run.output, "video", "frames"), std::to_string(frames));
}

}  // namespace
