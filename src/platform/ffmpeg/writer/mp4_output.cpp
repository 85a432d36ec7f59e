// The sink writer's MP4 file on libavformat.
#include "platform/ffmpeg/writer/mp4_output.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/ffmpeg/core/av_errors.h"
#include "platform/ffmpeg/core/byte_stream.h"
#include "platform/ffmpeg/core/media_types.h"
#include "platform/ffmpeg/core/memory_buffer.h"
#include "platform/ffmpeg/core/packet_buffer.h"
#include "platform/ffmpeg/core/stop_check.h"
#include "platform/ffmpeg/core/stream_description.h"
#include "platform/ffmpeg/writer/writer_stream.h"

namespace mfx {

namespace {

// Win32 errors seen through HRESULT_FROM_WIN32 that only file creation gives.
constexpr HRESULT hresult_filename_too_long = make_hresult(0x800700CEu);  // ERROR_FILENAME_EXCED_RANGE
constexpr HRESULT hresult_cannot_resolve = make_hresult(0x80070781u);     // ERROR_CANT_RESOLVE_FILENAME
constexpr HRESULT hresult_too_many_files = make_hresult(0x80070004u);     // ERROR_TOO_MANY_OPEN_FILES
constexpr HRESULT hresult_file_exists = make_hresult(0x80070050u);        // ERROR_FILE_EXISTS

// The buffer of the byte stream's I/O context.
constexpr int stream_buffer_bytes = 64 * 1024;

// The muxer's output goes through the byte stream's own Write and position, as a sink
// writer given a byte stream writes it on Windows.
int write_to_stream(void* opaque, uint8_t* data, int size) {  // not const in FFmpeg 5.1
    auto* stream = static_cast<IMFByteStream*>(opaque);
    ULONG written = 0;
    HRESULT hr = stream->Write(data, static_cast<ULONG>(size), &written);
    return FAILED(hr) ? averror_from_hresult(hr) : size;
}

int64_t seek_stream(void* opaque, int64_t offset, int whence) {
    auto* stream = static_cast<IMFByteStream*>(opaque);
    whence &= ~AVSEEK_FORCE;
    QWORD base = 0;
    if (whence == AVSEEK_SIZE || whence == SEEK_END) {
        if (FAILED(stream->GetLength(&base))) return AVERROR(EBADF);
        if (whence == AVSEEK_SIZE) return static_cast<int64_t>(base);
    } else if (whence == SEEK_CUR) {
        stream->GetCurrentPosition(&base);
    } else if (whence != SEEK_SET) {
        return AVERROR(EINVAL);
    }
    offset += static_cast<int64_t>(base);
    if (offset < 0 || FAILED(stream->SetCurrentPosition(static_cast<QWORD>(offset)))) return AVERROR(EINVAL);
    return offset;
}

// An I/O context that writes to the byte stream (which the file holds); null when
// there is no memory for it.
AVIOContext* stream_context(IMFByteStream* stream) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(stream_buffer_bytes));
    AVIOContext* context =
        buffer ? avio_alloc_context(buffer, stream_buffer_bytes, 1, stream, nullptr, write_to_stream, seek_stream)
               : nullptr;
    if (!context) av_free(buffer);
    return context;
}

// Flushes and frees a context of stream_context; the error it met.
int free_stream_context(AVIOContext*& context) {
    if (!context) return 0;
    avio_flush(context);
    const int error = context->error;
    av_freep(&context->buffer);
    avio_context_free(&context);
    return error;
}

// The finished file with its last 16 bytes cut off, through the byte stream (the file
// may have no name yet) or else its path; 0 or an AVERROR.
int cut_short(Mp4File& file) {
    if (IMFByteStream* stream = file.stream.get()) {
        QWORD length = 0;
        HRESULT hr = stream->GetLength(&length);
        if (SUCCEEDED(hr)) hr = stream->SetLength(length - 16);
        return FAILED(hr) ? averror_from_hresult(hr) : 0;
    }
    const char* url = file.muxer->url;
    struct stat info {};
    if (!url || std::strncmp(url, "file:", 5) != 0) return AVERROR(EBADF);
    if (::stat(url + 5, &info) == 0 && ::truncate(url + 5, info.st_size - 16) == 0) return 0;
    return AVERROR(errno);
}

// AVERROR codes up to here are negated errno values.
constexpr int max_errno = 4096;

// The muxer doubles a video time base up to at least this many ticks per second.
constexpr int64_t min_track_timescale = 10000;

bool parent_directory_exists(const std::string& path) {
    std::size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat info {};
    return ::stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

HRESULT hresult_from_create_errno(int error, bool parent_exists) {
    switch (error) {
        case ENOENT: return parent_exists ? HRESULT_FILE_NOT_FOUND : HRESULT_PATH_NOT_FOUND;
        case ENOTDIR: return HRESULT_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:  // CreateFileW on a directory is refused as access denied
        case ETXTBSY: return HRESULT_ACCESS_DENIED;
        case ENOSPC: return HRESULT_DISK_FULL;
        case EDQUOT: return HRESULT_DISK_QUOTA_EXCEEDED;
        case EFBIG: return HRESULT_FILE_TOO_LARGE;
        case ENAMETOOLONG: return hresult_filename_too_long;
        case ELOOP: return hresult_cannot_resolve;
        case EMFILE:
        case ENFILE: return hresult_too_many_files;
        case EINVAL: return HRESULT_INVALID_NAME;
        case ENOMEM: return E_OUTOFMEMORY;
        case EEXIST: return hresult_file_exists;
        default: return E_FAIL;
    }
}

// The muxer's file closed: a context of its own, or one on a byte stream.
int close_output_file(AVFormatContext* output) {
    if (output->flags & AVFMT_FLAG_CUSTOM_IO) return free_stream_context(output->pb);
    return avio_closep(&output->pb);
}

void OutputFree::operator()(AVFormatContext* output) const {
    close_output_file(output);
    avformat_free_context(output);
}

bool is_mp4_name(const std::string& path) {
    std::size_t dot = path.rfind('.');
    std::size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string extension = path.substr(dot + 1);
    for (char& ch : extension) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return extension == "mp4" || extension == "m4v" || extension == "m4a" || extension == "mov" || extension == "3gp";
}

Mp4File::~Mp4File() {
    close_mp4_output(*this);
}

HRESULT create_mp4_output(const std::string& path, IMFByteStream* stream, Mp4FileRef& file) {
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr) < 0 || !raw) return E_OUTOFMEMORY;
    auto created = std::make_shared<Mp4File>();
    created->muxer.reset(raw);
    // Rewriting the file with its index moved to the front reads it all back: a stop ends that.
    raw->interrupt_callback = {interrupt_when_cancelled, nullptr};
    // The file protocol only, whatever the path looks like: the file is created here.
    const std::string url = "file:" + path;
    raw->url = av_strdup(url.c_str());
    raw->protocol_whitelist = av_strdup("file");
    if (!raw->url || !raw->protocol_whitelist) return E_OUTOFMEMORY;
    if (stream) {
        // Written through the stream itself, never reopened by name: the file is the
        // one that MFCreateFile created.
        // A stream of the caller's own is written through its own calls.
        if (is_file_stream(stream) && !is_open_file_stream(stream)) return E_INVALIDARG;
        raw->pb = stream_context(stream);
        if (!raw->pb) return E_OUTOFMEMORY;
        raw->flags |= AVFMT_FLAG_CUSTOM_IO;
        stream->AddRef();
        created->stream.reset(stream);
        created->held = os::note_file_open(os::utf8_to_wide(path));
        file = std::move(created);
        return S_OK;
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    int error = avio_open2(&raw->pb, url.c_str(), AVIO_FLAG_WRITE, nullptr, &options);
    av_dict_free(&options);
    if (error < 0) {
        int code = AVUNERROR(error);
        return code > 0 && code < max_errno ? hresult_from_create_errno(code, parent_directory_exists(path)) : E_FAIL;
    }
    created->held = os::note_file_open(os::utf8_to_wide(path));
    file = std::move(created);
    return S_OK;
}

void close_mp4_output(Mp4File& file) {
    file.muxer.reset();
    file.stream.reset();
    os::note_file_closed(file.held);
}

namespace {

// The time scale the MP4 muxer gives a track: the sample rate for audio, the
// stream's time base for video, doubled up to at least 10000 unless it is set.
int64_t track_timescale(const AVStream* stream, int64_t video_timescale) {
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && stream->codecpar->sample_rate > 0)
        return stream->codecpar->sample_rate;
    if (video_timescale) return video_timescale;
    int64_t scale = stream->time_base.den;
    while (scale < min_track_timescale) scale *= 2;
    return scale;
}

// At very slow frame rates the doubled time scale would make a frame last more
// ticks than the 32-bit sample durations of MP4 hold; the single video track then
// keeps 1/fps_num itself. 0 leaves the muxer its own choice.
int64_t video_timescale_for(const std::vector<std::unique_ptr<WriterStream>>& streams) {
    int video_streams = 0;
    const WriterStream* encoded = nullptr;
    for (const auto& stream : streams) {
        if (stream->stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        ++video_streams;
        if (stream->kind == StreamKind::video_encode) encoded = stream.get();
    }
    if (video_streams != 1 || !encoded) return 0;
    int64_t scale = track_timescale(encoded->stream, 0);
    int64_t frame_ticks = int64_t{encoded->time_base.num} * (scale / encoded->stream->time_base.den);
    return frame_ticks > INT32_MAX ? encoded->stream->time_base.den : 0;
}

// The least common multiple of the track time scales when it fits the field,
// otherwise the largest of them.
int64_t movie_timescale(const AVFormatContext* output, int64_t video_timescale) {
    int64_t common = 1, largest = 1;
    bool fits = true;
    for (unsigned i = 0; i < output->nb_streams; ++i) {
        int64_t scale = track_timescale(output->streams[i], video_timescale);
        largest = std::max(largest, scale);
        if (fits) {
            common = common / av_gcd(common, scale) * scale;
            fits = common <= INT32_MAX;
        }
    }
    return fits ? common : largest;
}

// Whether a video track says anything of its colours. The muxer's flag is the
// file's: a second video track without a description would get the "unspecified" one.
bool has_colour_description(const AVFormatContext& output) {
    for (unsigned i = 0; i < output.nb_streams; ++i) {
        const AVCodecParameters& par = *output.streams[i]->codecpar;
        if (par.codec_type == AVMEDIA_TYPE_VIDEO &&
            (par.color_primaries != AVCOL_PRI_UNSPECIFIED || par.color_trc != AVCOL_TRC_UNSPECIFIED ||
             par.color_space != AVCOL_SPC_UNSPECIFIED))
            return true;
    }
    return false;
}

}  // namespace

HRESULT write_mp4_header(Mp4File& file, const std::vector<std::unique_ptr<WriterStream>>& streams) {
    AVFormatContext* output = file.muxer.get();
    AVDictionary* options = nullptr;
    // The colour description goes into the container as well as the stream, but only
    // where there is one: for a track without, the muxer would write a `colr` of
    // "unspecified" values (or one guessed from the picture size). The index follows
    // the media data, as Windows' MPEG-4 sink writes it.
    if (has_colour_description(*output)) av_dict_set(&options, "movflags", "+write_colr", 0);
    // Fragments cut by the writer itself at each key frame (mux_packet), each one
    // complete in the file as soon as it is cut, its data offsets from its own moof.
    if (file.fragmented) av_dict_set(&options, "movflags", "+frag_custom+empty_moov+default_base_moof", AV_DICT_APPEND);
    // Edit lists and the movie's duration are counted in the movie time scale; one
    // that every track's scale divides keeps them exact, so that the encoder delay
    // hidden by the audio's edit list is cut to the sample.
    int64_t video_timescale = video_timescale_for(streams);
    if (video_timescale) av_dict_set_int(&options, "video_track_timescale", video_timescale, 0);
    av_dict_set_int(&options, "movie_timescale", movie_timescale(output, video_timescale), 0);
    int error = avformat_write_header(output, &options);
    av_dict_free(&options);
    return hresult_from_averror(error);
}

HRESULT finish_mp4_output(Mp4File& file) {
    AVFormatContext* output = file.muxer.get();
    // Tests make the writer report success for a file that is not whole: one without
    // its index (no trailer), or one cut short inside its index.
    const bool without_index = FAILED(injected_fault("IMFSinkWriter::Finalize:no moov"));
    int error = without_index ? 0 : av_write_trailer(output);
    if (error < 0) return hresult_from_averror(error);
    error = close_output_file(output);
    if (error >= 0 && FAILED(injected_fault("IMFSinkWriter::Finalize:cut short"))) error = cut_short(file);
    file.stream.reset();
    os::note_file_closed(file.held);
    return hresult_from_averror(error);
}

namespace {

// Everything queued for interleaving written, the fragment ended there and handed to
// the byte stream whole, which makes it durable.
int end_fragment(AVFormatContext* output) {
    int error = av_interleaved_write_frame(output, nullptr);
    if (error >= 0) error = av_write_frame(output, nullptr);
    if (error >= 0) avio_flush(output->pb);
    return error < 0 ? error : output->pb->error;
}

}  // namespace

HRESULT mux_packet(WriterStream& s, AVPacket* packet, AVFormatContext* output) {
    if (s.cut_at_key && s.muxed_any && (packet->flags & AV_PKT_FLAG_KEY))
        if (const int error = end_fragment(output); error < 0) return hresult_from_averror(error);
    s.muxed_any = true;
    packet->stream_index = s.stream->index;
    av_packet_rescale_ts(packet, s.time_base, s.stream->time_base);
    return hresult_from_averror(av_interleaved_write_frame(output, packet));
}

// ---- pass-through ----

namespace {

void describe_passthrough_video(WriterStream& s, IMFMediaType* out) {
    AVCodecParameters* par = s.stream->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    UINT32 width = 0, height = 0, num = 0, den = 0;
    MFGetAttributeSize(out, MF_MT_FRAME_SIZE, &width, &height);
    par->width = static_cast<int>(width);
    par->height = static_cast<int>(height);
    if (SUCCEEDED(MFGetAttributeRatio(out, MF_MT_FRAME_RATE, &num, &den)) && num && den)
        s.stream->avg_frame_rate = AVRational{int(num & INT32_MAX), int(den & INT32_MAX)};
}

HRESULT copy_codec_private_data(AVCodecParameters* par, IMFMediaType* out) {
    std::vector<UINT8> header = read_blob(out, MF_MT_MPEG_SEQUENCE_HEADER);
    if (header.empty()) return S_OK;
    par->extradata = static_cast<uint8_t*>(av_mallocz(header.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata) return E_OUTOFMEMORY;
    std::memcpy(par->extradata, header.data(), header.size());
    par->extradata_size = static_cast<int>(header.size());
    return S_OK;
}

// Whether an hvcC record carries a VPS, an SPS and a PPS. Media Foundation types do
// not say whether a stream was stored as `hvc1` or `hev1`; the sample entry follows
// where the parameter sets are: all in hvcC gives `hvc1` (what Apple's players
// require), otherwise `hev1`, which says the stream carries them.
bool hvcc_holds_parameter_sets(const uint8_t* data, int size) {
    if (size < 23 || data[0] != 1) return false;
    bool vps = false, sps = false, pps = false;
    int at = 23;
    for (int arrays = data[22]; arrays > 0; --arrays) {
        if (at + 3 > size) return false;
        const int type = data[at] & 0x3f;
        const int count = data[at + 1] << 8 | data[at + 2];
        at += 3;
        for (int i = 0; i < count; ++i) {
            if (at + 2 > size) return false;
            at += 2 + (data[at] << 8 | data[at + 1]);
            if (at > size) return false;
        }
        if (count > 0) {
            vps |= type == 32;
            sps |= type == 33;
            pps |= type == 34;
        }
    }
    return vps && sps && pps;
}

}  // namespace

HRESULT describe_passthrough(WriterStream& s) {
    IMFMediaType* out = s.output_type.get();
    AVCodecParameters* par = s.stream->codecpar;
    GUID major{}, subtype{};
    read_attribute(out, MF_MT_MAJOR_TYPE, major);
    read_attribute(out, MF_MT_SUBTYPE, subtype);
    par->codec_id = codec_for_subtype(subtype);
    if (major == MFMediaType_Video) {
        describe_passthrough_video(s, out);
        // How the picture is shown: colours, rotation, pixel aspect ratio.
        if (HRESULT hr = apply_display(s.stream, out); FAILED(hr)) return hr;
    } else {
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        par->sample_rate = static_cast<int>(first_attribute<UINT32>(out, nullptr, MF_MT_AUDIO_SAMPLES_PER_SECOND, 0));
        av_channel_layout_default(&par->ch_layout,
                                  static_cast<int>(first_attribute<UINT32>(out, nullptr, MF_MT_AUDIO_NUM_CHANNELS, 0)));
    }
    if (HRESULT hr = copy_codec_private_data(par, out); FAILED(hr)) return hr;
    if (par->codec_id == AV_CODEC_ID_HEVC && hvcc_holds_parameter_sets(par->extradata, par->extradata_size))
        par->codec_tag = MKTAG('h', 'v', 'c', '1');
    // Copied samples keep their 100-ns times exactly.
    s.time_base = hns_time_base;
    s.stream->time_base = s.time_base;
    return S_OK;
}

HRESULT write_passthrough(WriterStream& s, IMFSample* sample, LONGLONG time, AVFormatContext* output) {
    PacketHandle packet(av_packet_alloc());
    if (!packet) return E_OUTOFMEMORY;
    // A sample the source reader read goes in by a reference to its demuxed bytes.
    if (HRESULT hr = sample_packet(sample, *packet); FAILED(hr)) return hr;
    UINT64 decode_time = 0;
    LONGLONG dts = time;
    if (SUCCEEDED(sample->GetUINT64(MFSampleExtension_DecodeTimestamp, &decode_time)))
        dts = static_cast<LONGLONG>(decode_time);
    UINT32 clean = 0;
    if (SUCCEEDED(sample->GetUINT32(MFSampleExtension_CleanPoint, &clean)) && clean) packet->flags |= AV_PKT_FLAG_KEY;
    packet->pts = time;
    packet->dts = dts;
    LONGLONG duration = sample_duration(sample);
    packet->duration = duration < 0 ? 0 : duration;
    return mux_packet(s, packet.get(), output);
}

}  // namespace mfx
