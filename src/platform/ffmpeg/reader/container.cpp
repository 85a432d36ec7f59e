// Opening a container for the source reader on libavformat, over the reader's byte
// stream.
#include "platform/ffmpeg/reader/container.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/ffmpeg/core/stop_check.h"
#include "platform/ffmpeg/reader/matroska_extent.h"
#include "platform/ffmpeg/reader/mp3_extent.h"
#include "platform/ffmpeg/reader/mp4_header_check.h"
#include "platform/ffmpeg/reader/riff_extent.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
}

namespace mfx {

namespace {

constexpr int io_buffer_bytes = 64 * 1024;

// The demuxer's way to open further files (segments, external references). A file
// we read never gets to open anything.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

// ---- the I/O context's callbacks on the byte stream ----

// The patched bytes that fall in the `got` bytes read at `position`.
void apply_patches(const Container& container, QWORD position, std::uint8_t* buffer, ULONG got) {
    const std::vector<Container::Patch>& patches = container.patches;
    // Patches that may reach into the bytes read.
    auto patch = std::lower_bound(patches.begin(), patches.end(), position >= 11 ? position - 11 : 0,
                                  [](const Container::Patch& p, QWORD at) { return p.offset < at; });
    for (; patch != patches.end() && patch->offset < position + got; ++patch) {
        for (QWORD at = patch->offset; at < patch->offset + patch->length; ++at)
            if (at >= position && at < position + got) buffer[at - position] = patch->bytes[at - patch->offset];
    }
}

Container::Patch patch_of(QWORD offset, std::uint32_t little_endian) {
    return {offset,
            4,
            {static_cast<std::uint8_t>(little_endian), static_cast<std::uint8_t>(little_endian >> 8),
             static_cast<std::uint8_t>(little_endian >> 16), static_cast<std::uint8_t>(little_endian >> 24)}};
}

// A Void header of `length` bytes (the ID and a size of length - 1 bytes) at `offset`.
Container::Patch void_header(QWORD offset, std::size_t length, std::uint64_t size) {
    Container::Patch patch{offset, static_cast<std::uint8_t>(length), {0xEC}};
    const std::size_t size_length = length - 1;
    for (std::size_t i = 0; i < size_length; ++i)
        patch.bytes[length - 1 - i] = static_cast<std::uint8_t>(size >> (8 * i));
    patch.bytes[1] |= static_cast<std::uint8_t>(0x80u >> (size_length - 1));
    return patch;
}

// A Void the demuxer cannot seek over, shown as a chain of Voids of 1 GiB and what is
// left, which it seeks over one by one: the headers of the chain stand where the
// body's bytes, which no reader looks at, were.
void chain_long_void(Container& container, const MatroskaVoid& element) {
    constexpr std::uint64_t piece = 1ull << 30;
    constexpr std::size_t piece_header = 9;  // the ID and an 8-byte size
    const std::uint64_t end = element.offset + element.header_length + element.size;
    QWORD at = element.offset;
    std::size_t header = element.header_length;
    while (end - at - header >= long_void_size) {
        container.patches.push_back(void_header(at, header, piece));
        at += header + piece;
        header = piece_header;
    }
    container.patches.push_back(void_header(at, header, end - at - header));
}

int read_stream(void* opaque, std::uint8_t* buffer, int size) {
    // Every demuxer and the header check read through here: a stop ends their work.
    if (work_cancelled()) return AVERROR_EXIT;
    auto* container = static_cast<Container*>(opaque);
    ULONG got = 0;
    if (size < 0) return AVERROR(EINVAL);
    QWORD position = 0;
    if ((container->readable_end != ~QWORD{0} || !container->patches.empty()) &&
        FAILED(container->stream->GetCurrentPosition(&position)))
        return AVERROR(EIO);
    if (container->readable_end != ~QWORD{0}) {
        if (position >= container->readable_end) return AVERROR_EOF;
        size = static_cast<int>(std::min<QWORD>(static_cast<QWORD>(size), container->readable_end - position));
    }
    if (HRESULT hr = container->stream->Read(buffer, static_cast<ULONG>(size), &got); FAILED(hr)) {
        if (SUCCEEDED(container->read_error)) container->read_error = hr;
        return hr == E_OUTOFMEMORY ? AVERROR(ENOMEM) : AVERROR(EIO);
    }
    if (got > 0 && !container->patches.empty()) apply_patches(*container, position, buffer, got);
    return got > 0 ? static_cast<int>(got) : AVERROR_EOF;
}

int64_t seek_stream(void* opaque, int64_t offset, int whence) {
    auto* container = static_cast<Container*>(opaque);
    IMFByteStream* stream = container->stream.get();
    QWORD length = 0, position = 0;
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE || whence == SEEK_END) {
        if (FAILED(stream->GetLength(&length))) return AVERROR(EIO);
        length = std::min(length, container->readable_end);
        if (length > static_cast<QWORD>(INT64_MAX)) return AVERROR(EIO);
        if (whence == AVSEEK_SIZE) return static_cast<int64_t>(length);
    }
    int64_t base = 0;
    if (whence == SEEK_END) {
        base = static_cast<int64_t>(length);
    } else if (whence == SEEK_CUR) {
        if (FAILED(stream->GetCurrentPosition(&position))) return AVERROR(EIO);
        base = static_cast<int64_t>(position);
    } else if (whence != SEEK_SET) {
        return AVERROR(EINVAL);
    }
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return AVERROR(EINVAL);
    if (FAILED(stream->SetCurrentPosition(static_cast<QWORD>(base + offset)))) return AVERROR(EIO);
    return base + offset;
}

// ---- the container's own colour description ----

// What a container says of a stream's colours (MP4's `colr`, Matroska's Colour), as
// the stored numbers: a demuxer may store numbers that are no value of FFmpeg's
// enumerations, which must not be loaded as them.
struct ContainerColours {
    int primaries, transfer, matrix, range;
};

template <class Field>
int stored(const Field& field) {
    static_assert(sizeof(Field) == sizeof(int));
    int number = 0;
    std::memcpy(&number, &field, sizeof number);
    return number;
}

template <class Field>
void store(Field& field, int number) {
    std::memcpy(&field, &number, sizeof number);
}

std::vector<ContainerColours> container_colours(const AVFormatContext& format) {
    std::vector<ContainerColours> colours;
    for (unsigned i = 0; i < format.nb_streams; ++i) {
        const AVCodecParameters& par = *format.streams[i]->codecpar;
        colours.push_back(
            {stored(par.color_primaries), stored(par.color_trc), stored(par.color_space), stored(par.color_range)});
    }
    return colours;
}

// The stream information's decoding overwrites the parameters with what the
// pictures' own headers say (an H.264 stream's VUI). Where the container said
// something, the container's word stands, as on Windows, where the MP4 source's
// attributes come from the `colr` box.
void restore_container_colours(AVFormatContext& format, const std::vector<ContainerColours>& colours) {
    for (std::size_t i = 0; i < colours.size() && i < format.nb_streams; ++i) {
        AVCodecParameters& par = *format.streams[i]->codecpar;
        const ContainerColours& said = colours[i];
        if (said.primaries != AVCOL_PRI_UNSPECIFIED) store(par.color_primaries, said.primaries);
        if (said.transfer != AVCOL_TRC_UNSPECIFIED) store(par.color_trc, said.transfer);
        if (said.matrix != AVCOL_SPC_UNSPECIFIED) store(par.color_space, said.matrix);
        if (said.range != AVCOL_RANGE_UNSPECIFIED) store(par.color_range, said.range);
    }
}

// The I/O context as the header check reads the file.
ReadAt read_through(AVIOContext* io) {
    return [io](std::uint64_t offset, std::uint8_t* out, std::size_t size) -> std::size_t {
        if (offset > static_cast<std::uint64_t>(INT64_MAX) || avio_seek(io, static_cast<int64_t>(offset), SEEK_SET) < 0)
            return 0;
        std::size_t done = 0;
        while (done < size) {
            int ask = static_cast<int>(std::min<std::size_t>(size - done, INT_MAX));
            int got = avio_read(io, out + done, ask);
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        return done;
    };
}

// The byte stream as the Matroska look reads it, from where the demuxer left it to
// where it finds it again.
ReadAt read_directly(Container& container) {
    return [&container](std::uint64_t offset, std::uint8_t* out, std::size_t size) -> std::size_t {
        IMFByteStream* stream = container.stream.get();
        if (FAILED(stream->SetCurrentPosition(offset))) return 0;
        std::size_t done = 0;
        while (done < size) {
            ULONG got = 0;
            const ULONG ask = static_cast<ULONG>(std::min<std::size_t>(size - done, ULONG_MAX));
            if (HRESULT hr = stream->Read(out + done, ask, &got); FAILED(hr)) {
                if (SUCCEEDED(container.read_error)) container.read_error = hr;
                break;
            }
            if (got == 0) break;
            done += got;
        }
        return done;
    };
}

// The demuxer for the stream's first bytes, when it is one of `formats` and the file
// is one it may be given.
HRESULT detect_format(Container& container, const char* formats, const AVInputFormat*& format) {
    int rc = av_probe_input_buffer2(container.io, &format, "", nullptr, 0, 0);
    if (FAILED(container.read_error) || rc == AVERROR(ENOMEM)) return demux_failure(container, rc);
    if (rc < 0 || !format || !container_format_allowed(format->name) || av_match_list(format->name, formats, ',') <= 0)
        return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
    if (std::string_view(format->name).starts_with("mov,")) {
        QWORD length = 0;
        if (FAILED(container.stream->GetLength(&length))) return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
        std::vector<std::uint64_t> tracks;
        bool acceptable = mp4_header_acceptable(read_through(container.io), length, &tracks);
        if (FAILED(container.read_error)) return container.read_error;
        if (!acceptable) return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
        // The type of a box, "free" as the demuxer reads it.
        for (std::size_t i = max_tracks; i < tracks.size(); ++i)
            container.patches.push_back(patch_of(tracks[i] + 4, 'f' | 'r' << 8 | 'e' << 16 | 'e' << 24));
    }
    const std::string_view name = format->name;
    const bool matroska = name.starts_with("matroska"), riff = name == "wav" || name == "avi";
    if (matroska || riff || name == "mp3") {
        QWORD length = 0, position = 0;
        if (FAILED(container.stream->GetLength(&length)) || FAILED(container.stream->GetCurrentPosition(&position)))
            return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
        const ReadAt read_at = read_directly(container);
        std::uint64_t media_end = length;
        if (riff) {
            for (const ChunkSize& list : riff_oversized_lists(read_at, length))
                container.patches.push_back(patch_of(list.offset, list.size));
        } else if (matroska) {
            std::vector<MatroskaVoid> long_voids;
            media_end = matroska_media_end(read_at, length, &long_voids);
            for (const MatroskaVoid& element : long_voids) chain_long_void(container, element);
        } else {
            media_end = mp3_media_end(read_at, length);
        }
        if (FAILED(container.read_error)) return container.read_error;
        if (FAILED(container.stream->SetCurrentPosition(position))) return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
        if (media_end < length) container.readable_end = media_end;
    }
    // What the looks read is still in the I/O context's buffer, unpatched: it is
    // emptied, so that the demuxer reads every byte through the patches.
    if (!container.patches.empty()) avio_flush(container.io);
    if (avio_seek(container.io, 0, SEEK_SET) < 0) return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
    return S_OK;
}

}  // namespace

bool container_format_allowed(const char* demuxer_name) {
    return demuxer_name && av_match_list(demuxer_name, allowed_formats, ',') > 0;
}

Container::~Container() {
    avformat_close_input(&format);
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
}

HRESULT open_container(IMFByteStream* stream, std::unique_ptr<Container>& opened, const char* formats) {
    if (!stream) return E_POINTER;
    auto container = std::make_unique<Container>();
    stream->AddRef();
    container->stream.reset(stream);
    if (FAILED(stream->SetCurrentPosition(0))) return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
    auto* buffer = static_cast<unsigned char*>(av_malloc(io_buffer_bytes));
    if (!buffer) return E_OUTOFMEMORY;
    container->io = avio_alloc_context(buffer, io_buffer_bytes, 0, container.get(), read_stream, nullptr, seek_stream);
    if (!container->io) {
        av_free(buffer);
        return E_OUTOFMEMORY;
    }
    const AVInputFormat* input_format = nullptr;
    HRESULT detected = detect_format(*container, formats, input_format);
    if (work_cancelled()) return HRESULT_OPERATION_ABORTED;
    if (FAILED(detected)) return detected;

    container->format = avformat_alloc_context();
    if (!container->format) return E_OUTOFMEMORY;
    container->format->pb = container->io;
    container->format->flags |= AVFMT_FLAG_CUSTOM_IO;
    container->format->io_open = refuse_nested_open;
    // Work between reads (the stream information's decoding, a demuxer's retries).
    container->format->interrupt_callback = {interrupt_when_cancelled, nullptr};

    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", allowed_formats, 0);
    // The MP4 demuxer's external data references stay off, and relative ones
    // could not be resolved anyway.
    av_dict_set(&options, "enable_drefs", "0", 0);
    av_dict_set(&options, "use_absolute_path", "0", 0);
    // A transport stream adds a stream for every one its tables declare, each with a
    // decoder opened to find its parameters: a few hundred kilobytes that a file pays
    // 5 bytes for. Past the cap the demuxer leaves the rest out and reads on.
    if (std::string_view(input_format->name) == "mpegts") av_dict_set_int(&options, "max_streams", max_tracks, 0);
    int rc = avformat_open_input(&container->format, nullptr, input_format, &options);
    av_dict_free(&options);
    if (work_cancelled()) return HRESULT_OPERATION_ABORTED;
    // The format context is already freed.
    if (FAILED(container->read_error) || rc == AVERROR(ENOMEM)) return demux_failure(*container, rc);
    if (rc < 0) return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
    // Incomplete stream information is no reason to refuse the file: the streams
    // then simply describe less. A file that cannot be read, or memory, is.
    const std::vector<ContainerColours> colours = container_colours(*container->format);
    rc = avformat_find_stream_info(container->format, nullptr);
    if (work_cancelled()) return HRESULT_OPERATION_ABORTED;
    // A stream past the cap met while the information is read is left out.
    if (rc == AVERROR(ENOMEM) && stream_limit_reached(*container->format)) rc = 0;
    if (FAILED(container->read_error) || rc == AVERROR(ENOMEM)) return demux_failure(*container, rc);
    restore_container_colours(*container->format, colours);
    opened = std::move(container);
    return S_OK;
}

HRESULT demux_failure(const Container& container, int error) {
    if (FAILED(container.read_error)) return container.read_error;
    if (error == AVERROR(ENOMEM)) return E_OUTOFMEMORY;
    return E_FAIL;
}

bool stream_limit_reached(const AVFormatContext& format) {
    return format.nb_streams >= static_cast<unsigned>(format.max_streams);
}

bool same_streams(const AVFormatContext& a, const AVFormatContext& b) {
    if (a.nb_streams != b.nb_streams) return false;
    for (unsigned i = 0; i < a.nb_streams; ++i) {
        const AVCodecParameters& x = *a.streams[i]->codecpar;
        const AVCodecParameters& y = *b.streams[i]->codecpar;
        if (x.codec_type != y.codec_type || x.codec_id != y.codec_id) return false;
    }
    return true;
}

}  // namespace mfx
