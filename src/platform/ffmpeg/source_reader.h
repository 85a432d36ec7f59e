// Internals of the work-alike's source reader that tests look at.
#pragma once

namespace mfx {

// Demuxers whose containers a Windows system reads too (MP4/MOV/M4A/3GP, MP3, ADTS
// AAC, WAV, ASF, AVI, MPEG-TS, FLAC, Matroska/WebM). Playlist and reference formats
// (HLS, concat lists, image sequences) are not among them.
inline constexpr const char* allowed_formats = "mov,mp3,aac,wav,asf,avi,mpegts,flac,matroska";

// Whether a demuxer name (a comma-separated list such as "mov,mp4,m4a") is one of
// `allowed_formats`.
bool container_format_allowed(const char* demuxer_name);

}  // namespace mfx
