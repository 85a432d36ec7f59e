// The sink writer's state machine: streams are added (or, over a fragmented media
// sink, taken from it) and given their input types while configuring, BeginWriting
// opens the encoders and writes the header, WriteSample hands each sample to its
// stream, Finalize flushes the encoders and closes the file. The first failure after
// configuring is final, and so is a shut down of the media sink: every call after it
// fails with MF_E_SHUTDOWN.
#include "platform/ffmpeg/writer/sink_writer.h"

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/ffmpeg/core/media_types.h"
#include "platform/ffmpeg/core/stream_description.h"
#include "platform/ffmpeg/writer/aac_encoder.h"
#include "platform/ffmpeg/writer/encode_packets.h"
#include "platform/ffmpeg/writer/fragmented_sink.h"
#include "platform/ffmpeg/writer/media_sink.h"
#include "platform/ffmpeg/writer/rate_control.h"
#include "platform/ffmpeg/writer/writer_stream.h"
#include "platform/os.h"

namespace mfx {

bool storable_target(IMFMediaType* target_type) {
    GUID major{}, subtype{};
    if (!read_attribute(target_type, MF_MT_MAJOR_TYPE, major) || !read_attribute(target_type, MF_MT_SUBTYPE, subtype))
        return false;
    AVCodecID codec = codec_for_subtype(subtype);
    bool video = major == MFMediaType_Video &&
                 (codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC || codec == AV_CODEC_ID_AV1);
    bool audio = major == MFMediaType_Audio && (codec == AV_CODEC_ID_AAC || codec == AV_CODEC_ID_MP3);
    if (video) {
        UINT32 width = 0, height = 0;
        return SUCCEEDED(MFGetAttributeSize(target_type, MF_MT_FRAME_SIZE, &width, &height)) && width && height;
    }
    UINT32 rate = 0, channels = 0;
    return audio && read_attribute(target_type, MF_MT_AUDIO_SAMPLES_PER_SECOND, rate) && rate &&
           read_attribute(target_type, MF_MT_AUDIO_NUM_CHANNELS, channels) && channels;
}

namespace {

class SinkWriter final : public RefCounted<IMFSinkWriter> {
public:
    SinkWriter(Mp4FileRef file, bool hardware_allowed, bool host_times)
        : file_(std::move(file)), hardware_allowed_(hardware_allowed), host_times_(host_times) {
        ++file_->writers;
    }
    ~SinkWriter() override { --file_->writers; }
    SinkWriter(const SinkWriter&) = delete;
    SinkWriter& operator=(const SinkWriter&) = delete;

    // Over a fragmented media sink: its streams, fixed, and the sink itself as the
    // writer's media sink service.
    HRESULT take_sink_streams(IMFMediaSink* sink, const std::vector<IMFMediaType*>& types);

    HRESULT QueryInterface(REFIID riid, void** object) override;
    HRESULT AddStream(IMFMediaType* target_type, DWORD* stream_index) override;
    HRESULT SetInputMediaType(DWORD stream_index, IMFMediaType* input_type,
                              IMFAttributes* encoding_parameters) override;
    HRESULT GetServiceForStream(DWORD stream_index, REFGUID service, REFIID riid, void** object) override;
    HRESULT BeginWriting() override;
    HRESULT WriteSample(DWORD stream_index, IMFSample* sample) override;
    HRESULT Finalize() override;

private:
    enum class State { configuring, writing, finalized, failed };

    HRESULT choose_conversion(WriterStream& stream, IMFMediaType* input_type, const GUID& in_sub);
    HRESULT open_stream(WriterStream& s);
    HRESULT fail(HRESULT hr);
    HRESULT push_stream(IMFMediaType* target_type);
    AVFormatContext* output() const { return file_->muxer.get(); }

    Mp4FileRef file_;
    Owned<IMFMediaSink> media_sink_;  // the sink the writer was made over, if any
    bool hardware_allowed_;
    bool host_times_;  // QM_SINK_WRITER_HOST_TIMES: video kept in 100-ns ticks
    std::vector<std::unique_ptr<WriterStream>> streams_;
    State state_ = State::configuring;
    HRESULT failure_ = S_OK;
};

HRESULT SinkWriter::QueryInterface(REFIID riid, void** object) {
    return query_from(riid, object, {&IID_IMFSinkWriter});
}

HRESULT SinkWriter::AddStream(IMFMediaType* target_type, DWORD* stream_index) {
    if (HRESULT hr = injected_fault("IMFSinkWriter::AddStream"); FAILED(hr)) return hr;
    if (!target_type || !stream_index) return E_POINTER;
    if (file_->shut_down) return MF_E_SHUTDOWN;
    if (state_ != State::configuring) return MF_E_INVALIDREQUEST;
    // A sink made with its streams has them fixed: Windows' MPEG-4 sinks do not support
    // AddStreamSink (learn.microsoft.com, MFCreateMPEG4MediaSink, Remarks), which is
    // MF_E_STREAMSINKS_FIXED (IMFMediaSink::AddStreamSink).
    if (media_sink_) return MF_E_STREAMSINKS_FIXED;
    if (!storable_target(target_type)) return MF_E_INVALIDMEDIATYPE;
    if (HRESULT hr = push_stream(target_type); FAILED(hr)) return hr;
    *stream_index = static_cast<DWORD>(streams_.size() - 1);
    return S_OK;
}

HRESULT SinkWriter::push_stream(IMFMediaType* target_type) {
    auto stream = std::make_unique<WriterStream>();
    stream->output_type = copy_media_type(target_type);
    if (!stream->output_type) return E_OUTOFMEMORY;
    streams_.push_back(std::move(stream));
    return S_OK;
}

HRESULT SinkWriter::take_sink_streams(IMFMediaSink* sink, const std::vector<IMFMediaType*>& types) {
    for (IMFMediaType* type : types)
        if (HRESULT hr = push_stream(type); FAILED(hr)) return hr;
    sink->AddRef();
    media_sink_.reset(sink);
    return S_OK;
}

HRESULT SinkWriter::SetInputMediaType(DWORD stream_index, IMFMediaType* input_type,
                                      IMFAttributes* encoding_parameters) {
    if (HRESULT hr = injected_fault("IMFSinkWriter::SetInputMediaType"); FAILED(hr)) return hr;
    if (!input_type) return E_POINTER;
    if (file_->shut_down) return MF_E_SHUTDOWN;
    if (state_ != State::configuring) return MF_E_INVALIDREQUEST;
    if (stream_index >= streams_.size()) return MF_E_INVALIDSTREAMNUMBER;
    WriterStream& stream = *streams_[stream_index];
    GUID out_major{}, in_major{}, in_sub{};
    read_attribute(stream.output_type.get(), MF_MT_MAJOR_TYPE, out_major);
    if (!read_attribute(input_type, MF_MT_MAJOR_TYPE, in_major) || !read_attribute(input_type, MF_MT_SUBTYPE, in_sub) ||
        in_major != out_major)
        return MF_E_INVALIDMEDIATYPE;
    Owned<IMFMediaType> input = copy_media_type(input_type);
    if (!input) return E_OUTOFMEMORY;
    if (HRESULT hr = choose_conversion(stream, input_type, in_sub); FAILED(hr)) return hr;
    // The encoder's output type is set here, as on Windows: the parameters are the
    // settings it takes before that.
    if (stream.kind == StreamKind::video_encode) {
        take_encoding_parameters(encoding_parameters, *stream.settings);
        prefer_rate_control(stream.candidates, *stream.settings);
    }
    stream.input_type = std::move(input);
    return S_OK;
}

// The same subtype in and out is a pass-through; NV12 to H.264 and PCM to AAC are
// encodes, with the encoders that can serve them.
HRESULT SinkWriter::choose_conversion(WriterStream& stream, IMFMediaType* input_type, const GUID& in_sub) {
    IMFMediaType* output = stream.output_type.get();
    GUID out_sub{};
    read_attribute(output, MF_MT_SUBTYPE, out_sub);
    if (in_sub == out_sub) {
        stream.kind = StreamKind::passthrough;
        stream.candidates.clear();
        return S_OK;
    }
    StreamKind kind;
    if (is_encoded_video(out_sub) && in_sub == MFVideoFormat_NV12) {
        if (HRESULT hr = nv12_input_acceptable(output, input_type); FAILED(hr)) return hr;
        stream.candidates = video_encoders(out_sub, hardware_allowed_);
        stream.host_times = host_times_;
        kind = StreamKind::video_encode;
    } else if (out_sub == MFAudioFormat_AAC && in_sub == MFAudioFormat_PCM) {
        if (HRESULT hr = accept_pcm(output, input_type); FAILED(hr)) return hr;
        stream.candidates = aac_encoders();
        kind = StreamKind::audio_encode;
    } else {
        return MF_E_TOPO_CODEC_NOT_FOUND;
    }
    if (stream.candidates.empty()) return MF_E_TOPO_CODEC_NOT_FOUND;
    stream.kind = kind;
    return S_OK;
}

HRESULT SinkWriter::GetServiceForStream(DWORD stream_index, REFGUID service, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (HRESULT hr = injected_fault("IMFSinkWriter::GetServiceForStream"); FAILED(hr)) return hr;
    if (file_->shut_down) return MF_E_SHUTDOWN;
    if (stream_index == MF_SINK_WRITER_MEDIASINK) {
        if (service != GUID_NULL) return MF_E_UNSUPPORTED_SERVICE;
        if (riid != IID_IMFMediaSink) return E_NOINTERFACE;
        return media_sink_ ? media_sink_->QueryInterface(riid, object) : create_media_sink(file_, object);
    }
    if (stream_index >= streams_.size()) return MF_E_INVALIDSTREAMNUMBER;
    WriterStream& stream = *streams_[stream_index];
    if (service != GUID_NULL || stream.kind == StreamKind::passthrough || stream.candidates.empty())
        return MF_E_UNSUPPORTED_SERVICE;
    if (riid == IID_ICodecAPI) return create_codec_api(stream.settings, stream.candidates.front().codec, object);
    if (riid == IID_IMFTransform) return create_encoder_transform(stream.candidates.front(), object);
    return E_NOINTERFACE;
}

HRESULT SinkWriter::BeginWriting() {
    if (HRESULT hr = injected_fault("IMFSinkWriter::BeginWriting"); FAILED(hr)) return hr;
    if (file_->shut_down) return MF_E_SHUTDOWN;
    if (state_ != State::configuring) return MF_E_INVALIDREQUEST;
    if (streams_.empty()) return MF_E_SINK_NO_STREAMS;
    for (auto& stream : streams_) {
        if (HRESULT hr = open_stream(*stream); FAILED(hr)) return fail(hr);
        stream->cut_at_key = file_->fragmented && stream->stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    }
    if (HRESULT hr = write_mp4_header(*file_, streams_); FAILED(hr)) return fail(hr);
    state_ = State::writing;
    return S_OK;
}

HRESULT SinkWriter::WriteSample(DWORD stream_index, IMFSample* sample) {
    if (HRESULT hr = injected_fault("IMFSinkWriter::WriteSample"); FAILED(hr)) return hr;
    if (!sample) return E_POINTER;
    if (file_->shut_down) return MF_E_SHUTDOWN;
    if (state_ == State::failed) return failure_;
    if (state_ != State::writing) return MF_E_INVALIDREQUEST;
    if (stream_index >= streams_.size()) return MF_E_INVALIDSTREAMNUMBER;
    LONGLONG time = 0;
    if (FAILED(sample->GetSampleTime(&time))) return MF_E_NO_SAMPLE_TIMESTAMP;
    WriterStream& stream = *streams_[stream_index];
    AVFormatContext* output = this->output();
    HRESULT hr = S_OK;
    switch (stream.kind) {
        case StreamKind::video_encode: hr = write_video(stream, sample, time, output); break;
        case StreamKind::audio_encode: hr = write_audio(stream, sample, time, output); break;
        case StreamKind::passthrough: hr = write_passthrough(stream, sample, time, output); break;
    }
    return FAILED(hr) ? fail(hr) : S_OK;
}

HRESULT SinkWriter::Finalize() {
    if (HRESULT hr = injected_fault("IMFSinkWriter::Finalize"); FAILED(hr)) return hr;
    if (file_->shut_down) return MF_E_SHUTDOWN;
    if (state_ == State::failed) return failure_;
    if (state_ != State::writing) return MF_E_INVALIDREQUEST;
    for (auto& stream : streams_) {
        HRESULT hr = S_OK;
        if (stream->kind == StreamKind::audio_encode) hr = drain_audio_fifo(*stream, true, output());
        if (SUCCEEDED(hr) && stream->encoder) hr = encode_frame(*stream, nullptr, output());
        if (FAILED(hr)) return fail(hr);
    }
    if (HRESULT hr = finish_mp4_output(*file_); FAILED(hr)) return fail(hr);
    state_ = State::finalized;
    return S_OK;
}

HRESULT SinkWriter::open_stream(WriterStream& s) {
    AVStream* stream = avformat_new_stream(output(), nullptr);
    if (!stream) return E_OUTOFMEMORY;
    s.stream = stream;
    apply_language(stream, s.output_type.get());
    switch (s.kind) {
        case StreamKind::video_encode: return open_video_encoder(s);
        case StreamKind::audio_encode: return open_aac_encoder(s);
        case StreamKind::passthrough: return describe_passthrough(s);
    }
    return E_UNEXPECTED;
}

HRESULT SinkWriter::fail(HRESULT hr) {
    state_ = State::failed;
    failure_ = hr;
    return hr;
}

// A writer over `file` with the attributes both creation calls read: hardware
// transforms allowed, the host's own sample times (QM_SINK_WRITER_HOST_TIMES).
SinkWriter* new_sink_writer(Mp4FileRef file, IMFAttributes* attributes) {
    UINT32 hardware = 0, host_times = 0;
    read_attribute(attributes, MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS, hardware);
    read_attribute(attributes, QM_SINK_WRITER_HOST_TIMES, host_times);
    return new (std::nothrow) SinkWriter(std::move(file), hardware != 0, host_times != 0);
}

}  // namespace

}  // namespace mfx

HRESULT MFCreateSinkWriterFromURL(LPCWSTR url, IMFByteStream* byte_stream, IMFAttributes* attributes,
                                  IMFSinkWriter** sink_writer) {
    using namespace mfx;
    if (!sink_writer) return E_POINTER;
    *sink_writer = nullptr;
    if (HRESULT hr = injected_fault("MFCreateSinkWriterFromURL"); FAILED(hr)) return hr;
    if (!url || !*url) return E_INVALIDARG;
    prepare_ffmpeg();

    std::string path = os::native_path(url);
    GUID container{};
    if (read_attribute(attributes, MF_TRANSCODE_CONTAINERTYPE, container)) {
        if (container != MFTranscodeContainerType_MPEG4) return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
    } else if (!is_mp4_name(path)) {
        return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
    }
    Mp4FileRef file;
    if (HRESULT hr = create_mp4_output(path, byte_stream, file); FAILED(hr)) return hr;
    auto* writer = new_sink_writer(std::move(file), attributes);
    if (!writer) return E_OUTOFMEMORY;
    *sink_writer = writer;
    return S_OK;
}

HRESULT MFCreateSinkWriterFromMediaSink(IMFMediaSink* media_sink, IMFAttributes* attributes,
                                        IMFSinkWriter** sink_writer) {
    using namespace mfx;
    if (!sink_writer) return E_POINTER;
    *sink_writer = nullptr;
    if (HRESULT hr = injected_fault("MFCreateSinkWriterFromMediaSink"); FAILED(hr)) return hr;
    if (!media_sink) return E_INVALIDARG;
    FragmentedSinkParts parts;
    if (HRESULT hr = fragmented_sink_parts(media_sink, parts); FAILED(hr)) return hr;
    Owned<SinkWriter> writer(new_sink_writer(parts.file, attributes));
    if (!writer) return E_OUTOFMEMORY;
    if (HRESULT hr = writer->take_sink_streams(media_sink, parts.types); FAILED(hr)) return hr;
    *sink_writer = writer.release();
    return S_OK;
}
