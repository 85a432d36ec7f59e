#include "mp4/writer.h"

namespace {

// AAC Low Complexity, profile level 2 (MPEG-4 audioProfileLevelIndication 0x29).
constexpr UINT32 aac_lc_profile_level = 0x29;

// Stereo AAC at 160 kbit/s, mono at 96 kbit/s.
UINT32 aac_bytes_per_second(std::int32_t channels) {
    return channels == 2 ? 20000u : 12000u;
}

// A media type that could not be created is never offered to the writer; the step
// fails with the message of its writer call, as if the writer had run out of memory.
constexpr HRESULT no_media_type = E_OUTOFMEMORY;

}  // namespace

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
    type->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, static_cast<UINT32>(channels * 2));
    type->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, static_cast<UINT32>(channels * sample_rate * 2));
    return type;
}

AacStreamResult add_aac_stream(Mp4Writer& writer, std::int32_t sample_rate, std::int32_t channels,
                               const std::wstring& language) {
    AacStreamResult result;
    {
        ComRef<IMFMediaType> output = make_aac_output_type(sample_rate, channels);
        if (output && !language.empty()) output->SetString(MF_SD_LANGUAGE, language.c_str());
        result.status = output ? writer.sink_writer->AddStream(output.get(), &writer.audio_stream) : no_media_type;
        if (FAILED(result.status)) return result;
    }
    result.failed_step = AacStreamStep::set_input;
    ComRef<IMFMediaType> input = make_pcm_input_type(sample_rate, channels);
    result.status =
        input ? writer.sink_writer->SetInputMediaType(writer.audio_stream, input.get(), nullptr) : no_media_type;
    if (SUCCEEDED(result.status)) writer.has_audio_stream = true;
    return result;
}

HRESULT create_sink_writer(Mp4Writer& writer, IMFAttributes* attributes) {
    HRESULT status = create_part_file(writer.file);
    if (FAILED(status)) return status;
    status = MFCreateSinkWriterFromURL(writer.file.part_path.c_str(), nullptr, attributes, writer.sink_writer.put());
    if (FAILED(status)) discard_output(writer);
    return status;
}

void shut_down_media_sink(Mp4Writer& writer) {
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
    remove_part_file(writer.file);
}
