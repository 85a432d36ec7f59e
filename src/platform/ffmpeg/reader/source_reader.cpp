// MFCreateSourceReaderFromByteStream and the source reader's streams: which are
// selected, their types, and the reads that pump packets from the container to them.
#include "platform/ffmpeg/reader/source_reader.h"

#include <new>
#include <utility>
#include <vector>

#include "platform/ffmpeg/core/hns_time.h"
#include "platform/ffmpeg/core/media_types.h"
#include "platform/ffmpeg/core/stop_check.h"
#include "platform/ffmpeg/core/stream_description.h"
#include "platform/ffmpeg/reader/compressed_output.h"
#include "platform/ffmpeg/reader/media_source.h"
#include "platform/ffmpeg/reader/stream_decoder.h"

namespace mfx {

namespace {

class SourceReader final : public RefCounted<IMFSourceReader> {
public:
    SourceReader(ResolvedSource source, bool convert_any)
        : stream_(std::move(source.stream)),
          formats_(source.formats),
          convert_any_(convert_any),
          container_(std::move(source.container)) {}

    HRESULT open();

    HRESULT QueryInterface(REFIID riid, void** object) override;
    HRESULT SetStreamSelection(DWORD stream_index, BOOL selected) override;
    HRESULT GetNativeMediaType(DWORD stream_index, DWORD media_type_index, IMFMediaType** media_type) override;
    HRESULT GetCurrentMediaType(DWORD stream_index, IMFMediaType** media_type) override;
    HRESULT SetCurrentMediaType(DWORD stream_index, DWORD* reserved, IMFMediaType* media_type) override;
    HRESULT SetCurrentPosition(REFGUID time_format, REFPROPVARIANT position) override;
    HRESULT ReadSample(DWORD stream_index, DWORD control_flags, DWORD* actual_stream_index, DWORD* stream_flags,
                       LONGLONG* timestamp, IMFSample** sample) override;
    HRESULT GetPresentationAttribute(DWORD stream_index, REFGUID attribute, PROPVARIANT* value) override;

private:
    ReaderStream* resolve(DWORD stream_index);
    DWORD index_of(const ReaderStream& wanted) const;
    ReaderStream* by_av_index(int av_index);
    const AVStream& av_stream(const ReaderStream& stream) const;
    HRESULT wanted_streams(DWORD stream_index, std::vector<ReaderStream*>& wanted);
    void select(ReaderStream& stream, bool selected);
    void apply_discard();
    HRESULT rewind();
    void pump();
    void end_container();

    static constexpr int max_retries = 1000;
    int64_t limited_at_ = -1;  // where the last packet past the stream cap was left out
    static constexpr int max_stalled_packets = 100000;

    Owned<IMFByteStream> stream_;
    const char* formats_;       // the container family the resolver found
    bool convert_any_ = false;  // advanced video processing: any picture becomes NV12
    bool failed_ = false;       // the reader raised MF_SOURCE_READERF_ERROR
    std::unique_ptr<Container> container_;
    PacketHandle packet_;
    std::vector<std::unique_ptr<ReaderStream>> streams_;
    bool container_ended_ = false;
    HRESULT read_error_ = S_OK;  // the demuxer failed before the end of the file
    int retries_ = 0;
    int64_t last_position_ = -1;
    int stalled_ = 0;
};

HRESULT SourceReader::open() {
    if (!container_) return E_POINTER;
    packet_.reset(av_packet_alloc());
    if (!packet_) return E_OUTOFMEMORY;
    AVFormatContext* format = container_->format;
    bool first_video = true, first_audio = true;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream& stream = *format->streams[i];
        AVMediaType kind = stream.codecpar->codec_type;
        // Cover art travels as a one-picture video stream; it is no video.
        bool video = kind == AVMEDIA_TYPE_VIDEO && !(stream.disposition & AV_DISPOSITION_ATTACHED_PIC);
        if (!video && kind != AVMEDIA_TYPE_AUDIO) continue;
        auto state = std::make_unique<ReaderStream>();
        state->av_index = static_cast<int>(i);
        state->video = video;
        state->native_type = native_type_of(stream);
        if (!state->native_type) return E_OUTOFMEMORY;
        state->current_type = copy_media_type(state->native_type.get());
        // The first stream of each kind is selected, as a media source does.
        bool& first = video ? first_video : first_audio;
        state->selected = first;
        first = false;
        streams_.push_back(std::move(state));
    }
    apply_discard();
    return S_OK;
}

HRESULT SourceReader::QueryInterface(REFIID riid, void** object) {
    return query_from(riid, object, {&IID_IMFSourceReader});
}

HRESULT SourceReader::SetStreamSelection(DWORD stream_index, BOOL selected) {
    if (HRESULT hr = injected_fault("IMFSourceReader::SetStreamSelection"); FAILED(hr)) return hr;
    if (stream_index == MF_SOURCE_READER_ALL_STREAMS) {
        for (auto& stream : streams_) select(*stream, selected != FALSE);
    } else {
        ReaderStream* stream = resolve(stream_index);
        if (!stream) return MF_E_INVALIDSTREAMNUMBER;
        select(*stream, selected != FALSE);
    }
    apply_discard();
    return S_OK;
}

HRESULT SourceReader::GetNativeMediaType(DWORD stream_index, DWORD media_type_index, IMFMediaType** media_type) {
    if (!media_type) return E_POINTER;
    *media_type = nullptr;
    if (HRESULT hr = injected_fault("IMFSourceReader::GetNativeMediaType"); FAILED(hr)) return hr;
    ReaderStream* stream = resolve(stream_index);
    if (!stream) return MF_E_INVALIDSTREAMNUMBER;
    if (media_type_index > 0) return MF_E_NO_MORE_TYPES;
    Owned<IMFMediaType> copy = copy_media_type(stream->native_type.get());
    if (!copy) return E_OUTOFMEMORY;
    *media_type = copy.release();
    return S_OK;
}

HRESULT SourceReader::GetCurrentMediaType(DWORD stream_index, IMFMediaType** media_type) {
    if (!media_type) return E_POINTER;
    *media_type = nullptr;
    if (HRESULT hr = injected_fault("IMFSourceReader::GetCurrentMediaType"); FAILED(hr)) return hr;
    ReaderStream* stream = resolve(stream_index);
    if (!stream) return MF_E_INVALIDSTREAMNUMBER;
    Owned<IMFMediaType> copy = copy_media_type(stream->current_type.get());
    if (!copy) return E_OUTOFMEMORY;
    *media_type = copy.release();
    return S_OK;
}

HRESULT SourceReader::SetCurrentMediaType(DWORD stream_index, DWORD*, IMFMediaType* media_type) {
    if (!media_type) return E_POINTER;
    if (HRESULT hr = injected_fault("IMFSourceReader::SetCurrentMediaType"); FAILED(hr)) return hr;
    ReaderStream* stream = resolve(stream_index);
    if (!stream) return MF_E_INVALIDSTREAMNUMBER;
    GUID major{}, subtype{}, native_subtype{};
    if (FAILED(media_type->GetGUID(MF_MT_MAJOR_TYPE, &major)) ||
        major != (stream->video ? MFMediaType_Video : MFMediaType_Audio))
        return MF_E_INVALIDMEDIATYPE;
    if (FAILED(media_type->GetGUID(MF_MT_SUBTYPE, &subtype))) return MF_E_INVALIDMEDIATYPE;
    stream->native_type->GetGUID(MF_MT_SUBTYPE, &native_subtype);
    if (stream->video && subtype == MFVideoFormat_NV12) return set_nv12(*stream, av_stream(*stream), convert_any_);
    if (!stream->video && subtype == MFAudioFormat_PCM) {
        UINT32 bits = 8 * pcm16_bytes, native_bits = 0;
        media_type->GetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, &bits);
        stream->native_type->GetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, &native_bits);
        // Stored PCM is the answer only in the width asked for; 8-, 24- and 32-bit
        // samples are converted like any other decoded audio.
        if (native_subtype == MFAudioFormat_PCM && bits == native_bits) return set_compressed(*stream);
        if (bits != 8 * pcm16_bytes) return MF_E_INVALIDMEDIATYPE;
        return set_pcm(*stream, av_stream(*stream));
    }
    if (subtype == native_subtype) return set_compressed(*stream);
    return MF_E_INVALIDMEDIATYPE;
}

HRESULT SourceReader::SetCurrentPosition(REFGUID time_format, REFPROPVARIANT position) {
    if (HRESULT hr = injected_fault("IMFSourceReader::SetCurrentPosition"); FAILED(hr)) return hr;
    if (time_format != GUID_NULL || position.vt != VT_I8) return E_INVALIDARG;
    for (auto& stream : streams_) flush_stream(*stream);
    container_ended_ = false;
    if (position.hVal.QuadPart <= 0) {
        // The container that could not be opened again is left where the last read
        // left it, often at its end: reading on would pass that for the end of the
        // file. The reads fail with the cause instead (a stop's abort aside, which
        // leaves the reader as it was).
        const HRESULT rewound = rewind();
        if (FAILED(rewound) && rewound != HRESULT_OPERATION_ABORTED) read_error_ = rewound;
        return rewound;
    }
    int64_t target = av_rescale_q(position.hVal.QuadPart, hns_time_base, AV_TIME_BASE_Q);
    if (container_->format->start_time != AV_NOPTS_VALUE) target += container_->format->start_time;
    if (avformat_seek_file(container_->format, -1, INT64_MIN, target, target, 0) < 0) return E_FAIL;
    return S_OK;
}

// Opening the container again from the byte stream's first byte puts it exactly where
// a fresh reader starts, which no seek can promise for every format. It is the file
// already open, never the path again: a file put in its place meanwhile is not read.
HRESULT SourceReader::rewind() {
    std::unique_ptr<Container> reopened;
    if (HRESULT hr = open_container(stream_.get(), reopened, formats_); FAILED(hr)) return hr;
    // A file rewritten in place meanwhile is not the one these streams describe.
    if (!same_streams(*container_->format, *reopened->format)) return MF_E_INVALIDREQUEST;
    container_ = std::move(reopened);
    apply_discard();
    return S_OK;
}

HRESULT SourceReader::ReadSample(DWORD stream_index, DWORD, DWORD* actual_stream_index, DWORD* stream_flags,
                                 LONGLONG* timestamp, IMFSample** sample) {
    if (stream_flags) *stream_flags = 0;
    if (timestamp) *timestamp = 0;
    if (sample) *sample = nullptr;
    if (HRESULT hr = injected_fault("IMFSourceReader::ReadSample"); FAILED(hr)) return hr;
    if (!sample) return E_POINTER;
    std::vector<ReaderStream*> wanted;
    if (HRESULT hr = wanted_streams(stream_index, wanted); FAILED(hr)) return hr;
    // A reader in error gives nothing more: only the flag, with S_OK, as Windows does.
    if (FAILED(injected_fault("IMFSourceReader::ReadSample:MF_SOURCE_READERF_ERROR"))) failed_ = true;
    if (failed_) {
        if (stream_flags) *stream_flags = MF_SOURCE_READERF_ERROR;
        return S_OK;
    }

    for (;;) {
        // One read may pump through much of the file (packets of streams nobody
        // reads, damaged data the demuxer skips): a stop ends it.
        if (work_cancelled()) return HRESULT_OPERATION_ABORTED;
        // A failed read puts the reader in error, as Windows' reader does: the call
        // fails with the cause and raises the flag, and later calls give the flag alone.
        HRESULT error = read_error_;
        for (ReaderStream* stream : wanted)
            if (SUCCEEDED(error)) error = stream->error;
        if (FAILED(error)) {
            failed_ = true;
            if (stream_flags) *stream_flags = MF_SOURCE_READERF_ERROR;
            return error;
        }
        for (ReaderStream* stream : wanted) {
            if (!stream->ready.empty()) {
                ReadySample next = std::move(stream->ready.front());
                stream->ready.pop_front();
                if (next.new_type) {
                    stream->current_type = std::move(next.new_type);
                    if (stream_flags) *stream_flags = MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED;
                }
                LONGLONG time = 0;
                next.sample->GetSampleTime(&time);
                if (timestamp) *timestamp = time;
                if (actual_stream_index) *actual_stream_index = index_of(*stream);
                *sample = next.sample.release();
                return S_OK;
            }
        }
        if (container_ended_) break;
        pump();
    }
    if (actual_stream_index) *actual_stream_index = index_of(*wanted.front());
    if (stream_flags) *stream_flags = MF_SOURCE_READERF_ENDOFSTREAM;
    return S_OK;
}

// The selected streams a read may answer from.
HRESULT SourceReader::wanted_streams(DWORD stream_index, std::vector<ReaderStream*>& wanted) {
    if (stream_index == MF_SOURCE_READER_ALL_STREAMS) {  // also the value of "any stream"
        for (auto& stream : streams_)
            if (stream->selected) wanted.push_back(stream.get());
        return wanted.empty() ? MF_E_INVALIDREQUEST : S_OK;
    }
    ReaderStream* stream = resolve(stream_index);
    if (!stream) return MF_E_INVALIDSTREAMNUMBER;
    if (!stream->selected) return MF_E_INVALIDREQUEST;
    wanted.push_back(stream);
    return S_OK;
}

HRESULT SourceReader::GetPresentationAttribute(DWORD stream_index, REFGUID attribute, PROPVARIANT* value) {
    if (!value) return E_POINTER;
    if (HRESULT hr = injected_fault("IMFSourceReader::GetPresentationAttribute"); FAILED(hr)) return hr;
    if (stream_index != MF_SOURCE_READER_MEDIASOURCE) {
        ReaderStream* stream = resolve(stream_index);
        if (!stream) return MF_E_INVALIDSTREAMNUMBER;
        // Of the stream descriptor's attributes, only the language.
        if (attribute == MF_SD_LANGUAGE) return stream_language(av_stream(*stream), value);
        return MF_E_ATTRIBUTENOTFOUND;
    }
    if (attribute != MF_PD_DURATION) return MF_E_ATTRIBUTENOTFOUND;
    int64_t duration = container_->format->duration;
    if (duration == AV_NOPTS_VALUE || duration < 0) return MF_E_ATTRIBUTENOTFOUND;
    value->vt = VT_UI8;
    value->uhVal.QuadPart = static_cast<ULONGLONG>(hns_from_ticks(duration, AV_TIME_BASE_Q));
    return S_OK;
}

ReaderStream* SourceReader::resolve(DWORD stream_index) {
    if (stream_index == MF_SOURCE_READER_FIRST_VIDEO_STREAM || stream_index == MF_SOURCE_READER_FIRST_AUDIO_STREAM) {
        bool video = stream_index == MF_SOURCE_READER_FIRST_VIDEO_STREAM;
        for (auto& stream : streams_)
            if (stream->video == video) return stream.get();
        return nullptr;
    }
    return stream_index < streams_.size() ? streams_[stream_index].get() : nullptr;
}

DWORD SourceReader::index_of(const ReaderStream& wanted) const {
    for (std::size_t i = 0; i < streams_.size(); ++i)
        if (streams_[i].get() == &wanted) return static_cast<DWORD>(i);
    return 0;
}

ReaderStream* SourceReader::by_av_index(int av_index) {
    for (auto& stream : streams_)
        if (stream->av_index == av_index) return stream.get();
    return nullptr;
}

const AVStream& SourceReader::av_stream(const ReaderStream& stream) const {
    return *container_->format->streams[stream.av_index];
}

void SourceReader::select(ReaderStream& stream, bool selected) {
    if (stream.selected && !selected) stream.ready.clear();
    stream.selected = selected;
}

// Streams nobody reads are not even demuxed.
void SourceReader::apply_discard() {
    AVFormatContext* format = container_->format;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        ReaderStream* stream = by_av_index(static_cast<int>(i));
        format->streams[i]->discard = stream && stream->selected ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
}

// Reads one packet and hands it to its stream; at the end of the container the
// decoders are drained. Every call moves through the file or ends it, so a reader
// never loops without progress.
void SourceReader::pump() {
    AVFormatContext* format = container_->format;
    int rc = av_read_frame(format, packet_.get());
    if (rc == AVERROR(EAGAIN) && ++retries_ < max_retries) return;
    // A packet of a stream past the cap, which the demuxer could not add: it is left
    // out, and the demuxer has moved on past it.
    if (rc == AVERROR(ENOMEM) && stream_limit_reached(*format)) {
        const int64_t position = avio_tell(format->pb);
        if (position != limited_at_) {
            limited_at_ = position;
            return;
        }
    }
    retries_ = 0;
    // A read a stop cut short is no end of the file: the decoders are not drained.
    if (rc < 0 && work_cancelled()) return;
    // Only the end of the file is the end; any other failure fails the read.
    if (rc == AVERROR_EOF && SUCCEEDED(container_->read_error)) {
        end_container();
        return;
    }
    if (rc < 0) {
        read_error_ = demux_failure(*container_, rc);
        return;
    }
    // A damaged index can make a demuxer hand out packets without moving through
    // the file; that many in a row is the end of what can be read.
    int64_t position = avio_tell(format->pb);
    stalled_ = position == last_position_ ? stalled_ + 1 : 0;
    last_position_ = position;
    if (stalled_ > max_stalled_packets) {
        av_packet_unref(packet_.get());
        end_container();
        return;
    }
    ReaderStream* stream = by_av_index(packet_->stream_index);
    if (stream && stream->selected) {
        if (stream->output == ReaderOutput::compressed)
            queue_compressed(*stream, *packet_, av_stream(*stream));
        else
            decode(*stream, av_stream(*stream), packet_.get());
    }
    av_packet_unref(packet_.get());
}

void SourceReader::end_container() {
    container_ended_ = true;
    for (auto& stream : streams_) {
        if (stream->selected && stream->decoder && !stream->decoder_drained)
            decode(*stream, av_stream(*stream), nullptr);
    }
}

}  // namespace

HRESULT reader_attributes(IMFAttributes* attributes, bool& convert_any) {
    convert_any = false;
    if (!attributes) return S_OK;
    // MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING converts only to RGB32 on Windows, so
    // for NV12 it adds nothing to what a decoder gives by itself.
    UINT32 advanced = 0;
    attributes->GetUINT32(MF_SOURCE_READER_ENABLE_ADVANCED_VIDEO_PROCESSING, &advanced);
    if (advanced == 0) return S_OK;
    // A system without advanced video processing refuses the reader (tests stand in for one).
    if (HRESULT hr = injected_fault("MF_SOURCE_READER_ENABLE_ADVANCED_VIDEO_PROCESSING"); FAILED(hr)) return hr;
    convert_any = true;
    return S_OK;
}

}  // namespace mfx

namespace mfx {
namespace {

HRESULT create_reader(ResolvedSource source, bool convert_any, IMFSourceReader** source_reader) {
    Owned<SourceReader> reader(new (std::nothrow) SourceReader(std::move(source), convert_any));
    if (!reader) return E_OUTOFMEMORY;
    if (HRESULT hr = reader->open(); FAILED(hr)) return hr;
    *source_reader = reader.release();
    return S_OK;
}

}  // namespace
}  // namespace mfx

HRESULT MFCreateSourceReaderFromByteStream(IMFByteStream* byte_stream, IMFAttributes* attributes,
                                           IMFSourceReader** source_reader) {
    if (!source_reader) return E_POINTER;
    *source_reader = nullptr;
    if (!byte_stream) return E_POINTER;
    if (HRESULT hr = mfx::injected_fault("MFCreateSourceReaderFromByteStream"); FAILED(hr)) return hr;
    mfx::prepare_ffmpeg();
    bool convert_any = false;
    if (HRESULT hr = mfx::reader_attributes(attributes, convert_any); FAILED(hr)) return hr;
    mfx::ResolvedSource source;
    if (HRESULT hr = mfx::resolve_byte_stream(byte_stream, nullptr, MF_RESOLUTION_MEDIASOURCE, source); FAILED(hr))
        return hr;
    return mfx::create_reader(std::move(source), convert_any, source_reader);
}

HRESULT MFCreateSourceReaderFromMediaSource(IMFMediaSource* media_source, IMFAttributes* attributes,
                                            IMFSourceReader** source_reader) {
    if (!source_reader) return E_POINTER;
    *source_reader = nullptr;
    if (!media_source) return E_POINTER;
    if (HRESULT hr = mfx::injected_fault("MFCreateSourceReaderFromMediaSource"); FAILED(hr)) return hr;
    bool convert_any = false;
    if (HRESULT hr = mfx::reader_attributes(attributes, convert_any); FAILED(hr)) return hr;
    mfx::ResolvedSource source;
    if (HRESULT hr = mfx::take_media_source(media_source, source); FAILED(hr)) return hr;
    return mfx::create_reader(std::move(source), convert_any, source_reader);
}
