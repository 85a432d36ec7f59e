#include "mp4/writer.h"

#include "base/result.h"
#include "mp4/faststart.h"
#include "mp4/fragmented_finish.h"
#include "mp4/output_file.h"
#include "mp4/part_stream.h"
#include "platform/os.h"

namespace {

// AAC Low Complexity, profile level 2 (MPEG-4 audioProfileLevelIndication 0x29).
constexpr UINT32 aac_lc_profile_level = 0x29;

// Stereo AAC at 160 kbit/s, mono at 96 kbit/s.
UINT32 aac_bytes_per_second(std::int32_t channels) {
    // The attribute counts bytes: 160000 / 8 = 20000 and 96000 / 8 = 12000. A channel count other
    // than 2 gets the mono figure.
    return channels == 2 ? 20000u : 12000u;
}

// A media type that could not be created is never offered to the writer; the step
// fails with the message of its writer call, as if the writer had run out of memory.
constexpr HRESULT no_media_type = E_OUTOFMEMORY;

}  // namespace

// An empty reference means that the type could not be created; add_aac_stream turns that into
// no_media_type.
ComRef<IMFMediaType> make_aac_output_type(std::int32_t sample_rate, std::int32_t channels) {
    ComRef<IMFMediaType> type;
    if (FAILED(MFCreateMediaType(type.put())) || !type) return type;
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    type->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_AAC);
    type->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
    type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, static_cast<UINT32>(sample_rate));
    type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, static_cast<UINT32>(channels));
    type->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, aac_bytes_per_second(channels));
    type->SetUINT32(MF_MT_AAC_AUDIO_PROFILE_LEVEL_INDICATION, aac_lc_profile_level);
    return type;
}

ComRef<IMFMediaType> make_pcm_input_type(std::int32_t sample_rate, std::int32_t channels) {
    ComRef<IMFMediaType> type;
    if (FAILED(MFCreateMediaType(type.put())) || !type) return type;
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    type->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_PCM);
    type->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
    type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, static_cast<UINT32>(sample_rate));
    type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, static_cast<UINT32>(channels));
    // A block is one 16-bit sample for each channel, so stereo has 4 bytes, and at 48000 Hz 48000
    // * 4 = 192000 bytes per second.
    type->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, static_cast<UINT32>(channels * 2));
    type->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, static_cast<UINT32>(channels * sample_rate * 2));
    return type;
}

AacStreamResult add_aac_stream(Mp4Writer& writer, IMFMediaType* output, std::int32_t sample_rate,
                               std::int32_t channels) {
    AacStreamResult result;
    // A fragmented sink has the stream from its creation.
    if (!writer.media_sink) {
        result.status = output ? writer.sink_writer->AddStream(output, &writer.audio_stream) : no_media_type;
        if (FAILED(result.status)) return result;
    }
    result.failed_step = AacStreamStep::set_input;
    ComRef<IMFMediaType> input = make_pcm_input_type(sample_rate, channels);
    result.status =
        input ? writer.sink_writer->SetInputMediaType(writer.audio_stream, input.get(), nullptr) : no_media_type;
    if (SUCCEEDED(result.status)) writer.has_audio_stream = true;
    return result;
}

Mp4Writer::Mp4Writer() : file(std::make_unique<OutputFile>()) {}
// Defined here because the header only declares OutputFile, and unique_ptr needs the whole type to
// delete it. Members go in reverse order, so `sink_writer` is released before `file`.
Mp4Writer::~Mp4Writer() = default;

namespace {

// The messages of the output file itself, each made here only.
std::string cannot_create(HRESULT status) {
    return failure_with_status("cannot create the MP4 file", status);
}

std::string finalising_failed(HRESULT status) {
    return failure_with_status("finalising the MP4 failed", status);
}

// The output types of both streams, made before the writer.
struct StreamTypes {
    ComRef<IMFMediaType> video;
    ComRef<IMFMediaType> audio;  // null without audio
};

std::string make_stream_types(const Mp4Request& request, StreamTypes& types) {
    HRESULT status = request.video_output_type(types.video);
    if (SUCCEEDED(status) && !types.video) status = no_media_type;
    if (FAILED(status)) return request.video_rejected(status);
    if (request.audio_channels <= 0) return {};
    types.audio = make_aac_output_type(request.audio_rate, request.audio_channels);
    if (!types.audio) return failure_with_status(request.aac_stream_failed, no_media_type);
    if (!request.audio_language.empty()) types.audio->SetString(MF_SD_LANGUAGE, request.audio_language.c_str());
    return {};
}

// The part file and the sink writer on it. A fragmented file is written by the
// fragmented MP4 sink, made with both output types because its streams are fixed at
// creation (learn.microsoft.com, MFCreateFMPEG4MediaSink: the byte stream "must be
// writable and support seeking"), and a writer over that sink, which the writer record
// holds until it shuts it down.
HRESULT create_writer(Mp4Writer& writer, const Mp4Request& request, IMFAttributes* attributes,
                      const StreamTypes& types) {
    OutputFile& file = *writer.file;
    if (!request.fragmented) {
        HRESULT status = create_part_file(file);
        if (SUCCEEDED(status))
            status = MFCreateSinkWriterFromURL(part_path(file).c_str(), file.stream.get(), attributes,
                                               writer.sink_writer.put());
        return status;
    }
    HRESULT status = create_held_part_file(file);
    if (SUCCEEDED(status))
        status =
            MFCreateFMPEG4MediaSink(file.stream.get(), types.video.get(), types.audio.get(), writer.media_sink.put());
    if (SUCCEEDED(status))
        status = MFCreateSinkWriterFromMediaSink(writer.media_sink.get(), attributes, writer.sink_writer.put());
    // The writer's streams are the sink's stream sinks: video first, then audio (the
    // MPEG-4 sinks take "a maximum of one video stream and one audio stream").
    writer.video_stream = 0;
    writer.audio_stream = 1;
    return status;
}

// One set-up attempt on a new part file for the chosen destination; empty on success
// (writing has begun).
std::string open_attempt(Mp4Writer& writer, const Mp4Request& request, bool allow_hardware) {
    ComRef<IMFAttributes> attributes;
    HRESULT status = MFCreateAttributes(attributes.put(), 4);
    if (FAILED(status) || !attributes) {
        if (!FAILED(status)) status = E_POINTER;
        return request.name_attribute_store
                   ? "MFCreateAttributes failed " + hresult_text(status) + std::string(status_note(status))
                   : cannot_create(status);
    }
    attributes->SetUINT32(MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS, allow_hardware ? 1 : 0);
    attributes->SetGUID(MF_TRANSCODE_CONTAINERTYPE, MFTranscodeContainerType_MPEG4);
    if (request.host_times) attributes->SetUINT32(QM_SINK_WRITER_HOST_TIMES, 1);

    StreamTypes types;
    if (std::string message = make_stream_types(request, types); !message.empty()) return message;
    status = create_writer(writer, request, attributes.get(), types);
    attributes.reset();
    if (FAILED(status)) return cannot_create(status);
    if (!writer.media_sink) {
        status = writer.sink_writer->AddStream(types.video.get(), &writer.video_stream);
        if (FAILED(status)) return request.video_rejected(status);
    }
    if (std::string message = request.set_video_input(writer, types.video.get()); !message.empty()) return message;
    if (types.audio) {
        AacStreamResult added = add_aac_stream(writer, types.audio.get(), request.audio_rate, request.audio_channels);
        if (FAILED(added.status))
            return failure_with_status(
                added.failed_step == AacStreamStep::add_stream ? request.aac_stream_failed : request.aac_input_failed,
                added.status);
    }

    status = writer.sink_writer->BeginWriting();
    if (FAILED(status)) return failure_with_status("BeginWriting failed", status);
    writer.hardware_allowed = allow_hardware;
    return {};
}

}  // namespace

std::string open_mp4(Mp4Writer& writer, const Mp4Request& request) {
    const char* refusal = nullptr;
    if (HRESULT status = choose_destination(request.out_path, *writer.file, refusal); FAILED(status))
        return refusal ? std::string(refusal) : cannot_create(status);
    writer.faststart = request.faststart;
    writer.fragmented = request.fragmented;
    writer.finish = request.finish;
    std::string message = open_attempt(writer, request, request.allow_hardware);
    if (!message.empty() && request.allow_hardware) {
        // The software attempt starts on a part file of its own.
        discard_output(writer);
        message = open_attempt(writer, request, false);
    }
    if (!message.empty()) discard_output(writer);
    return message;
}

std::string finish_mp4(Mp4Writer& writer, const std::function<std::string(const Mp4Finished&)>& make_line,
                       std::string& line, const std::function<void(const char*)>& on_phase) {
    if (on_phase) on_phase("finalising");
    Mp4Finished finished;
    const std::int64_t start = os::performance_counter();
    const HRESULT finalized = writer.sink_writer->Finalize();
    // A failed Finalize leaves the file open: the clean-up shuts the writer's media sink down.
    if (FAILED(finalized)) {
        discard_output(writer);
        return finalising_failed(finalized);
    }
    // Finalize is not documented to close the file: the writer and its media sink
    // ended (shut_down_media_sink keeps the order each kind of writer asks for) and
    // the byte stream closed before the file is rewritten, measured and renamed.
    shut_down_media_sink(writer);
    writer.sink_writer.reset();
    writer.finalized_bytes = bytes_written(writer);
    close_part_stream(*writer.file);
    if (writer.fragmented && writer.finish) {
        // One rewrite makes the ordinary MP4, with its index first when asked.
        if (on_phase) on_phase("finishing");
        finished.finalize_ms = static_cast<double>(os::performance_counter() - start) * 1000.0 /
                               static_cast<double>(os::performance_frequency());
        return finish_fragmented(writer, make_line, finished, line);
    }
    if (writer.faststart && !writer.fragmented) {
        if (on_phase) on_phase("fast_start");
        const IndexFirstResult moved = put_index_first(*writer.file);
        if (moved.stopped || FAILED(moved.status)) {
            discard_output(writer);
            // Opening the rewrite's files waits out a brief hold until a stop.
            return moved.stopped || os::stop_requested() ? os::stop_message() : finalising_failed(moved.status);
        }
    }
    // Finalising includes the fast start rewrite.
    finished.finalize_ms = static_cast<double>(os::performance_counter() - start) * 1000.0 /
                           static_cast<double>(os::performance_frequency());

    if (!part_file_size(*writer.file, finished.bytes)) finished.bytes = 0;
    line = make_line(finished);
    // The rewrite's first part file that the system would not remove stays beside --out:
    // the line names it (its last member), so that the host can remove it.
    if (!writer.file->left.empty()) {
        const std::wstring& left = writer.file->left;
        line.insert(line.size() - 1,
                    ", \"part_file_left\": \"" + json_escape(os::utf16_to_utf8(left.data(), left.size())) + "\"");
    }
    // A stop that came while finalising still leaves what was there before.
    if (os::stop_requested()) {
        discard_output(writer);
        return os::stop_message();
    }
    if (HRESULT placed = put_in_place(*writer.file); FAILED(placed)) {
        discard_output(writer);
        // The rename's retries end at a stop.
        return os::stop_requested() ? os::stop_message() : finalising_failed(placed);
    }
    return {};
}

// Microsoft's page on IMFByteStream::GetCurrentPosition names Write, BeginWrite, Seek and
// SetCurrentPosition among the calls that move the position, so the sink's own writes
// move it as they reach the stream.
std::int64_t bytes_written(const Mp4Writer& writer) {
    IMFByteStream* stream = writer.file->stream.get();
    QWORD position = 0, length = 0;
    if (!stream) return writer.finalized_bytes;
    if (FAILED(stream->GetCurrentPosition(&position))) return 0;
    // Finalising seeks back to patch a size, leaving the position short of the end.
    if (SUCCEEDED(stream->GetLength(&length)) && length > position) position = length;
    return static_cast<std::int64_t>(position);
}

void shut_down_media_sink(Mp4Writer& writer) {
    if (writer.media_sink) {
        // "Release the sink writer before calling Shutdown on the media sink. (The sink
        // writer does not shut down the media sink.)" (learn.microsoft.com,
        // MFCreateSinkWriterFromMediaSink, Remarks). Shutdown releases what the sink
        // uses, the byte stream among it, which its owner closes only after this.
        writer.sink_writer.reset();
        writer.media_sink->Shutdown();
        writer.media_sink.reset();
        return;
    }
    if (!writer.sink_writer) return;
    ComRef<IMFMediaSink> media_sink;
    if (SUCCEEDED(writer.sink_writer->GetServiceForStream(MF_SINK_WRITER_MEDIASINK, GUID_NULL, IID_IMFMediaSink,
                                                          media_sink.put_void())) &&
        media_sink)
        media_sink->Shutdown();
}

void discard_output(Mp4Writer& writer) {
    shut_down_media_sink(writer);
    writer.sink_writer.reset();
    OutputFile& file = *writer.file;
    // Nothing recorded is lost to an error; a stop is the host's own choice.
    if (file.fragments && file.fragments->fragments > 0 && !file.part_name.empty() && !os::stop_requested()) {
        close_part_stream(file);
        file.kept = part_path(file);
        file.part_name.clear();
        return;
    }
    remove_part_file(file);
}

std::string part_file_left(Mp4Writer& writer) {
    if (!writer.file->kept.empty()) {
        std::string note =
            "; the recording so far is in " + os::utf16_to_utf8(writer.file->kept.data(), writer.file->kept.size());
        writer.file->kept.clear();
        return note;
    }
    if (writer.file->left.empty()) return {};
    std::string note = "; the part file " + os::utf16_to_utf8(writer.file->left.data(), writer.file->left.size()) +
                       " could not be removed";
    writer.file->left.clear();
    return note;
}
