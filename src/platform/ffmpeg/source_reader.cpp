// MFCreateSourceReaderFromURL and the source reader of the work-alike: libavformat
// demuxes, libavcodec decodes, and each stream delivers either its compressed
// samples as stored or decoded NV12 / 16-bit PCM.
//
// The URL is always a local file. It is opened through the file protocol with an
// explicit "file:" prefix, so no other protocol prefix is ever interpreted, and
// only the container formats in `allowed_formats` are accepted. The demuxer is
// given no way to open anything else: every nested open is refused, so no media
// file can make the reader touch another file or a URL.
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "platform/ffmpeg/av_handles.h"
#include "platform/ffmpeg/com_object.h"
#include "platform/ffmpeg/decoded_frame_buffer.h"
#include "platform/ffmpeg/memory_buffer.h"
#include "platform/ffmpeg/source_reader.h"
#include "platform/os.h"

namespace mfx {

namespace {

// Media Foundation counts time in units of 100 nanoseconds, so one second is 10,000,000 of them.
constexpr AVRational hundred_ns{1, 10000000};

// Maps what avio_open2 returns for a file that will not open. Errors outside the listed ones come
// back as an unsupported byte stream, the same code open_container gives for a container it
// rejects.
HRESULT open_error(int averror) {
    switch (averror) {
        case AVERROR(ENOENT): return HRESULT_FILE_NOT_FOUND;
        case AVERROR(ENOTDIR): return HRESULT_PATH_NOT_FOUND;
        case AVERROR(EACCES):
        case AVERROR(EPERM): return HRESULT_ACCESS_DENIED;
        case AVERROR(ENAMETOOLONG): return HRESULT_INVALID_NAME;
        default: return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
    }
}

// The demuxer's way to open further files (segments, external references). A file
// we read never gets to open anything.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

// An open container: the format context over an I/O context we opened ourselves.
struct Container {
    // Either pointer may be null, because open_container fills them one after the other and can
    // return in between; the destructor copes with both being null.
    AVFormatContext* format = nullptr;
    AVIOContext* io = nullptr;

    Container() = default;
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;
    // The order matters: the format context reads through `io`, so it is closed while `io` still
    // exists. With AVFMT_FLAG_CUSTOM_IO set, avformat_close_input leaves the I/O context alone,
    // which is why it needs its own close here.
    ~Container() {
        avformat_close_input(&format);
        avio_closep(&io);
    }
};

// Opens the file, attaches the demuxer and reads the stream information. `opened` is assigned only
// on success, so a caller that already holds a container keeps it intact when this fails; on every
// early return the local container closes what was opened so far.
HRESULT open_container(const std::string& native_path, std::unique_ptr<Container>& opened) {
    auto container = std::make_unique<Container>();
    AVDictionary* io_options = nullptr;
    av_dict_set(&io_options, "protocol_whitelist", "file", 0);
    int rc = avio_open2(&container->io, ("file:" + native_path).c_str(), AVIO_FLAG_READ, nullptr, &io_options);
    // avio_open2 leaves the options it did not use in the dictionary, so it is freed before the
    // result is checked, on success and failure alike.
    av_dict_free(&io_options);
    if (rc < 0) return open_error(rc);

    container->format = avformat_alloc_context();
    if (!container->format) return E_OUTOFMEMORY;
    container->format->pb = container->io;
    // Marks `pb` as owned by the caller. Without the flag libavformat would close the I/O context
    // itself, and ~Container would then close it a second time.
    container->format->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Must be set before avformat_open_input, since a demuxer may already try to open further
    // files while it reads the header.
    container->format->io_open = refuse_nested_open;

    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", allowed_formats, 0);
    // The MP4 demuxer's external data references stay off, and relative ones
    // could not be resolved anyway.
    av_dict_set(&options, "enable_drefs", "0", 0);
    av_dict_set(&options, "use_absolute_path", "0", 0);
    // No URL is passed because `pb` already supplies the bytes. On failure libavformat frees the
    // context and nulls the pointer, so the destructor has only `io` left to close.
    rc = avformat_open_input(&container->format, nullptr, nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;  // the format context is already freed
    // Checks the demuxer that was really chosen against the same list, so the result does not rest
    // on the whitelist option alone.
    if (!container_format_allowed(container->format->iformat->name)) return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
    // Incomplete stream information is no reason to refuse the file: the streams
    // then simply describe less.
    avformat_find_stream_info(container->format, nullptr);
    opened = std::move(container);
    return S_OK;
}

// Unknown codecs get a subtype that still tells video from audio, so the stream can be listed and
// read as stored even when its codec has no entry here.
GUID subtype_of(const AVCodecParameters& codec) {
    switch (codec.codec_id) {
        case AV_CODEC_ID_H264: return MFVideoFormat_H264;
        case AV_CODEC_ID_HEVC: return MFVideoFormat_HEVC;
        case AV_CODEC_ID_AAC: return MFAudioFormat_AAC;
        case AV_CODEC_ID_MP3: return MFAudioFormat_MP3;
        // What Windows reads as WAVE_FORMAT_PCM: integer PCM of any width.
        case AV_CODEC_ID_PCM_U8:
        case AV_CODEC_ID_PCM_S16LE:
        case AV_CODEC_ID_PCM_S24LE:
        case AV_CODEC_ID_PCM_S32LE: return MFAudioFormat_PCM;
        case AV_CODEC_ID_PCM_F32LE: return MFAudioFormat_Float;
        default: return codec.codec_type == AVMEDIA_TYPE_VIDEO ? MFVideoFormat_Other : MFAudioFormat_Other;
    }
}

// Media Foundation stores sizes and ratios as two 32-bit halves of one 64-bit attribute, width or
// numerator on top. 1920 by 1080 becomes 0x0000078000000438.
UINT64 pack(UINT32 high, UINT32 low) {
    return (static_cast<UINT64>(high) << 32) | low;
}

// Rescales with 64-bit-safe arithmetic and rounding to nearest: 45000 in a time base of 1/90000 is
// half a second and gives 5,000,000. AV_NOPTS_VALUE is not a time, so callers test for it before
// they come here.
LONGLONG to_hundred_ns(int64_t value, AVRational time_base) {
    return av_rescale_q(value, time_base, hundred_ns);
}

// Returns an empty handle when memory runs out; callers must test it before use.
Owned<IMFMediaType> new_media_type() {
    return Owned<IMFMediaType>(new (std::nothrow) MediaTypeObject);
}

// Describes a stream as the container stores it. An attribute is set only when libavformat knows a
// usable value, so a missing attribute means unknown and never zero. The result is empty only when
// the type object itself could not be allocated.
Owned<IMFMediaType> native_type_of(const AVStream& stream) {
    Owned<IMFMediaType> type = new_media_type();
    if (!type) return type;
    const AVCodecParameters& codec = *stream.codecpar;
    bool video = codec.codec_type == AVMEDIA_TYPE_VIDEO;
    type->SetGUID(MF_MT_MAJOR_TYPE, video ? MFMediaType_Video : MFMediaType_Audio);
    type->SetGUID(MF_MT_SUBTYPE, subtype_of(codec));
    // The attribute is 32 bits wide, so a larger rate is left out instead of being cut off.
    if (codec.bit_rate > 0 && codec.bit_rate <= UINT32_MAX)
        type->SetUINT32(MF_MT_AVG_BITRATE, static_cast<UINT32>(codec.bit_rate));
    // The codec's setup data, passed on byte for byte for whoever consumes the compressed samples.
    if (codec.extradata && codec.extradata_size > 0)
        type->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, codec.extradata, static_cast<UINT32>(codec.extradata_size));
    if (video) {
        if (codec.width > 0 && codec.height > 0)
            type->SetUINT64(MF_MT_FRAME_SIZE,
                            pack(static_cast<UINT32>(codec.width), static_cast<UINT32>(codec.height)));
        // The average rate is preferred; r_frame_rate is libavformat's guess from the timestamps
        // and serves only when no average is known. If both are unusable the type carries no frame
        // rate.
        AVRational rate = stream.avg_frame_rate;
        if (rate.num <= 0 || rate.den <= 0) rate = stream.r_frame_rate;
        if (rate.num > 0 && rate.den > 0)
            type->SetUINT64(MF_MT_FRAME_RATE, pack(static_cast<UINT32>(rate.num), static_cast<UINT32>(rate.den)));
        AVRational aspect = codec.sample_aspect_ratio;
        if (aspect.num > 0 && aspect.den > 0)
            type->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO,
                            pack(static_cast<UINT32>(aspect.num), static_cast<UINT32>(aspect.den)));
        if (codec.codec_id == AV_CODEC_ID_H264 && codec.profile > 0)
            type->SetUINT32(MF_MT_MPEG2_PROFILE, static_cast<UINT32>(codec.profile));
    } else {
        if (codec.sample_rate > 0)
            type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, static_cast<UINT32>(codec.sample_rate));
        if (codec.ch_layout.nb_channels > 0)
            type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, static_cast<UINT32>(codec.ch_layout.nb_channels));
        // Compressed formats often leave the coded width at zero, in which case the raw width is
        // tried. If neither is known the attribute stays unset.
        int bits = codec.bits_per_coded_sample > 0 ? codec.bits_per_coded_sample : codec.bits_per_raw_sample;
        if (bits > 0) type->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, static_cast<UINT32>(bits));
        if (codec.block_align > 0) type->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, static_cast<UINT32>(codec.block_align));
        // Media Foundation wants bytes per second here while libavformat gives bits: 128000 bit/s
        // is stored as 16000.
        if (codec.bit_rate > 0 && codec.bit_rate / 8 <= UINT32_MAX)
            type->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, static_cast<UINT32>(codec.bit_rate / 8));
    }
    return type;
}

// Types cross the interface as copies, so a host that edits the type it received cannot change the
// reader's own record. A null `type` gives an empty type, and an empty handle means out of memory.
Owned<IMFMediaType> copy_of(IMFMediaType* type) {
    Owned<IMFMediaType> copy = new_media_type();
    if (copy && type) type->CopyAllItems(copy.get());
    return copy;
}

// More channels than this is no audio a host could want, and it keeps every
// buffer size far inside 32 bits.
constexpr int max_channels = 64;

// Selects the path a packet takes in pump(): `compressed` is queued as it is, the other two go
// through the decoder and then to deliver_video or deliver_audio.
enum class Output { compressed, nv12, pcm };

// Everything the reader keeps for one audio or video stream: its types, its decoding chain and the
// samples waiting to be read. `decoder` is set exactly when the output is nv12 or pcm, which
// decode() relies on as it does not test for null.
struct StreamState {
    // Index of the stream within libavformat. It differs from the position in `streams_`, which is
    // what the host uses, as soon as the file holds a stream the reader leaves out.
    int av_index = 0;
    bool video = false;
    bool selected = false;
    Output output = Output::compressed;
    Owned<IMFMediaType> native_type;
    // What ReadSample currently delivers. For decoded output it may gain attributes when the first
    // frame reveals what the container did not tell.
    Owned<IMFMediaType> current_type;

    CodecContextHandle decoder;
    bool decoder_drained = false;  // the decoder has given its last frame
    // NV12 output.
    std::shared_ptr<Nv12Converter> converter;
    // A numerator of zero means unknown; deliver_video then has no rate to derive a duration from.
    AVRational frame_rate{0, 1};
    // PCM output.
    ResamplerHandle resampler;
    // These three record the input the resampler was built for. prepare_resampler compares them
    // with each frame and rebuilds on a difference.
    int resampler_rate = 0;
    int resampler_format = -1;
    AVChannelLayout resampler_layout{};
    // Output rate and channel count, zero while unknown. Once set they stay fixed until the output
    // type is set anew, so later frames in another layout or rate are converted to the format
    // already announced.
    int out_rate = 0;
    int out_channels = 0;
    // End of the last decoded sample in 100 ns units, used as the time of a following one that has
    // no timestamp of its own.
    LONGLONG next_time = 0;

    // Samples in delivery order. pump() fills it for every selected stream, ReadSample takes from
    // the front.
    std::deque<Owned<IMFSample>> ready;
    // A failure met while pumping, kept until ReadSample asks for this stream; it is reported once
    // and then cleared.
    HRESULT error = S_OK;

    StreamState() = default;
    // Not copyable, because the channel layout may own heap storage that a plain copy would free
    // twice.
    StreamState(const StreamState&) = delete;
    StreamState& operator=(const StreamState&) = delete;
    ~StreamState() { av_channel_layout_uninit(&resampler_layout); }

    // Drops the converter together with the description of its input, so the next frame cannot
    // match a stale one and builds a new resampler.
    void reset_resampler() {
        resampler.reset();
        resampler_rate = 0;
        resampler_format = -1;
        av_channel_layout_uninit(&resampler_layout);
    }
};

// The reader works by pull: ReadSample looks in the `ready` queues and, while they are empty,
// calls pump(), which takes one packet from the container and sends it along the stream's output
// path back into a queue. open() must have succeeded before any other method is called, since they
// use `container_` without a test. The class has no lock of its own.
class SourceReader final : public RefCounted<IMFSourceReader> {
public:
    SourceReader(std::string native_path, bool video_processing)
        : native_path_(std::move(native_path)), video_processing_(video_processing) {}

    // Builds the stream list. A file with neither audio nor video still opens, with an empty list,
    // and each later stream lookup then fails.
    HRESULT open() {
        if (HRESULT hr = open_container(native_path_, container_); FAILED(hr)) return hr;
        packet_.reset(av_packet_alloc());
        if (!packet_) return E_OUTOFMEMORY;
        AVFormatContext* format = container_->format;
        bool first_video = true, first_audio = true;
        // Host indexes count only the streams kept here. In a file with data at 0, video at 1 and
        // audio at 2, the host sees video as 0 and audio as 1, with `av_index` 1 and 2.
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            const AVStream& stream = *format->streams[i];
            AVMediaType kind = stream.codecpar->codec_type;
            // Cover art travels as a one-picture video stream; it is no video.
            bool video = kind == AVMEDIA_TYPE_VIDEO && !(stream.disposition & AV_DISPOSITION_ATTACHED_PIC);
            if (!video && kind != AVMEDIA_TYPE_AUDIO) continue;
            auto state = std::make_unique<StreamState>();
            state->av_index = static_cast<int>(i);
            state->video = video;
            state->native_type = native_type_of(stream);
            if (!state->native_type) return E_OUTOFMEMORY;
            state->current_type = copy_of(state->native_type.get());
            // The first stream of each kind is selected, as a media source does.
            bool& first = video ? first_video : first_audio;
            state->selected = first;
            first = false;
            streams_.push_back(std::move(state));
        }
        apply_discard();
        return S_OK;
    }

    HRESULT QueryInterface(REFIID riid, void** object) override {
        return query_from(riid, object, {&IID_IMFSourceReader});
    }

    HRESULT SetStreamSelection(DWORD stream_index, BOOL selected) override {
        if (HRESULT hr = injected_fault("IMFSourceReader::SetStreamSelection"); FAILED(hr)) return hr;
        // Selecting all streams cannot fail on an index, even when the list is empty; a single
        // index must exist.
        if (stream_index == MF_SOURCE_READER_ALL_STREAMS) {
            for (auto& stream : streams_) select(*stream, selected != FALSE);
        } else {
            StreamState* stream = resolve(stream_index);
            if (!stream) return MF_E_INVALIDSTREAMNUMBER;
            select(*stream, selected != FALSE);
        }
        // libavformat reads the discard flags per packet, so a changed selection takes effect from
        // the next packet read.
        apply_discard();
        return S_OK;
    }

    HRESULT GetNativeMediaType(DWORD stream_index, DWORD media_type_index, IMFMediaType** media_type) override {
        // The output pointer is checked and cleared before anything can fail, so a host never
        // finds an old value in it after an error.
        if (!media_type) return E_POINTER;
        *media_type = nullptr;
        if (HRESULT hr = injected_fault("IMFSourceReader::GetNativeMediaType"); FAILED(hr)) return hr;
        StreamState* stream = resolve(stream_index);
        if (!stream) return MF_E_INVALIDSTREAMNUMBER;
        // Each stream has exactly one native type. This code is what ends a host's loop that
        // counts the type index upwards.
        if (media_type_index > 0) return MF_E_NO_MORE_TYPES;
        Owned<IMFMediaType> copy = copy_of(stream->native_type.get());
        if (!copy) return E_OUTOFMEMORY;
        *media_type = copy.release();
        return S_OK;
    }

    HRESULT GetCurrentMediaType(DWORD stream_index, IMFMediaType** media_type) override {
        if (!media_type) return E_POINTER;
        *media_type = nullptr;
        if (HRESULT hr = injected_fault("IMFSourceReader::GetCurrentMediaType"); FAILED(hr)) return hr;
        StreamState* stream = resolve(stream_index);
        if (!stream) return MF_E_INVALIDSTREAMNUMBER;
        Owned<IMFMediaType> copy = copy_of(stream->current_type.get());
        if (!copy) return E_OUTOFMEMORY;
        *media_type = copy.release();
        return S_OK;
    }

    // Only the major type, the subtype and, for PCM, the bit depth are read from the request.
    // Other attributes such as frame size or sample rate are ignored; the host learns the real
    // ones from GetCurrentMediaType. Success also flushes the stream, dropping samples already
    // queued for it.
    HRESULT SetCurrentMediaType(DWORD stream_index, DWORD*, IMFMediaType* media_type) override {
        if (!media_type) return E_POINTER;
        if (HRESULT hr = injected_fault("IMFSourceReader::SetCurrentMediaType"); FAILED(hr)) return hr;
        StreamState* stream = resolve(stream_index);
        if (!stream) return MF_E_INVALIDSTREAMNUMBER;
        GUID major{}, subtype{}, native_subtype{};
        if (FAILED(media_type->GetGUID(MF_MT_MAJOR_TYPE, &major)) ||
            major != (stream->video ? MFMediaType_Video : MFMediaType_Audio))
            return MF_E_INVALIDMEDIATYPE;
        if (FAILED(media_type->GetGUID(MF_MT_SUBTYPE, &subtype))) return MF_E_INVALIDMEDIATYPE;
        stream->native_type->GetGUID(MF_MT_SUBTYPE, &native_subtype);
        // Tested before the decoded formats, so a stream already stored as PCM that is asked for
        // PCM is passed through undecoded, at its stored sample width.
        if (subtype == native_subtype) return set_compressed(*stream);
        if (stream->video && subtype == MFVideoFormat_NV12) return set_nv12(*stream);
        if (!stream->video && subtype == MFAudioFormat_PCM) {
            // Preset so that a request without a bit depth counts as 16 bits, the one width the
            // resampler output is set up for.
            UINT32 bits = 16;
            media_type->GetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, &bits);
            if (bits != 16) return MF_E_INVALIDMEDIATYPE;
            return set_pcm(*stream);
        }
        return MF_E_INVALIDMEDIATYPE;
    }

    HRESULT SetCurrentPosition(REFGUID time_format, REFPROPVARIANT position) override {
        if (HRESULT hr = injected_fault("IMFSourceReader::SetCurrentPosition"); FAILED(hr)) return hr;
        // GUID_NULL as time format means 100 ns units, held in the signed 64-bit member of the
        // PROPVARIANT; nothing else is understood.
        if (time_format != GUID_NULL || position.vt != VT_I8) return E_INVALIDARG;
        // Queued samples, decoder state and resampler contents all belong to the old position and
        // must not be delivered after the jump.
        for (auto& stream : streams_) flush_stream(*stream);
        // Reading may have reached the end before; without this ReadSample would go on reporting
        // the end of the stream.
        container_ended_ = false;
        if (position.hVal.QuadPart <= 0) {
            // Opening the file again puts every container exactly where a fresh
            // reader starts, which no seek can promise for every format.
            std::unique_ptr<Container> reopened;
            if (HRESULT hr = open_container(native_path_, reopened); FAILED(hr)) return hr;
            // A file replaced in the meantime is not the one these streams describe.
            if (!same_streams(*container_->format, *reopened->format)) return MF_E_INVALIDREQUEST;
            // Replacing the container closes the old one. The indexes in `av_index` remain valid
            // because same_streams has just compared the two files stream by stream.
            container_ = std::move(reopened);
            // The new format context starts with default discard flags and knows nothing of the
            // host's selection.
            apply_discard();
            return S_OK;
        }
        // Seeking without a stream index counts in microseconds from the container's own start.
        // Position 50,000,000 (5 s) becomes 5,000,000, and in a file whose start_time is 1,400,000
        // the target is 6,400,000.
        int64_t target = av_rescale_q(position.hVal.QuadPart, hundred_ns, AVRational{1, AV_TIME_BASE});
        if (container_->format->start_time != AV_NOPTS_VALUE) target += container_->format->start_time;
        // The target is also the upper bound, so the seek lands at or before it. The first samples
        // may therefore be earlier than asked for, and the host has to pass over them itself.
        if (avformat_seek_file(container_->format, -1, INT64_MIN, target, target, 0) < 0) return E_FAIL;
        return S_OK;
    }

    // Blocks until a sample, an error or the end is there. The optional outputs may be null,
    // `sample` may not. Packets of other selected streams met on the way are queued in those
    // streams and wait for their own call.
    HRESULT ReadSample(DWORD stream_index, DWORD, DWORD* actual_stream_index, DWORD* stream_flags, LONGLONG* timestamp,
                       IMFSample** sample) override {
        if (stream_flags) *stream_flags = 0;
        if (timestamp) *timestamp = 0;
        if (sample) *sample = nullptr;
        if (HRESULT hr = injected_fault("IMFSourceReader::ReadSample"); FAILED(hr)) return hr;
        if (!sample) return E_POINTER;

        std::vector<StreamState*> wanted;
        if (stream_index == MF_SOURCE_READER_ALL_STREAMS) {  // also the value of "any stream"
            for (auto& stream : streams_)
                if (stream->selected) wanted.push_back(stream.get());
            // With nothing selected every packet would be discarded, so there is nothing to wait
            // for.
            if (wanted.empty()) return MF_E_INVALIDREQUEST;
        } else {
            StreamState* stream = resolve(stream_index);
            if (!stream) return MF_E_INVALIDSTREAMNUMBER;
            if (!stream->selected) return MF_E_INVALIDREQUEST;
            wanted.push_back(stream);
        }

        for (;;) {
            for (StreamState* stream : wanted) {
                // An error comes before samples already queued. Taking it out with exchange lets
                // the next call carry on with the stream.
                if (FAILED(stream->error)) return std::exchange(stream->error, S_OK);
                // With several wanted streams the one with the lower index wins when both have
                // samples; samples are not merged by timestamp.
                if (!stream->ready.empty()) {
                    Owned<IMFSample> next = std::move(stream->ready.front());
                    stream->ready.pop_front();
                    LONGLONG time = 0;
                    next->GetSampleTime(&time);
                    if (timestamp) *timestamp = time;
                    if (actual_stream_index) *actual_stream_index = index_of(*stream);
                    *sample = next.release();
                    return S_OK;
                }
            }
            // Tested only after the queues were searched, because the pump() that ends the
            // container may still have queued the last frames from the decoders.
            if (container_ended_) break;
            pump();
        }
        // The end is a success with a null sample and the flag set; further calls repeat it until
        // SetCurrentPosition clears `container_ended_`.
        if (actual_stream_index) *actual_stream_index = index_of(*wanted.front());
        if (stream_flags) *stream_flags = MF_SOURCE_READERF_ENDOFSTREAM;
        return S_OK;
    }

    // Knows the duration of the whole file and nothing else. A valid stream index gets "attribute
    // not found", an invalid one its own error.
    HRESULT GetPresentationAttribute(DWORD stream_index, REFGUID attribute, PROPVARIANT* value) override {
        if (!value) return E_POINTER;
        if (HRESULT hr = injected_fault("IMFSourceReader::GetPresentationAttribute"); FAILED(hr)) return hr;
        if (stream_index != MF_SOURCE_READER_MEDIASOURCE) {
            if (!resolve(stream_index)) return MF_E_INVALIDSTREAMNUMBER;
            return MF_E_ATTRIBUTENOTFOUND;
        }
        if (attribute != MF_PD_DURATION) return MF_E_ATTRIBUTENOTFOUND;
        // libavformat counts the duration in microseconds: 2,500,000 becomes 25,000,000 units of
        // 100 ns. An unknown duration is reported as a missing attribute, not as zero.
        int64_t duration = container_->format->duration;
        if (duration == AV_NOPTS_VALUE || duration < 0) return MF_E_ATTRIBUTENOTFOUND;
        value->vt = VT_UI8;
        value->uhVal.QuadPart = static_cast<ULONGLONG>(av_rescale_q(duration, AVRational{1, AV_TIME_BASE}, hundred_ns));
        return S_OK;
    }

private:
    // Turns a host index into a stream, or null. The "first" constants mean the first of that kind
    // in the file whether selected or not; other special constants are far above any real index
    // and fall out at the size check.
    StreamState* resolve(DWORD stream_index) {
        if (stream_index == MF_SOURCE_READER_FIRST_VIDEO_STREAM ||
            stream_index == MF_SOURCE_READER_FIRST_AUDIO_STREAM) {
            bool video = stream_index == MF_SOURCE_READER_FIRST_VIDEO_STREAM;
            for (auto& stream : streams_)
                if (stream->video == video) return stream.get();
            return nullptr;
        }
        return stream_index < streams_.size() ? streams_[stream_index].get() : nullptr;
    }

    // The inverse of a lookup by index. Callers pass streams out of `streams_`, so the final
    // return serves only to complete the function.
    DWORD index_of(const StreamState& wanted) const {
        for (std::size_t i = 0; i < streams_.size(); ++i)
            if (streams_[i].get() == &wanted) return static_cast<DWORD>(i);
        return 0;
    }

    // Null for streams the reader leaves out, such as subtitles, data or cover art; callers must
    // expect that.
    StreamState* by_av_index(int av_index) {
        for (auto& stream : streams_)
            if (stream->av_index == av_index) return stream.get();
        return nullptr;
    }

    // Compares the number of streams, their kinds and their codecs in order, which is what the
    // stored indexes and open decoders depend on. Sizes and rates are not compared.
    static bool same_streams(const AVFormatContext& a, const AVFormatContext& b) {
        if (a.nb_streams != b.nb_streams) return false;
        for (unsigned i = 0; i < a.nb_streams; ++i) {
            const AVCodecParameters& x = *a.streams[i]->codecpar;
            const AVCodecParameters& y = *b.streams[i]->codecpar;
            if (x.codec_type != y.codec_type || x.codec_id != y.codec_id) return false;
        }
        return true;
    }

    const AVStream& av_stream(const StreamState& stream) const { return *container_->format->streams[stream.av_index]; }

    // Deselecting throws away what was queued, so selecting the stream again does not bring back
    // old samples. The output type and the decoder are kept. Callers follow up with
    // apply_discard().
    void select(StreamState& stream, bool selected) {
        if (stream.selected && !selected) stream.ready.clear();
        stream.selected = selected;
    }

    // Streams nobody reads are not even demuxed.
    void apply_discard() {
        AVFormatContext* format = container_->format;
        // Walks libavformat's streams and not `streams_`, so that those the reader does not expose
        // are discarded too.
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            StreamState* stream = by_av_index(static_cast<int>(i));
            format->streams[i]->discard = stream && stream->selected ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
        }
    }

    // Returns a stream to its state before the first packet while keeping its output type and open
    // decoder.
    void flush_stream(StreamState& stream) {
        stream.ready.clear();
        stream.error = S_OK;
        // Also takes the decoder out of its drained state. After the end of a file it would
        // otherwise refuse every new packet, and so `decoder_drained` is cleared with it.
        if (stream.decoder) avcodec_flush_buffers(stream.decoder.get());
        stream.decoder_drained = false;
        stream.reset_resampler();
        stream.next_time = 0;
    }

    // Dropping the decoder here also keeps end_container() from draining a stream that now
    // delivers its packets as stored.
    HRESULT set_compressed(StreamState& stream) {
        flush_stream(stream);
        stream.decoder.reset();
        stream.converter.reset();
        stream.output = Output::compressed;
        stream.current_type = copy_of(stream.native_type.get());
        return stream.current_type ? S_OK : E_OUTOFMEMORY;
    }

    // Prepares the new decoder in a local handle and swaps it in only once it is open, so a
    // failure leaves the stream's present output working.
    HRESULT open_decoder(StreamState& stream) {
        const AVStream& av = av_stream(stream);
        const AVCodec* codec = avcodec_find_decoder(av.codecpar->codec_id);
        if (!codec) return MF_E_TOPO_CODEC_NOT_FOUND;
        CodecContextHandle decoder(avcodec_alloc_context3(codec));
        if (!decoder) return E_OUTOFMEMORY;
        // Copies size, format and setup data from the container; it must come before
        // avcodec_open2, as many decoders read their setup data while opening.
        if (avcodec_parameters_to_context(decoder.get(), av.codecpar) < 0) return MF_E_INVALIDMEDIATYPE;
        // Tells the decoder the unit of the packet timestamps, which stay in the stream's time
        // base all the way to frame_time().
        decoder->pkt_timebase = av.time_base;
        decoder->thread_count = 0;  // one thread per core
        decoder->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
        if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return MF_E_TOPO_CODEC_NOT_FOUND;
        // Flushes before the swap: queued samples of the old output type must not follow the
        // change of type.
        flush_stream(stream);
        stream.decoder = std::move(decoder);
        return S_OK;
    }

    // A negative format means the container did not say; it is let through, since nothing speaks
    // against it yet.
    static bool nv12_without_processing(int format) {
        return format < 0 || format == AV_PIX_FMT_NV12 || format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
    }

    // Everything that can be refused from the container's data is checked before open_decoder,
    // which is the point where the old output is given up.
    HRESULT set_nv12(StreamState& stream) {
        const AVStream& av = av_stream(stream);
        // Without video processing the reader gives only what a decoder can emit
        // as NV12 directly: 8-bit 4:2:0.
        if (!video_processing_ && !nv12_without_processing(av.codecpar->format)) return MF_E_INVALIDMEDIATYPE;
        Nv12Geometry geometry{av.codecpar->width, av.codecpar->height, 0};
        if (geometry.width < 0 || geometry.height < 0) return MF_E_INVALIDMEDIATYPE;
        // Rounds up to an even number: 1919 gives 1920 and 1920 stays. NV12 stores one pair of
        // chroma bytes for every two pixels, so a row of odd width needs the extra byte.
        geometry.stride = (geometry.width + 1) & ~1;
        // The sample size is announced as a 32-bit attribute.
        if (geometry.bytes() > UINT32_MAX) return MF_E_INVALIDMEDIATYPE;
        if (HRESULT hr = open_decoder(stream); FAILED(hr)) return hr;
        stream.output = Output::nv12;
        stream.converter.reset();
        // Without a size in the container no converter is made; deliver_video creates it from the
        // first frame.
        if (geometry.width > 0 && geometry.height > 0) stream.converter = std::make_shared<Nv12Converter>(geometry);
        stream.frame_rate =
            av.avg_frame_rate.num > 0 && av.avg_frame_rate.den > 0 ? av.avg_frame_rate : av.r_frame_rate;
        update_nv12_type(stream);
        return stream.current_type ? S_OK : E_OUTOFMEMORY;
    }

    // Rebuilds the NV12 type from scratch. Frame rate and pixel aspect come from the native type;
    // size, stride and sample size appear only once a converter exists. When memory runs out the
    // type is left empty, which set_nv12 tests for.
    void update_nv12_type(StreamState& stream) {
        Owned<IMFMediaType> type = new_media_type();
        if (!type) {
            stream.current_type.reset();
            return;
        }
        type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
        type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
        type->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
        UINT64 value = 0;
        if (SUCCEEDED(stream.native_type->GetUINT64(MF_MT_FRAME_RATE, &value)))
            type->SetUINT64(MF_MT_FRAME_RATE, value);
        if (SUCCEEDED(stream.native_type->GetUINT64(MF_MT_PIXEL_ASPECT_RATIO, &value)))
            type->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, value);
        if (stream.converter) {
            const Nv12Geometry& g = stream.converter->geometry();
            type->SetUINT64(MF_MT_FRAME_SIZE, pack(static_cast<UINT32>(g.width), static_cast<UINT32>(g.height)));
            type->SetUINT32(MF_MT_DEFAULT_STRIDE, static_cast<UINT32>(g.stride));
            type->SetUINT32(MF_MT_SAMPLE_SIZE, static_cast<UINT32>(g.bytes()));
            type->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, 1);
        }
        stream.current_type = std::move(type);
    }

    HRESULT set_pcm(StreamState& stream) {
        const AVCodecParameters& codec = *av_stream(stream).codecpar;
        // Zero channels or a zero rate pass, because they mean unknown and are filled in by the
        // first decoded frame.
        if (codec.ch_layout.nb_channels > max_channels || codec.sample_rate < 0) return MF_E_INVALIDMEDIATYPE;
        if (HRESULT hr = open_decoder(stream); FAILED(hr)) return hr;
        stream.output = Output::pcm;
        stream.out_rate = codec.sample_rate;
        stream.out_channels = codec.ch_layout.nb_channels;
        update_pcm_type(stream);
        return stream.current_type ? S_OK : E_OUTOFMEMORY;
    }

    // Announces 16-bit interleaved PCM with whatever is known so far. Stereo at 48000 Hz gives a
    // block of 4 bytes and 192000 bytes per second.
    void update_pcm_type(StreamState& stream) {
        Owned<IMFMediaType> type = new_media_type();
        if (!type) {
            stream.current_type.reset();
            return;
        }
        type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
        type->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_PCM);
        type->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
        type->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
        if (stream.out_rate > 0) type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, static_cast<UINT32>(stream.out_rate));
        if (stream.out_channels > 0) {
            UINT32 block = 2u * static_cast<UINT32>(stream.out_channels);
            type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, static_cast<UINT32>(stream.out_channels));
            type->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, block);
            type->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, block * static_cast<UINT32>(stream.out_rate));
        }
        stream.current_type = std::move(type);
    }

    // Reads one packet and hands it to its stream; at the end of the container the
    // decoders are drained. Every call moves through the file or ends it, so a
    // reader never loops without progress.
    void pump() {
        AVFormatContext* format = container_->format;
        int rc = av_read_frame(format, packet_.get());
        // A demuxer that asks to be called again gets another turn through ReadSample's loop. The
        // 1000th such answer in a row falls through and ends the container; any other result
        // resets the count.
        if (rc == AVERROR(EAGAIN) && ++retries_ < max_retries) return;
        retries_ = 0;
        // Read errors are treated like the end of the file: what was decoded before them is still
        // delivered.
        if (rc < 0) {
            end_container();
            return;
        }
        // A damaged index can make a demuxer hand out packets without moving
        // through the file; that many in a row is the end of what can be read.
        int64_t position = avio_tell(format->pb);
        // Counts packets in a row that left the read position where it was; one step forward
        // starts the count again. Several packets from one block of data are normal, hence the
        // high limit.
        stalled_ = position == last_position_ ? stalled_ + 1 : 0;
        last_position_ = position;
        if (stalled_ > max_stalled_packets) {
            // This return bypasses the unref at the end, and `packet_` must be empty before it is
            // used again.
            av_packet_unref(packet_.get());
            end_container();
            return;
        }
        // A packet may belong to a stream the reader does not expose, or one that is not selected;
        // it is then simply released.
        StreamState* stream = by_av_index(packet_->stream_index);
        if (stream && stream->selected) {
            if (stream->output == Output::compressed)
                queue_compressed(*stream, *packet_);
            else
                decode(*stream, packet_.get());
        }
        av_packet_unref(packet_.get());
    }

    void end_container() {
        container_ended_ = true;
        for (auto& stream : streams_) {
            // Draining twice would send the end marker to a decoder that has already finished, so
            // the flag is tested first.
            if (stream->selected && stream->decoder && !stream->decoder_drained) decode(*stream, nullptr);
            // Comes after the decoder was drained, because its last frames still pass through the
            // resampler.
            if (stream->selected && stream->output == Output::pcm) drain_resampler(*stream);
        }
    }

    // Copies the packet into a buffer of its own, since pump() releases the packet right
    // afterwards.
    void queue_compressed(StreamState& stream, const AVPacket& packet) {
        AVRational time_base = av_stream(stream).time_base;
        MemoryBuffer* created = nullptr;
        if (packet.size < 0 || FAILED(MemoryBuffer::create(static_cast<DWORD>(packet.size), &created))) {
            stream.error = E_OUTOFMEMORY;
            return;
        }
        // Takes over the reference, so each later return frees the buffer; `created` remains
        // usable as long as this handle lives.
        Owned<IMFMediaBuffer> buffer(created);
        if (packet.size > 0) std::memcpy(created->data(), packet.data, static_cast<std::size_t>(packet.size));
        created->SetCurrentLength(static_cast<DWORD>(packet.size));
        Owned<IMFSample> sample(new (std::nothrow) Sample);
        if (!sample) {
            stream.error = E_OUTOFMEMORY;
            return;
        }
        sample->AddBuffer(buffer.get());
        // Each timestamp stands in for the other when only one is stored. With neither, the sample
        // carries no time and ReadSample reports 0.
        int64_t pts = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
        int64_t dts = packet.dts != AV_NOPTS_VALUE ? packet.dts : pts;
        if (pts != AV_NOPTS_VALUE) sample->SetSampleTime(to_hundred_ns(pts, time_base));
        if (packet.duration > 0) sample->SetSampleDuration(to_hundred_ns(packet.duration, time_base));
        // Streams with B-frames may start with a negative decode time. The attribute is unsigned,
        // so -1024 in 1/12800 becomes -800,000 and is stored as its two's complement; reading it
        // back as signed restores it.
        if (dts != AV_NOPTS_VALUE)
            sample->SetUINT64(MFSampleExtension_DecodeTimestamp, static_cast<UINT64>(to_hundred_ns(dts, time_base)));
        sample->SetUINT32(MFSampleExtension_CleanPoint, (packet.flags & AV_PKT_FLAG_KEY) ? 1 : 0);
        stream.ready.push_back(std::move(sample));
    }

    // Sends one packet (null: the end) and collects every frame that is ready.
    // Damaged data is skipped the way a player conceals it; only running out of
    // memory fails the stream.
    void decode(StreamState& stream, const AVPacket* packet) {
        AVCodecContext* decoder = stream.decoder.get();
        // Two attempts are enough: after receive_frames has emptied the decoder, it must accept
        // the packet by the rules of the libavcodec interface.
        for (int attempt = 0; attempt < 2; ++attempt) {
            int rc = avcodec_send_packet(decoder, packet);
            if (rc == AVERROR(EAGAIN)) {
                receive_frames(stream);  // the decoder wants its output taken first
                continue;
            }
            if (rc == AVERROR(ENOMEM)) stream.error = E_OUTOFMEMORY;
            break;
        }
        // Takes the output at once, so the decoder normally has room when the next packet comes.
        // After a null packet this runs to the end and sets `decoder_drained`.
        receive_frames(stream);
    }

    void receive_frames(StreamState& stream) {
        AVCodecContext* decoder = stream.decoder.get();
        // Limits the errors within one call, so a decoder that fails again and again without
        // asking for input cannot hold the loop.
        constexpr int max_errors = 64;
        for (int errors = 0; errors < max_errors;) {
            // A fresh frame each time, because deliver_video moves the frame into the sample's
            // buffer.
            FrameHandle frame(av_frame_alloc());
            if (!frame) {
                stream.error = E_OUTOFMEMORY;
                return;
            }
            int rc = avcodec_receive_frame(decoder, frame.get());
            if (rc == AVERROR(EAGAIN)) return;
            if (rc == AVERROR_EOF) {
                stream.decoder_drained = true;
                return;
            }
            if (rc < 0) {
                if (rc == AVERROR(ENOMEM)) {
                    stream.error = E_OUTOFMEMORY;
                    return;
                }
                ++errors;
                continue;
            }
            if (stream.output == Output::nv12)
                deliver_video(stream, std::move(frame));
            else
                deliver_audio(stream, frame.get());
        }
    }

    // `known` separates a real time of zero from a missing one, for which 0 is returned as well.
    // The decoder's best effort value is preferred as it repairs gaps in the stored timestamps.
    LONGLONG frame_time(const StreamState& stream, const AVFrame& frame, bool& known) const {
        int64_t ts = frame.best_effort_timestamp != AV_NOPTS_VALUE ? frame.best_effort_timestamp : frame.pts;
        known = ts != AV_NOPTS_VALUE;
        return known ? to_hundred_ns(ts, av_stream(stream).time_base) : 0;
    }

    void deliver_video(StreamState& stream, FrameHandle frame) {
        if (!stream.converter) {
            // The container gave no frame size: the first frame sets it.
            Nv12Geometry geometry{frame->width, frame->height, (frame->width + 1) & ~1};
            // A frame without usable size is dropped and the next one gets its chance to set the
            // geometry.
            if (geometry.width <= 0 || geometry.height <= 0 || geometry.bytes() > UINT32_MAX) return;
            stream.converter = std::make_shared<Nv12Converter>(geometry);
            update_nv12_type(stream);
        }
        bool known = false;
        LONGLONG time = frame_time(stream, *frame, known);
        LONGLONG duration = 0;
        // The stored duration comes first. Otherwise one frame period is used: at 25/1 the inverse
        // is 1/25 s, which is 400,000 units. With neither known the duration stays 0 and is not
        // set on the sample.
        if (frame->pkt_duration > 0)
            duration = to_hundred_ns(frame->pkt_duration, av_stream(stream).time_base);
        else if (stream.frame_rate.num > 0 && stream.frame_rate.den > 0)
            duration = av_rescale_q(1, av_inv_q(stream.frame_rate), hundred_ns);
        if (!known) time = stream.next_time;  // no time stored: right after the last frame
        stream.next_time = time + duration;

        // The frame moves into the buffer here and must not be touched afterwards, which is why
        // its time and duration were read above.
        Owned<IMFMediaBuffer> buffer(new (std::nothrow) DecodedFrameBuffer(std::move(frame), stream.converter));
        Owned<IMFSample> sample(new (std::nothrow) Sample);
        if (!buffer || !sample) {
            stream.error = E_OUTOFMEMORY;
            return;
        }
        sample->AddBuffer(buffer.get());
        sample->SetSampleTime(time);
        if (duration > 0) sample->SetSampleDuration(duration);
        // Every decoded picture can be shown without the ones before it, whatever kind of frame it
        // was in the file.
        sample->SetUINT32(MFSampleExtension_CleanPoint, 1);
        stream.ready.push_back(std::move(sample));
    }

    // Makes sure the stream's resampler fits this frame, building a new one only when rate, sample
    // format or layout changed. On false the stream has either its old resampler or none, and the
    // caller drops the frame.
    bool prepare_resampler(StreamState& stream, const AVFrame& frame) {
        AVChannelLayout in{};
        // Some files give only a channel count. The default layout for that number is then
        // assumed, stereo for two, because the resampler needs to know which channel is which.
        if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || !av_channel_layout_check(&frame.ch_layout))
            av_channel_layout_default(&in, frame.ch_layout.nb_channels);
        else if (av_channel_layout_copy(&in, &frame.ch_layout) < 0)
            return false;
        bool same = stream.resampler && stream.resampler_rate == frame.sample_rate &&
                    stream.resampler_format == frame.format &&
                    !av_channel_layout_compare(&in, &stream.resampler_layout);
        if (same) {
            av_channel_layout_uninit(&in);
            return true;
        }
        stream.reset_resampler();
        AVChannelLayout out{};
        // Built from the announced channel count and not the frame's, so a file that changes from
        // stereo to 5.1 midway is mixed down to the type the host was told.
        av_channel_layout_default(&out, stream.out_channels);
        SwrContext* created = nullptr;
        int rc = swr_alloc_set_opts2(&created, &out, AV_SAMPLE_FMT_S16, stream.out_rate, &in,
                                     static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
        av_channel_layout_uninit(&out);
        // Takes ownership before the result is tested, so a failed swr_init does not leak the
        // context.
        ResamplerHandle resampler(created);
        if (rc < 0 || swr_init(resampler.get()) < 0) {
            av_channel_layout_uninit(&in);
            return false;
        }
        stream.resampler = std::move(resampler);
        stream.resampler_rate = frame.sample_rate;
        stream.resampler_format = frame.format;
        // For the same reason `in` is not uninitialised on this path; reset_resampler or the
        // destructor releases it.
        stream.resampler_layout = in;  // takes over the layout's storage
        return true;
    }

    void deliver_audio(StreamState& stream, const AVFrame* frame) {
        int channels = frame->ch_layout.nb_channels;
        if (channels <= 0 || channels > max_channels || frame->sample_rate <= 0 || frame->nb_samples <= 0) return;
        // Runs for the first frame when the container left these open. It must precede
        // prepare_resampler, which takes its output format from them.
        if (stream.out_channels <= 0) stream.out_channels = channels;
        if (stream.out_rate <= 0) stream.out_rate = frame->sample_rate;
        if (stream.current_type) {
            UINT32 rate = 0;
            // A missing rate in the current type shows that it was built before the rate was
            // known, so it is completed once.
            if (FAILED(stream.current_type->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &rate))) update_pcm_type(stream);
        }
        if (!prepare_resampler(stream, *frame)) return;
        bool known = false;
        LONGLONG time = frame_time(stream, *frame, known);
        if (!known) time = stream.next_time;
        queue_pcm(stream, frame->extended_data, frame->nb_samples, time);
    }

    // Converts `count` input sample frames (none: what the resampler still holds).
    void queue_pcm(StreamState& stream, const uint8_t* const* input, int count, LONGLONG time) {
        // An upper bound that includes samples held back from earlier calls; the real number comes
        // from swr_convert.
        int capacity = swr_get_out_samples(stream.resampler.get(), count);
        if (capacity <= 0) return;
        std::size_t frame_bytes = 2u * static_cast<std::size_t>(stream.out_channels);
        std::size_t bytes = static_cast<std::size_t>(capacity) * frame_bytes;
        MemoryBuffer* created = nullptr;
        if (bytes > UINT32_MAX || FAILED(MemoryBuffer::create(static_cast<DWORD>(bytes), &created))) {
            stream.error = E_OUTOFMEMORY;
            return;
        }
        Owned<IMFMediaBuffer> buffer(created);
        // Packed 16-bit output has a single plane, so the address of one pointer serves as the
        // plane array.
        uint8_t* out = created->data();
        int got = swr_convert(stream.resampler.get(), &out, capacity, const_cast<const uint8_t**>(input), count);
        // Zero is no failure: with rate conversion a short input may be held back entirely and
        // come out with a later frame.
        if (got <= 0) return;
        // Cuts the buffer to what was written: 1024 stereo sample frames are 4096 bytes, however
        // large the estimate was.
        created->SetCurrentLength(static_cast<DWORD>(static_cast<std::size_t>(got) * frame_bytes));
        Owned<IMFSample> sample(new (std::nothrow) Sample);
        if (!sample) {
            stream.error = E_OUTOFMEMORY;
            return;
        }
        // Computed from the output count and rate: 1024 at 48000 Hz last 213,333 units.
        LONGLONG duration = av_rescale(got, 10000000, stream.out_rate);
        sample->AddBuffer(buffer.get());
        sample->SetSampleTime(time);
        sample->SetSampleDuration(duration);
        sample->SetUINT32(MFSampleExtension_CleanPoint, 1);
        stream.next_time = time + duration;
        stream.ready.push_back(std::move(sample));
    }

    // Only a change of rate leaves samples inside the resampler, as its filter needs input ahead
    // of the output. The rest carries the time at which the last sample ended.
    void drain_resampler(StreamState& stream) {
        if (stream.resampler && stream.resampler_rate != stream.out_rate)
            queue_pcm(stream, nullptr, 0, stream.next_time);
    }

    static constexpr int max_retries = 1000;
    static constexpr int max_stalled_packets = 100000;

    std::string native_path_;
    bool video_processing_ = false;
    std::unique_ptr<Container> container_;
    // One packet reused for all reads; pump() leaves it empty after each.
    PacketHandle packet_;
    // Held by pointer, and the list does not change after open(), so a StreamState pointer stays
    // valid as long as the reader.
    std::vector<std::unique_ptr<StreamState>> streams_;
    bool container_ended_ = false;
    int retries_ = 0;
    // No real position is -1, so the first packet never counts as stalled.
    int64_t last_position_ = -1;
    int stalled_ = 0;
};

}  // namespace

// A demuxer's name can itself be a list, such as "mov,mp4,m4a,3gp,3g2,mj2"; one name in common
// with the allowed list is enough. Null is refused.
bool container_format_allowed(const char* demuxer_name) {
    return demuxer_name && av_match_list(demuxer_name, allowed_formats, ',') > 0;
}

}  // namespace mfx

// The reader is handed out only after open() has succeeded, which gives its methods the container
// they rely on. On failure the handle releases the half-built reader and the caller's pointer
// stays null.
HRESULT MFCreateSourceReaderFromURL(LPCWSTR url, IMFAttributes* attributes, IMFSourceReader** source_reader) {
    if (!source_reader) return E_POINTER;
    *source_reader = nullptr;
    if (!url) return E_POINTER;
    if (HRESULT hr = mfx::injected_fault("MFCreateSourceReaderFromURL"); FAILED(hr)) return hr;
    mfx::silence_ffmpeg_log();
    // Attributes are optional, and a missing one leaves this at 0: NV12 is then offered only for
    // video already in 8-bit 4:2:0 or of unknown format.
    UINT32 video_processing = 0;
    if (attributes) attributes->GetUINT32(MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING, &video_processing);
    mfx::Owned<mfx::SourceReader> reader(new (std::nothrow)
                                             mfx::SourceReader(os::native_path(url), video_processing != 0));
    if (!reader) return E_OUTOFMEMORY;
    if (HRESULT hr = reader->open(); FAILED(hr)) return hr;
    *source_reader = reader.release();
    return S_OK;
}
