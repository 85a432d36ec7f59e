// `encode` in process, with faults injected into the work-alike: every failure
// message comes from the real code path, and each failure leaves no file behind and
// no reader thread running.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "encode/encode.h"
#include "main/commands.h"
#include "platform/ffmpeg/core/fault_control.h"
#include "platform/os.h"
#include "support/capture.h"
#include "support/document.h"
#include "support/ffmpeg_tools.h"
#include "support/files.h"
#include "support/host.h"
#include "support/mp4_boxes.h"
#include "support/stop_request.h"
#include "support/wav.h"

namespace {

constexpr int width = 64, height = 48;
constexpr std::size_t frame_size = width * height * 4;

// Standard input replaced by a pipe that already holds `bytes` (written before the
// run, so no helper thread exists); the pipe stays open after them when `keep_open`,
// as a host that holds it does.
class StdinPipe {
public:
    StdinPipe(const std::string& bytes, bool keep_open) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        EXPECT_GE(fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), static_cast<int>(bytes.size()));
        EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        saved_ = dup(STDIN_FILENO);
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
        write_end_ = fds[1];
        if (!keep_open) close_write_end();
    }
    ~StdinPipe() {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
        close_write_end();
    }

private:
    void close_write_end() {
        if (write_end_ >= 0) close(write_end_);
        write_end_ = -1;
    }
    int saved_ = -1;
    int write_end_ = -1;
};

int thread_count() {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks))
            if (entry->d_name[0] != '.') ++count;
        closedir(tasks);
    }
    return count;
}

// True once the process is back to `baseline` threads: the reader (and every
// encoder thread) has ended.
bool threads_settle_to(int baseline) {
    for (int i = 0; i < 200; ++i) {
        if (thread_count() <= baseline) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct Fault {
    const char* operation;
    long long nth_call;
    long long failures;  // <= 0: every call from there on
    std::uint32_t status;
};

struct RunSetup {
    int frames = 10;
    double frames_given = 10;
    bool keep_open = false;
    bool audio = false;
    const char* hw = nullptr;
    int fps_num = 24, fps_den = 1;
    bool missing_directory = false;
    int stop_after_ms = -1;  // >= 0: a SIGTERM this long after the run starts
    bool faststart = false;
    const char* codec = nullptr;         // --codec
    const char* rate_control = nullptr;  // --rate-control
    bool hide_encoders = false;          // the enumeration lists no real encoder
    bool fragmented = false;
    int gop = 0;  // 0: the default
};

struct RunResult {
    Captured captured;
    bool file_left = false;
    bool threads_ended = false;
    long long writer_creations = 0;
    long long media_sink_shutdowns = 0;
    long long fragmented_sinks = 0;          // MFCreateFMPEG4MediaSink calls
    long long shutdowns_before_release = 0;  // a fragmented sink shut down under a live writer
    int unread = -1;                         // bytes of standard input left after the run
    std::string dir_path;
    std::vector<std::string> names;  // what the directory held after the run
    std::string part_bytes;          // the one part file left there, if any
};

RunResult run_encode_with(const RunSetup& setup, const std::vector<Fault>& faults) {
    TempDir dir;
    const std::string out = setup.missing_directory ? dir.file("missing/out.mp4") : dir.file("out.mp4");
    ArgList args = {L"encode",
                    L"--out",
                    os::utf8_to_wide(out),
                    L"--width",
                    std::to_wstring(width),
                    L"--height",
                    std::to_wstring(height),
                    L"--frames",
                    std::to_wstring(setup.frames),
                    L"--fps-num",
                    std::to_wstring(setup.fps_num),
                    L"--fps-den",
                    std::to_wstring(setup.fps_den)};
    if (setup.audio) {
        EXPECT_TRUE(write_wav(dir.file("in.wav"), 48000, 2, 48000 * 3, square_wave));
        args.insert(args.end(), {L"--audio", os::utf8_to_wide(dir.file("in.wav"))});
    }
    if (setup.hw) args.insert(args.end(), {L"--hw", os::utf8_to_wide(setup.hw)});
    if (setup.faststart) args.insert(args.end(), {L"--faststart", L"1"});
    if (setup.codec) args.insert(args.end(), {L"--codec", os::utf8_to_wide(setup.codec)});
    if (setup.rate_control) args.insert(args.end(), {L"--rate-control", os::utf8_to_wide(setup.rate_control)});
    if (setup.fragmented) args.insert(args.end(), {L"--fragmented", L"1"});
    if (setup.gop > 0) args.insert(args.end(), {L"--gop", std::to_wstring(setup.gop)});

    std::string input(static_cast<std::size_t>(setup.frames_given * frame_size), '\0');
    RunResult result;
    {
        StdinPipe stdin_pipe(input, setup.keep_open);
        // Before the baseline: the watcher thread stays.
        std::optional<StopRequest> stop;
        if (setup.stop_after_ms >= 0) stop.emplace(false);
        const int baseline = thread_count();
        mfx::ScopedFaults scope;
        mfx::hide_real_encoders(setup.hide_encoders);
        for (const Fault& fault : faults)
            mfx::inject_fault(fault.operation, static_cast<HRESULT>(fault.status), fault.nth_call, fault.failures);
        std::thread stopper;
        if (stop)
            stopper = std::thread([ms = setup.stop_after_ms] {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                StopRequest::send();
            });
        result.captured = capture_stdout([&] { return run_command(args); });
        if (stopper.joinable()) stopper.join();
        result.writer_creations = mfx::call_count("MFCreateSinkWriterFromURL");
        result.media_sink_shutdowns = mfx::call_count("IMFMediaSink::Shutdown");
        result.fragmented_sinks = mfx::call_count("MFCreateFMPEG4MediaSink");
        result.shutdowns_before_release = mfx::call_count("IMFMediaSink::Shutdown:writer alive");
        result.threads_ended = threads_settle_to(baseline);
        ioctl(STDIN_FILENO, FIONREAD, &result.unread);
        mfx::hide_real_encoders(false);
    }
    result.dir_path = dir.path();
    result.names = dir.names();
    for (const std::string& name : result.names)
        if (name.ends_with(".quillmere-part")) result.part_bytes = read_file(dir.file(name));
    // Neither the output nor a part file of the run.
    result.file_left = std::filesystem::exists(out) ||
                       dir.names() != (setup.audio ? std::vector<std::string>{"in.wav"} : std::vector<std::string>{});
    return result;
}

struct FailureCase {
    const char* name;
    RunSetup setup;
    std::vector<Fault> faults;
    std::string message;
    long long writer_creations;  // -1: not checked
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class ThreadedEncodeFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ThreadedEncodeFailure, ReportsOnceAndCleansUp) {
    const FailureCase& c = GetParam();
    RunResult run = run_encode_with(c.setup, c.faults);
    EXPECT_EQ(run.captured.code, 1);
    EXPECT_EQ(run.captured.output, failure_line(c.message));
    EXPECT_FALSE(run.file_left);
    EXPECT_TRUE(run.threads_ended) << "a reader or encoder thread is still running";
    if (c.writer_creations >= 0) {
        EXPECT_EQ(run.writer_creations, c.writer_creations);
    }
}

constexpr std::uint32_t fail = 0x80004005u;

RunSetup with_audio(RunSetup setup) {
    setup.audio = true;
    return setup;
}
RunSetup software_only(RunSetup setup) {
    setup.hw = "0";
    return setup;
}

// No prefix: the suite's own name leads, where the TSan run's Threaded* finds it.
INSTANTIATE_TEST_SUITE_P(
    , ThreadedEncodeFailure,
    ::testing::Values(
        // Writer set-up: with hardware allowed both attempts run, and only the second
        // one's message is reported.
        // No part file can be made in the missing directory, so neither attempt gets
        // as far as creating a writer.
        FailureCase{
            "missing_directory", RunSetup{.missing_directory = true}, {}, "cannot create the MP4 file (0x80070003)", 0},
        FailureCase{"writer_creation_refused",
                    {},
                    {{"MFCreateSinkWriterFromURL", 1, 2, 0x80070005u}},
                    "cannot create the MP4 file (0x80070005)",
                    2},
        FailureCase{"attributes",
                    {},
                    {{"MFCreateAttributes", 1, 0, 0x8007000Eu}},
                    "MFCreateAttributes failed 0x8007000e: out of memory",
                    0},
        FailureCase{"video_stream_rejected",
                    {},
                    {{"IMFSinkWriter::AddStream", 1, 0, fail}},
                    "H.264 stream rejected (0x80004005): size 64x48",
                    2},
        FailureCase{"nv12_refused",
                    {},
                    {{"IMFSinkWriter::SetInputMediaType", 1, 0, 0xC00D5212u}},
                    "H.264 encoder refused NV12 input (0xc00d5212)",
                    2},
        FailureCase{"aac_stream_rejected",
                    software_only(with_audio({})),
                    {{"IMFSinkWriter::AddStream", 2, 1, fail}},
                    "AAC stream rejected (0x80004005)",
                    1},
        FailureCase{"pcm_refused",
                    software_only(with_audio({})),
                    {{"IMFSinkWriter::SetInputMediaType", 2, 1, 0xC00D36B4u}},
                    "AAC encoder refused PCM input (0xc00d36b4)",
                    1},
        FailureCase{"begin_writing_software_only",
                    software_only({}),
                    {{"IMFSinkWriter::BeginWriting", 1, 1, fail}},
                    "BeginWriting failed (0x80004005)",
                    1},
        FailureCase{"begin_writing_both_attempts",
                    {},
                    {{"IMFSinkWriter::BeginWriting", 1, 2, 0x80070070u}},
                    "BeginWriting failed (0x80070070): the disk is full",
                    2},
        // The frame loop. The reader waits for a free buffer (all frames on the pipe)
        // or is blocked in a read (the pipe open, no more data); both must end.
        FailureCase{"write_fails_at_frame_7",
                    RunSetup{.frames = 20, .frames_given = 20, .keep_open = true},
                    {{"IMFSinkWriter::WriteSample", 8, 1, fail}},
                    "H.264 encoding failed at frame 7 (0x80004005)",
                    1},
        FailureCase{"write_fails_reader_blocked_in_read",
                    RunSetup{.frames = 10, .frames_given = 3, .keep_open = true},
                    {{"IMFSinkWriter::WriteSample", 3, 1, 0x8007000Eu}},
                    "H.264 encoding failed at frame 2 (0x8007000e): out of memory",
                    1},
        // What the volume says ends the message in any step: a full disk, a file past
        // the largest the volume takes, a used-up quota.
        FailureCase{"write_fails_disk_full",
                    RunSetup{.frames = 20, .frames_given = 20, .keep_open = true},
                    {{"IMFSinkWriter::WriteSample", 8, 1, 0x80070070u}},
                    "H.264 encoding failed at frame 7 (0x80070070): the disk is full",
                    1},
        FailureCase{"begin_writing_handle_disk_full",
                    software_only({}),
                    {{"IMFSinkWriter::BeginWriting", 1, 1, 0x80070027u}},
                    "BeginWriting failed (0x80070027): the disk is full",
                    1},
        FailureCase{"feeder_quota",
                    with_audio({}),
                    {{"IMFSinkWriter::WriteSample", 1, 1, 0x80070718u}},
                    "AAC encoding failed (0x80070718): the disk quota is exceeded",
                    1},
        FailureCase{"finalize_file_too_large",
                    {},
                    {{"IMFSinkWriter::Finalize", 1, 1, 0x800700DFu}},
                    "finalising the MP4 failed (0x800700df): the file is too large for its volume",
                    1},
        // Fast start on an MP4 the writer reported finished but left without its
        // index, or cut short inside it: the rewrite refuses it.
        FailureCase{"faststart_index_missing",
                    RunSetup{.faststart = true},
                    {{"IMFSinkWriter::Finalize:no moov", 1, 1, fail}},
                    "finalising the MP4 failed (0xc00d36be)",
                    1},
        FailureCase{"faststart_cut_short",
                    with_audio(RunSetup{.faststart = true}),
                    {{"IMFSinkWriter::Finalize:cut short", 1, 1, fail}},
                    "finalising the MP4 failed (0xc00d36be)",
                    1},
        FailureCase{"stream_ends_early",
                    RunSetup{.frames = 10, .frames_given = 2.5},
                    {},
                    "the frame stream ended after 2 of 10 frames",
                    1},
        FailureCase{"empty_input",
                    RunSetup{.frames = 5, .frames_given = 0},
                    {},
                    "the frame stream ended after 0 of 5 frames",
                    1},
        FailureCase{"memory_buffer",
                    RunSetup{.keep_open = true},
                    {{"MFCreateMemoryBuffer", 1, 1, 0x8007000Eu}},
                    "out of memory",
                    1},
        FailureCase{"buffer_lock", {}, {{"IMFMediaBuffer::Lock", 4, 1, fail}}, "out of memory", 1},
        FailureCase{"sample_creation",
                    {},
                    {{"MFCreateSample", 2, 1, 0x8007000Eu}},
                    "H.264 encoding failed at frame 1 (0x8007000e): out of memory",
                    1},
        // The AAC feeder, in the loop: its first write, a buffer of its own.
        FailureCase{"feeder_write",
                    with_audio({}),
                    {{"IMFSinkWriter::WriteSample", 1, 1, 0xC00D36B4u}},
                    "AAC encoding failed (0xc00d36b4)",
                    1},
        FailureCase{"feeder_buffer",
                    with_audio({}),
                    {{"MFCreateMemoryBuffer", 2, 1, 0x8007000Eu}},
                    "AAC encoding failed (0x8007000e): out of memory",
                    1},
        // After the loop: at 1 frame per second the final feed writes 1.5 to 2 seconds
        // (5 chunks after 5 + 1 + 10 + 1 writes in the loop).
        FailureCase{"final_feed",
                    with_audio(RunSetup{.frames = 2, .frames_given = 2, .fps_num = 1}),
                    {{"IMFSinkWriter::WriteSample", 18, 1, fail}},
                    "AAC encoding failed (0x80004005)",
                    1},
        FailureCase{"finalize",
                    with_audio({}),
                    {{"IMFSinkWriter::Finalize", 1, 1, 0x80070070u}},
                    "finalising the MP4 failed (0x80070070): the disk is full",
                    1},
        // A stop request while the run waits for the fourth frame of a pipe the host
        // holds open: the wait ends, and so does the reader's read.
        FailureCase{"stop_request",
                    RunSetup{.frames = 10, .frames_given = 3, .keep_open = true, .stop_after_ms = 200},
                    {},
                    "stopped by signal 15",
                    1}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A codec this machine has no encoder for fails before anything is read or written,
// naming the codec; one whose encoder cannot say which rate-control modes it has is
// taken at its word.
TEST(ThreadedEncodeCodecs, CodecWithoutEncoderFailsBeforeReading) {
    for (const auto& [codec, message] :
         {std::pair{"hevc", "no HEVC encoder on this machine"}, std::pair{"av1", "no AV1 encoder on this machine"}}) {
        SCOPED_TRACE(codec);
        RunResult run = run_encode_with(RunSetup{.codec = codec, .hide_encoders = true}, {});
        EXPECT_EQ(run.captured.code, 1);
        EXPECT_EQ(run.captured.output, failure_line(message));
        EXPECT_FALSE(run.file_left);
        EXPECT_EQ(run.writer_creations, 0);
        EXPECT_EQ(run.unread, static_cast<int>(10 * frame_size));
    }
}

TEST(ThreadedEncodeCodecs, ModeRefusedOnlyWhenTheEncoderSaysSo) {
    RunResult refused = run_encode_with(RunSetup{.codec = "av1", .rate_control = "peak"}, {});
    EXPECT_EQ(refused.captured.output, failure_line("the AV1 encoder has no rate control peak"));
    EXPECT_FALSE(refused.file_left);
    EXPECT_EQ(refused.unread, static_cast<int>(10 * frame_size));
    RunResult unasked = run_encode_with(RunSetup{.codec = "av1", .rate_control = "peak"},
                                        {{"ICodecAPI::GetParameterValues", 1, 0, 0x80004001u}});
    EXPECT_EQ(unasked.captured.code, 0) << unasked.captured.output;
    EXPECT_EQ(json_member(unasked.captured.output, "", "codec"), "av1");
}

// The hardware attempt fails when it starts writing; its file is deleted and the
// software attempt makes the file.
TEST(ThreadedEncodeFallback, SoftwareAttemptAfterHardwareBeginWritingFails) {
    RunResult run = run_encode_with({}, {{"IMFSinkWriter::BeginWriting", 1, 1, fail}});
    EXPECT_EQ(run.captured.code, 0) << run.captured.output;
    EXPECT_EQ(json_member(run.captured.output, "", "hardware_allowed"), "false");
    EXPECT_EQ(json_member(run.captured.output, "", "encoder"), "software");
    EXPECT_EQ(run.writer_creations, 2);
    // The hardware attempt's, so its file is closed before it is deleted, and the
    // finished writer's, before its file is renamed.
    EXPECT_EQ(run.media_sink_shutdowns, 2);
    EXPECT_TRUE(run.file_left);
    EXPECT_TRUE(run.threads_ended);
}

// A failed Finalize leaves the file open: the clean-up shuts the media sink down
// before it deletes, so that the delete can succeed on Windows.
TEST(ThreadedEncodeFallback, FailedFinalizeShutsTheMediaSinkDown) {
    RunResult run = run_encode_with(software_only({}), {{"IMFSinkWriter::Finalize", 1, 1, fail}});
    EXPECT_EQ(run.captured.code, 1);
    EXPECT_EQ(run.media_sink_shutdowns, 1);
    EXPECT_FALSE(run.file_left);
}

TEST(ThreadedEncodeFallback, OneAttemptWithHardwareForbidden) {
    RunResult run = run_encode_with(software_only({}), {});
    EXPECT_EQ(run.captured.code, 0) << run.captured.output;
    EXPECT_EQ(json_member(run.captured.output, "", "hardware_allowed"), "false");
    EXPECT_EQ(run.writer_creations, 1);
}

TEST(ThreadedEncodeFallback, HardwareAllowedAndFirstAttemptSucceeding) {
    RunResult run = run_encode_with({}, {});
    EXPECT_EQ(run.captured.code, 0) << run.captured.output;
    EXPECT_EQ(json_member(run.captured.output, "", "hardware_allowed"), "true");
    EXPECT_EQ(run.writer_creations, 1);
}

// Encoder identification can fail without failing the run.
TEST(EncodeIdentification, EncoderWithoutServicesIsUnknown) {
    RunResult run = run_encode_with({}, {{"IMFSinkWriter::GetServiceForStream", 1, 0, 0xC00D36BAu}});
    EXPECT_EQ(run.captured.code, 0) << run.captured.output;
    EXPECT_EQ(json_member(run.captured.output, "", "encoder"), "unknown");
    EXPECT_TRUE(run.file_left);
}

TEST(EncodeIdentification, TransformWithoutAttributesIsSoftware) {
    RunResult run = run_encode_with({}, {{"IMFTransform::GetAttributes", 1, 0, fail}});
    EXPECT_EQ(run.captured.code, 0) << run.captured.output;
    EXPECT_EQ(json_member(run.captured.output, "", "encoder"), "software");
}

TEST(EncodeIdentification, RefusedEncoderSettingsDoNotFailTheRun) {
    RunResult run = run_encode_with({}, {{"ICodecAPI::SetValue", 1, 0, 0x80070057u}});
    EXPECT_EQ(run.captured.code, 0) << run.captured.output;
    EXPECT_TRUE(run.file_left);
}

// A fragmented recording that fails after a complete fragment keeps its part file
// and names it; one that fails before any fragment, or is stopped, leaves nothing.
struct FragmentedFailureCase {
    const char* name;
    RunSetup setup;
    std::vector<Fault> faults;
    std::string message;  // without the note of the kept part file
    bool kept;
};

void PrintTo(const FragmentedFailureCase& c, std::ostream* out) {
    *out << c.name;
}

class ThreadedFragmentedFailure : public ::testing::TestWithParam<FragmentedFailureCase> {};

TEST_P(ThreadedFragmentedFailure, KeepsTheRecordingSoFar) {
    const FragmentedFailureCase& c = GetParam();
    RunSetup setup = c.setup;
    setup.fragmented = true;
    setup.hw = "0";
    RunResult run = run_encode_with(setup, c.faults);
    EXPECT_EQ(run.captured.code, 1);
    EXPECT_TRUE(run.threads_ended) << "a reader or encoder thread is still running";
    std::vector<std::string> parts;
    for (const std::string& name : run.names)
        if (name.ends_with(".quillmere-part")) parts.push_back(name);
    if (!c.kept) {
        EXPECT_EQ(run.captured.output, failure_line(c.message));
        EXPECT_EQ(run.names, std::vector<std::string>{});
        return;
    }
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(run.names, parts) << "nothing but the part file";
    EXPECT_EQ(run.captured.output,
              failure_line(c.message + "; the recording so far is in " + run.dir_path + "/" + parts[0]));
    // Complete fragments, which decode.
    const std::vector<std::string> boxes = top_level_boxes(run.part_bytes);
    ASSERT_GE(boxes.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(boxes.begin(), boxes.begin() + 4),
              (std::vector<std::string>{"ftyp", "moov", "moof", "mdat"}));
    TempDir check;
    ASSERT_TRUE(write_file(check.file("kept.mp4"), run.part_bytes));
    const std::string frames =
        ffprobe_value(check.file("kept.mp4"), "-count_frames -select_streams v -show_entries stream=nb_read_frames");
    EXPECT_GE(std::atoi(frames.c_str()), 5);
}

INSTANTIATE_TEST_SUITE_P(
    , ThreadedFragmentedFailure,
    ::testing::Values(FragmentedFailureCase{"write_fails_after_fragments",
                                            RunSetup{.frames = 60, .frames_given = 60, .keep_open = true, .gop = 5},
                                            {{"IMFSinkWriter::WriteSample", 56, 1, fail}},
                                            "H.264 encoding failed at frame 55 (0x80004005)",
                                            true},
                      FragmentedFailureCase{"stream_ends_early_after_fragments",
                                            RunSetup{.frames = 70, .frames_given = 60, .gop = 5},
                                            {},
                                            "the frame stream ended after 60 of 70 frames",
                                            true},
                      FragmentedFailureCase{"finalize_fails",
                                            RunSetup{.frames = 60, .frames_given = 60, .gop = 5},
                                            {{"IMFSinkWriter::Finalize", 1, 1, 0x80070070u}},
                                            "finalising the MP4 failed (0x80070070): the disk is full",
                                            true},
                      // Either entry point of the fragmented writer refused: its part
                      // file goes with it.
                      FragmentedFailureCase{"fragmented_sink_refused",
                                            {},
                                            {{"MFCreateFMPEG4MediaSink", 1, 1, 0x80070005u}},
                                            "cannot create the MP4 file (0x80070005)",
                                            false},
                      FragmentedFailureCase{"writer_over_the_sink_refused",
                                            {},
                                            {{"MFCreateSinkWriterFromMediaSink", 1, 1, fail}},
                                            "cannot create the MP4 file (0x80004005)",
                                            false},
                      FragmentedFailureCase{"write_fails_before_any_fragment",
                                            RunSetup{.frames = 20, .frames_given = 20, .keep_open = true},
                                            {{"IMFSinkWriter::WriteSample", 3, 1, fail}},
                                            "H.264 encoding failed at frame 2 (0x80004005)",
                                            false},
                      FragmentedFailureCase{
                          "stop_request_after_fragments",
                          RunSetup{
                              .frames = 200, .frames_given = 60, .keep_open = true, .stop_after_ms = 1500, .gop = 5},
                          {},
                          "stopped by signal 15",
                          false}),
    [](const ::testing::TestParamInfo<FragmentedFailureCase>& info) { return std::string(info.param.name); });

// Every fragmented sink a run makes is shut down once, and only after the writer over
// it is released (the order MFCreateSinkWriterFromMediaSink asks for), on every path:
// a finished run, the retry without hardware, a failure that keeps the recording, a
// writer that could not be made over the sink.
struct TeardownCase {
    const char* name;
    RunSetup setup;
    std::vector<Fault> faults;
    int code;
    long long sinks;
};

void PrintTo(const TeardownCase& c, std::ostream* out) {
    *out << c.name;
}

class ThreadedFragmentedTeardown : public ::testing::TestWithParam<TeardownCase> {};

TEST_P(ThreadedFragmentedTeardown, WriterIsReleasedBeforeTheSinkShutsDown) {
    const TeardownCase& c = GetParam();
    RunSetup setup = c.setup;
    setup.fragmented = true;
    RunResult run = run_encode_with(setup, c.faults);
    EXPECT_EQ(run.captured.code, c.code) << run.captured.output;
    EXPECT_TRUE(run.threads_ended) << "a reader or encoder thread is still running";
    EXPECT_EQ(run.writer_creations, 0) << "no URL writer in this mode";
    EXPECT_EQ(run.fragmented_sinks, c.sinks);
    EXPECT_EQ(run.media_sink_shutdowns, c.sinks);
    EXPECT_EQ(run.shutdowns_before_release, 0);
}

INSTANTIATE_TEST_SUITE_P(
    , ThreadedFragmentedTeardown,
    ::testing::Values(
        TeardownCase{"finished", RunSetup{.frames = 30, .frames_given = 30, .audio = true, .gop = 5}, {}, 0, 1},
        TeardownCase{"retry_without_hardware",
                     RunSetup{.frames = 12, .frames_given = 12},
                     {{"IMFSinkWriter::BeginWriting", 1, 1, fail}},
                     0,
                     2},
        TeardownCase{"failure_keeps_the_recording",
                     RunSetup{.frames = 60, .frames_given = 60, .keep_open = true, .hw = "0", .gop = 5},
                     {{"IMFSinkWriter::WriteSample", 56, 1, fail}},
                     1,
                     1},
        TeardownCase{"writer_over_the_sink_refused",
                     RunSetup{.audio = true, .hw = "0"},
                     {{"MFCreateSinkWriterFromMediaSink", 1, 1, fail}},
                     1,
                     1}),
    [](const ::testing::TestParamInfo<TeardownCase>& info) { return std::string(info.param.name); });

}  // namespace
