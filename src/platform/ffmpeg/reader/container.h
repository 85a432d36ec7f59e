// The source reader's container: read through a custom I/O context over the reader's
// byte stream, so the demuxer never opens a file or a URL of its own, and only the
// container formats in `allowed_formats` accepted. The demuxer is given no way to open
// anything else: every nested open is refused, so no media file can make the reader
// touch another file or a URL. An MP4 whose header would make the demuxer's work
// unbounded by the file is refused before the demuxer reads it (mp4_header_check.h).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ffmpeg/core/com_object.h"

struct AVFormatContext;
struct AVIOContext;

namespace mfx {

// Demuxers whose containers a Windows system reads too (MP4/MOV/M4A/3GP, MP3, ADTS
// AAC, WAV, ASF, AVI, MPEG-TS, FLAC, Matroska/WebM). Playlist and reference formats
// (HLS, concat lists, image sequences) are not among them.
inline constexpr const char* allowed_formats = "mov,mp3,aac,wav,asf,avi,mpegts,flac,matroska";

// Whether a demuxer name (a comma-separated list such as "mov,mp4,m4a") is one of
// `allowed_formats`.
bool container_format_allowed(const char* demuxer_name);

// An open container: the format context over an I/O context of our own on the byte
// stream, which it keeps a reference to.
struct Container {
    AVFormatContext* format = nullptr;
    AVIOContext* io = nullptr;
    Owned<IMFByteStream> stream;
    // The first failure the byte stream reported: the file goes on past it, so what
    // the demuxer takes for its end is not the end.
    HRESULT read_error = S_OK;
    // Where the demuxer is shown the file as ending: before padding that it would
    // otherwise search byte by byte (matroska_extent.h, mp3_extent.h).
    QWORD readable_end = ~QWORD{0};
    // Bytes of the file the demuxer is shown otherwise, sorted by offset: the type of
    // an MP4's tracks past the first `max_tracks` as `free`, the size of a WAV's LIST
    // chunk that runs past the file as what the file holds, a Matroska Void too long for
    // the demuxer to seek over as a chain of shorter ones.
    struct Patch {
        QWORD offset;
        std::uint8_t length;
        std::uint8_t bytes[12];
    };
    std::vector<Patch> patches;

    Container() = default;
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;
    ~Container();
};

// Opens the container held by `stream` from its first byte, with its stream
// information read, when its demuxer is one of `formats` (a comma-separated part of
// `allowed_formats`: the handler the source resolver chose). MF_E_UNSUPPORTED_BYTESTREAM_TYPE
// for what is refused.
HRESULT open_container(IMFByteStream* stream, std::unique_ptr<Container>& opened,
                       const char* formats = allowed_formats);

// The failure a demuxer's or the I/O context's error code stands for: the byte
// stream's own failure when a read failed, E_OUTOFMEMORY for memory, else E_FAIL.
// AVERROR_EOF is a failure too once a read failed.
HRESULT demux_failure(const Container& container, int error);

// The streams a container opens at most: an MP4's first tracks, a transport
// stream's first streams; the rest is left out (the commands read the first video and
// the first audio stream). A stream costs its state, and a decoder while the stream
// information is read, whatever few bytes declare it.
inline constexpr int max_tracks = 64;

// Whether the demuxer has as many streams as it may add: a demuxer that meets one more
// reports ENOMEM, which then means the cap, not memory.
bool stream_limit_reached(const AVFormatContext& format);

// Whether two containers hold the same streams: the same kinds and codecs in order.
bool same_streams(const AVFormatContext& a, const AVFormatContext& b);

}  // namespace mfx
