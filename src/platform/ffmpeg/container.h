// The source reader's container: a local file opened through the file protocol with
// an explicit "file:" prefix, so no other protocol prefix is ever interpreted, and
// only the container formats in `allowed_formats` accepted. The demuxer is given no
// way to open anything else: every nested open is refused, so no media file can make
// the reader touch another file or a URL.
#pragma once

#include <memory>
#include <string>

#include "platform/ffmpeg/mf.h"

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

// An open container: the format context over an I/O context we opened ourselves.
struct Container {
    AVFormatContext* format = nullptr;
    AVIOContext* io = nullptr;

    Container() = default;
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;
    ~Container();
};

// Opens the file at `native_path` with its stream information read.
HRESULT open_container(const std::string& native_path, std::unique_ptr<Container>& opened);

// Whether two containers hold the same streams: the same kinds and codecs in order.
bool same_streams(const AVFormatContext& a, const AVFormatContext& b);

}  // namespace mfx
