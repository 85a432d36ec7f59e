#include "mux/mux.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/com_ref.h"
#include "base/media_foundation.h"
#include "base/result.h"
#include "audio/aac_feed.h"
#include "audio/wav.h"
#include "mp4/writer.h"
#include "platform/os.h"

namespace {

// Time stamps come from the source file and may be anywhere in the 64-bit range.
LONGLONG saturating_add(LONGLONG a, LONGLONG b) {
    if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
    if (b < 0 && a < INT64_MIN - b) return INT64_MIN;
    return a + b;
}

int fail_and_delete(Mp4Writer& writer, const std::wstring& out_path, const std::string& message) {
    discard_output(writer, out_path);
    return report_failure(message);
}

}  // namespace

int run_mux(const ArgList& args) {
    const std::wstring video_path = option_text(args, L"--video", L"");
    const std::wstring audio_path = option_text(args, L"--audio", L"");
    const std::wstring out_path = option_text(args, L"--out", L"");
    if (video_path.empty() || out_path.empty()) return report_failure("mux needs --video and --out");

    const std::uint64_t start_tick = os::tick_count_ms();

    PcmAudio audio;
    bool has_audio = !audio_path.empty();
    if (has_audio) {
        std::string message = load_wav(audio_path, audio);
        if (!message.empty()) return report_failure(message);
        if (audio.channels < 1 || frame_count(audio) == 0) has_audio = false;
    }

    // Creating the writer would truncate an input that --out also names.
    if (os::same_file(out_path, video_path) || (!audio_path.empty() && os::same_file(out_path, audio_path))) {
        return report_failure("--out must not be the --video or --audio file");
    }

    ComRef<IMFSourceReader> reader;
    HRESULT status = MFCreateSourceReaderFromURL(video_path.c_str(), nullptr, reader.put());
    if (FAILED(status)) return report_failure("cannot open the video-only file (" + hresult_text(status) + ")");

    reader->SetStreamSelection(MF_SOURCE_READER_ALL_STREAMS, FALSE);
    reader->SetStreamSelection(MF_SOURCE_READER_FIRST_VIDEO_STREAM, TRUE);

    ComRef<IMFMediaType> video_type;
    status = reader->GetNativeMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, video_type.put());
    if (FAILED(status)) {
        reader.reset();
        return report_failure("the video-only file has no video (" + hresult_text(status) + ")");
    }
    // The native type as the current type: compressed samples as stored, no decoder.
    reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, video_type.get());

    UINT32 rate_numerator = 24, rate_denominator = 1;
    UINT64 packed_rate = 0;
    if (SUCCEEDED(video_type->GetUINT64(MF_MT_FRAME_RATE, &packed_rate))) {
        rate_numerator = static_cast<UINT32>(packed_rate >> 32);
        rate_denominator = static_cast<UINT32>(packed_rate & 0xFFFFFFFFu);
    }

    Mp4Writer writer;
    {
        ComRef<IMFAttributes> attributes;
        status = MFCreateAttributes(attributes.put(), 2);
        if (FAILED(status) || !attributes) {
            video_type.reset();
            reader.reset();
            return report_failure("cannot create the MP4 file (" + hresult_text(FAILED(status) ? status : E_POINTER) +
                                  ")");
        }
        attributes->SetGUID(MF_TRANSCODE_CONTAINERTYPE, MFTranscodeContainerType_MPEG4);
        status = MFCreateSinkWriterFromURL(out_path.c_str(), nullptr, attributes.get(), writer.sink_writer.put());
    }
    if (FAILED(status)) {
        // The writer could not create the file, so there is nothing of ours to delete.
        writer.sink_writer.reset();
        video_type.reset();
        reader.reset();
        return report_failure("cannot create the MP4 file (" + hresult_text(status) + ")");
    }

    status = writer.sink_writer->AddStream(video_type.get(), &writer.video_stream);
    if (SUCCEEDED(status))
        status = writer.sink_writer->SetInputMediaType(writer.video_stream, video_type.get(), nullptr);
    video_type.reset();
    if (FAILED(status)) {
        reader.reset();
        return fail_and_delete(writer, out_path, "H.264 passthrough refused (" + hresult_text(status) + ")");
    }

    if (has_audio) {
        status = add_aac_stream(writer, audio.sample_rate, audio.channels).status;
        if (FAILED(status)) {
            reader.reset();
            return fail_and_delete(writer, out_path, "AAC stream refused (" + hresult_text(status) + ")");
        }
    }

    status = writer.sink_writer->BeginWriting();
    if (FAILED(status)) {
        reader.reset();
        return fail_and_delete(writer, out_path, "BeginWriting failed (" + hresult_text(status) + ")");
    }

    long long frames = 0;
    LONGLONG end_time = 0;
    AudioFeed feed;
    std::string error;
    for (;;) {
        DWORD flags = 0;
        LONGLONG timestamp = 0;
        ComRef<IMFSample> sample;
        status = reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &flags, &timestamp, sample.put());
        if (FAILED(status)) {
            error = "reading video sample " + std::to_string(frames) + " failed (" + hresult_text(status) + ")";
            break;
        }
        if (sample) {
            LONGLONG duration = 0;
            sample->GetSampleDuration(&duration);
            end_time = saturating_add(timestamp, duration);
            if (has_audio) {
                status = feed_audio_until(writer, audio, feed, lead_target(timestamp, audio.sample_rate));
                if (FAILED(status)) {
                    error = "AAC encoding failed (" + hresult_text(status) + ")";
                    break;
                }
            }
            status = writer.sink_writer->WriteSample(writer.video_stream, sample.get());
            sample.reset();
            if (FAILED(status)) {
                error = "writing video sample " + std::to_string(frames) + " failed (" + hresult_text(status) + ")";
                break;
            }
            ++frames;
        }
        if (flags & MF_SOURCE_READERF_ENDOFSTREAM) break;
    }

    reader.reset();
    if (!error.empty()) return fail_and_delete(writer, out_path, error);

    if (has_audio) {
        status = feed_audio_until(writer, audio, feed, end_target(end_time, audio.sample_rate));
        if (FAILED(status))
            return fail_and_delete(writer, out_path, "AAC encoding failed (" + hresult_text(status) + ")");
    }
    if (frames == 0) return fail_and_delete(writer, out_path, "the video-only file has no frames");

    status = writer.sink_writer->Finalize();
    writer.sink_writer.reset();
    if (FAILED(status)) {
        os::delete_file(out_path);
        return report_failure("finalising the MP4 failed (" + hresult_text(status) + ")");
    }

    std::int64_t bytes = 0;
    if (!os::file_size(out_path, bytes)) bytes = 0;
    unsigned long long wall_ms = os::tick_count_ms() - start_tick;

    char line[512];
    std::snprintf(line, sizeof line,
                  "{\"ok\": true, \"error\": \"\", \"frames\": %lld, \"seconds\": %.6f, \"fps\": \"%u/%u\", "
                  "\"has_audio\": %s, \"bytes\": %lld, \"wall_ms\": %llu, \"version\": \"%s\"}",
                  frames, static_cast<double>(end_time) / 10000000.0, static_cast<unsigned>(rate_numerator),
                  static_cast<unsigned>(rate_denominator), has_audio ? "true" : "false", static_cast<long long>(bytes),
                  wall_ms, program_version);
    write_result_line(line);
    return 0;
}
