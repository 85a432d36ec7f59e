// The `probe` command: opens one source reader, describes the first video and the
// first audio stream, decodes both and prints the document.
#include "probe/probe.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/media_file.h"
#include "base/media_time.h"
#include "base/out_of_memory.h"
#include "base/read_result.h"
#include "base/result.h"
#include "platform/os.h"
#include "probe/probe_internal.h"

std::string codec_name(const GUID& subtype) {
    if (subtype == MFVideoFormat_H264) return "h264";
    if (subtype == MFVideoFormat_HEVC) return "hevc";
    if (subtype == MFAudioFormat_AAC) return "aac";
    if (subtype == MFAudioFormat_PCM) return "pcm";
    if (subtype == MFAudioFormat_MP3) return "mp3";
    return "other";
}

namespace {

double duration_seconds(IMFSourceReader* reader) {
    PROPVARIANT value;
    PropVariantInit(&value);
    double seconds = 0.0;
    if (SUCCEEDED(reader->GetPresentationAttribute(MF_SOURCE_READER_MEDIASOURCE, MF_PD_DURATION, &value)))
        // Unsigned, as the attribute stores it.
        seconds = static_cast<double>(value.uhVal.QuadPart) / static_cast<double>(hns_per_second);
    PropVariantClear(&value);
    return seconds;
}

std::string subtype_name(IMFMediaType* type) {
    GUID subtype = GUID_NULL;
    if (FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype))) return "other";
    return codec_name(subtype);
}

VideoInfo describe_video(IMFSourceReader* reader) {
    VideoInfo info;
    ComRef<IMFMediaType> type;
    if (FAILED(reader->GetNativeMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, type.put()))) return info;
    info.present = true;
    info.codec = subtype_name(type.get());
    MFGetAttributeSize(type.get(), MF_MT_FRAME_SIZE, &info.width, &info.height);
    MFGetAttributeRatio(type.get(), MF_MT_FRAME_RATE, &info.rate_numerator, &info.rate_denominator);
    return info;
}

AudioInfo describe_audio(IMFSourceReader* reader) {
    AudioInfo info;
    ComRef<IMFMediaType> type;
    if (FAILED(reader->GetNativeMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, 0, type.put()))) return info;
    info.present = true;
    info.codec = subtype_name(type.get());
    type->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &info.sample_rate);
    type->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &info.channels);
    return info;
}

std::string video_object(const VideoInfo& info, const VideoPassResult& pass) {
    if (!info.present) return "{}";
    return "{\"codec\": \"" + info.codec + "\", \"width\": " + std::to_string(info.width) +
           ", \"height\": " + std::to_string(info.height) + ", \"fps\": \"" + std::to_string(info.rate_numerator) +
           "/" + std::to_string(info.rate_denominator) + "\", \"frames\": " + std::to_string(pass.frames) +
           ", \"first_time\": " + fixed(pass.first_time, 6) + ", \"last_time\": " + fixed(pass.last_time, 6) + "}";
}

std::string audio_object(const AudioInfo& info, const AudioPassResult& pass) {
    if (!info.present) return "{}";
    return "{\"codec\": \"" + info.codec + "\", \"sample_rate\": " + std::to_string(info.sample_rate) +
           ", \"channels\": " + std::to_string(info.channels) +
           ", \"decoded_seconds\": " + fixed(pass.decoded_seconds, 6) +
           ", \"first_time\": " + fixed(pass.first_time, 6) + "}";
}

// The reader's attributes: video processing, so that the video pass can have NV12
// from any decoder. Only the advanced kind (Windows 8 and later) converts to NV12
// (MJPEG's 4:2:2, 4:4:4 or 10-bit H.264); the plain kind converts only to RGB32.
// Null when no store can be made: the reader then opens without either.
ComRef<IMFAttributes> processing_attributes(bool advanced) {
    ComRef<IMFAttributes> attributes;
    if (SUCCEEDED(MFCreateAttributes(attributes.put(), 1)))
        attributes->SetUINT32(
            advanced ? MF_SOURCE_READER_ENABLE_ADVANCED_VIDEO_PROCESSING : MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING, 1);
    return attributes;
}

// Whether a failure is the file's or the system's rather than the reader's refusal
// of a set-up: a second open would meet it again, or read the file again.
bool system_failure(HRESULT status) {
    constexpr std::uint32_t statuses[] = {
        0x80070002u,  // ERROR_FILE_NOT_FOUND
        0x80070003u,  // ERROR_PATH_NOT_FOUND
        0x80070004u,  // ERROR_TOO_MANY_OPEN_FILES
        0x80070005u,  // ERROR_ACCESS_DENIED
        0x8007000Eu,  // E_OUTOFMEMORY
        0x80070020u,  // ERROR_SHARING_VIOLATION
        0x800703E3u,  // ERROR_OPERATION_ABORTED (a stop)
    };
    for (std::uint32_t known : statuses)
        if (static_cast<std::uint32_t>(status) == known) return true;
    return file_read_failed(status);
}

// The source reader with advanced video processing, or with the plain kind where a
// system refuses the reader with the advanced one. A failure of the file or the
// system is the answer: the second open would only read it again.
HRESULT open_reader(const std::wstring& path, ComRef<IMFSourceReader>& reader) {
    HRESULT status = E_FAIL;
    for (bool advanced : {true, false}) {
        status = open_media_file(path, processing_attributes(advanced).get(), reader);
        if (SUCCEEDED(status) || system_failure(status)) break;
    }
    return status;
}

// Everything one run holds, and its one failure exit: the reader released, then the line.
struct ProbeRun {
    ProbeOptions options;
    ComRef<IMFSourceReader> reader;

    int fail(const std::string& message) {
        reader.reset();
        return report_failure(message);
    }
};

int probe(ProbeRun& run, const ArgList& args, CommonOptions& common) {
    // The entry gives the usage line for a run without FILE.
    parse_probe_options(args, run.options);
    const ProbeOptions& options = run.options;
    HRESULT status = open_reader(options.path, run.reader);
    if (FAILED(status)) return run.fail(failure_with_status("Media Foundation cannot open the file", status));

    const double duration = duration_seconds(run.reader.get());
    const VideoInfo video = describe_video(run.reader.get());
    const AudioInfo audio = describe_audio(run.reader.get());

    const PassProgress progress{&common.progress, duration};
    RunningFigures figures = start_figures(options);
    VideoPassResult video_pass;
    if (video.present) {
        if (std::string message = run_video_pass(run.reader.get(), video, figures, video_pass, progress);
            !message.empty())
            return run.fail(message);
    }
    AudioPassResult audio_pass;
    if (audio.present) {
        if (std::string message = run_audio_pass(run.reader.get(), audio, figures, audio_pass, progress);
            !message.empty())
            return run.fail(message);
    }
    run.reader.reset();

    std::string document = "{\"ok\": true, \"error\": \"\", \"duration\": " + fixed(duration, 6) +
                           ", \"video\": " + video_object(video, video_pass) +
                           ", \"audio\": " + audio_object(audio, audio_pass) +
                           // A stream that is not there lists nothing.
                           figure_members(figures) + "}";
    // A stop in the last read, or in a pass whose read failure only ends it.
    if (os::stop_requested()) return report_failure(os::stop_message());
    write_result_line(document);
    return 0;
}

}  // namespace

bool parse_probe_options(const ArgList& args, ProbeOptions& options) {
    if (args.size() < 2) return false;
    options.path = args[1];
    for (const std::wstring& arg : args) {
        for (const ProbeFigure& figure : probe_figures())
            if (arg == figure.flag) options.*figure.option = true;
    }
    return true;
}

int run_probe(const ArgList& args, CommonOptions& common) {
    ProbeRun run;
    // The reader is released on the way out, before the line.
    return guard_out_of_memory([&] { return probe(run, args, common); }, [&] { return run.fail(out_of_memory); });
}
