// Writing MP4s, shared by `encode` and `mux`: the sink writer record, its output from
// `--out` to the rename (`open_mp4` and `finish_mp4`), the AAC stream both commands
// add, and the clean-up of an output that is not finished.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/com_ref.h"
#include "base/media_foundation.h"

// The run's file on disk, from its destination to the rename; only src/mp4 sees
// inside it.
struct OutputFile;

struct Mp4Writer {
    Mp4Writer();
    ~Mp4Writer();
    Mp4Writer(const Mp4Writer&) = delete;
    Mp4Writer& operator=(const Mp4Writer&) = delete;

    std::unique_ptr<OutputFile> file;
    ComRef<IMFSinkWriter> sink_writer;
    // The fragmented sink the writer was made over (MFCreateFMPEG4MediaSink); null for
    // the writer of a URL, whose media sink is its own.
    ComRef<IMFMediaSink> media_sink;
    DWORD video_stream = 0;
    DWORD audio_stream = 0;
    bool has_audio_stream = false;
    bool hardware_allowed = false;
    bool faststart = false;   // the finished file rewritten with its index first
    bool fragmented = false;  // a fragmented part file that survives a kill
    bool finish = true;       // a fragmented part file made an ordinary MP4 at the end
    std::string encoder = "unknown";
    std::int64_t finalized_bytes = 0;  // bytes_written when the finalised file's stream was closed
};

// The AAC output type and the 16-bit PCM input type for audio of this rate and
// channel count.
ComRef<IMFMediaType> make_aac_output_type(std::int32_t sample_rate, std::int32_t channels);
ComRef<IMFMediaType> make_pcm_input_type(std::int32_t sample_rate, std::int32_t channels);

// Which writer call of the AAC stream set-up failed.
enum class AacStreamStep { add_stream, set_input };
struct AacStreamResult {
    HRESULT status = S_OK;
    AacStreamStep failed_step = AacStreamStep::add_stream;
};
// The AAC stream fed with PCM on the writer (audio_stream, has_audio_stream): added
// with the `output` type (a null one fails as the writer out of memory would), unless
// a fragmented sink has it from its creation, then given its PCM input type.
AacStreamResult add_aac_stream(Mp4Writer& writer, IMFMediaType* output, std::int32_t sample_rate,
                               std::int32_t channels);

// What a command asks of its MP4. The video stream and the AAC stream's messages are
// the command's own; the rest is the same for every command.
struct Mp4Request {
    std::wstring out_path;
    // One attempt with hardware transforms allowed, then, after any failure, one with
    // software only on a part file of its own; false: software only.
    bool allow_hardware = false;
    bool faststart = false;  // the index (moov) before the media data
    // A fragmented part file, named and held while it is written, a fragment ending at
    // each key frame and made durable at once; `finish`: made an ordinary MP4 at the
    // end, else put in place as it is.
    bool fragmented = false;
    bool finish = true;
    // The samples carry the host's own times (framed input), which the file keeps
    // exactly rather than at the nominal frame rate's ticks.
    bool host_times = false;
    // A failed MFCreateAttributes as "MFCreateAttributes failed 0x…" (encode's
    // wording) rather than as "cannot create the MP4 file (…)".
    bool name_attribute_store = false;
    std::int32_t audio_rate = 0;
    std::int32_t audio_channels = 0;  // 0: no AAC stream
    std::wstring audio_language;      // MF_SD_LANGUAGE of the AAC track; empty: none
    const char* aac_stream_failed = "AAC stream rejected";
    const char* aac_input_failed = "AAC encoder refused PCM input";
    // The video stream in three steps, its output type made before the writer (a
    // fragmented sink fixes its streams when it is created): the output type (a
    // status, `type` set on success); the message when that type cannot be made or
    // the writer refuses it; and, once the writer has the stream (writer.video_stream),
    // its input type and encoder settings: empty on success, else the message.
    std::function<HRESULT(ComRef<IMFMediaType>& type)> video_output_type;
    std::function<std::string(HRESULT status)> video_rejected;
    std::function<std::string(Mp4Writer&, IMFMediaType* output_type)> set_video_input;
};

// The destination of `--out` checked (a link followed; not a regular file or
// read-only: refused), the output types, a part file beside it, the sink writer on it
// (MFCreateSinkWriterFromURL, which gets the streams through AddStream; for a
// fragmented file MFCreateFMPEG4MediaSink with both types, then
// MFCreateSinkWriterFromMediaSink), the streams' input types, BeginWriting. Empty on
// success; on failure the message, with the writer released and its part file removed.
std::string open_mp4(Mp4Writer& writer, const Mp4Request& request);

// What finishing measured, for the run's line.
struct Mp4Finished {
    std::int64_t bytes = 0;  // the finished file's size (0 when it cannot be read)
    double finalize_ms = 0;
};
// Finalize, with --faststart the rewrite that puts the index first (mp4/faststart.h),
// the finished file's size, then `make_line` (so the line exists before
// anything is replaced), a stop request checked once more, and the part file renamed
// onto the destination. Empty on success with `line` set; on failure the message
// ("finalising the MP4 failed (…)" or the stop's), with the output discarded and the
// destination as it was. `on_phase`, when set, is called with the name of each phase
// as it begins ("finalising"; a copy that moves the index to the front: "fast_start";
// the rewrite of a fragmented recording into an ordinary MP4: "finishing"),
// for the run's progress lines.
std::string finish_mp4(Mp4Writer& writer, const std::function<std::string(const Mp4Finished&)>& make_line,
                       std::string& line, const std::function<void(const char*)>& on_phase = {});

// How far the part file has been written: the position of its byte stream
// (IMFByteStream::GetCurrentPosition, which the sink's writes move), or its length
// (GetLength) where that is further, as after finalising seeked back to patch a box;
// not a count of sample bytes, so boxes and the sink's buffering count as they reach
// the file. Once the finalised file's stream is closed, what it had then; else 0
// without a part file or when the stream cannot tell.
std::int64_t bytes_written(const Mp4Writer& writer);

// Ends the writer and its media sink, which closes the file. Releasing a writer that
// was not finalised is not documented to close the file, and on Windows a file still
// open cannot be deleted. A URL writer's own media sink is shut down, then the writer
// released; a writer made over a fragmented sink is released first, then that sink
// shut down, as MFCreateSinkWriterFromMediaSink asks. Nothing without either.
void shut_down_media_sink(Mp4Writer& writer);

// A run (or an attempt) that does not finish its MP4: the media sink shut down, the
// writer released without finalising, then the part file removed, so that nothing
// holds it by then. Nothing else is touched. A fragmented part file with a complete
// fragment is kept instead, unless a stop was asked for.
void discard_output(Mp4Writer& writer);

// After discard_output: "" when the part file went, else "; the part file <path>
// could not be removed", for the end of the run's failure message (the directory
// was made read-only during the run, say), or for a fragmented recording kept after
// a failure "; the recording so far is in <path>". Each such file is reported once.
std::string part_file_left(Mp4Writer& writer);
