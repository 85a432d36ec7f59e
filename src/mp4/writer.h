// Writing MP4s, shared by `encode` and `mux`: the sink writer record with its output
// file, the AAC stream both commands add, and the clean-up of an output that is not
// finished.
#pragma once

#include <cstdint>
#include <string>

#include "base/com_ref.h"
#include "base/media_foundation.h"
#include "mp4/output_file.h"

struct Mp4Writer {
    OutputFile file;
    ComRef<IMFSinkWriter> sink_writer;
    DWORD video_stream = 0;
    DWORD audio_stream = 0;
    bool has_audio_stream = false;
    bool hardware_allowed = false;
    std::string encoder = "unknown";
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
// Adds the AAC stream fed with PCM to the writer (audio_stream, has_audio_stream);
// a `language` that is not empty goes on its output type as MF_SD_LANGUAGE.
AacStreamResult add_aac_stream(Mp4Writer& writer, std::int32_t sample_rate, std::int32_t channels,
                               const std::wstring& language = {});

// A new part file for the chosen destination and the sink writer on it. On failure
// the part file is removed again. S_OK or the status of the failed step.
HRESULT create_sink_writer(Mp4Writer& writer, IMFAttributes* attributes);

// Shuts the writer's media sink down, which closes its file. Releasing a writer that
// was not finalised is not documented to close the file, and on Windows a file still
// open cannot be deleted. Nothing without a writer or a media sink.
void shut_down_media_sink(Mp4Writer& writer);

// A run (or an attempt) that does not finish its MP4: the media sink shut down, the
// writer released without finalising, then the part file removed, so that nothing
// holds it by then. Nothing else is touched.
void discard_output(Mp4Writer& writer);
