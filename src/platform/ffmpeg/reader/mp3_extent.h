// Where an MP3 file's frames end, found before FFmpeg's demuxer reads it.
//
// The demuxer hands the file to a parser in blocks, and the parser keeps every byte
// it cannot find a frame header in: an MP3 followed by a gigabyte of zeros takes half
// a minute and four gigabytes. The frames are walked by the sizes their headers give;
// where the chain breaks, the next frame is looked for within a window, and when there
// is none the demuxer is shown the file as ending at the break.
#pragma once

#include <cstdint>

#include "platform/ffmpeg/reader/mp4_header_check.h"

namespace mfx {

// Bytes after a break in the frames within which the next frame must start.
inline constexpr std::uint64_t mp3_resync_window = 1024 * 1024;

// The number of bytes of the file of `file_size` bytes that hold its frames (and the
// tags before and between them): `file_size` unless nothing but bytes that are no
// frame follow the last frame for more than the window.
std::uint64_t mp3_media_end(const ReadAt& read_at, std::uint64_t file_size);

}  // namespace mfx
