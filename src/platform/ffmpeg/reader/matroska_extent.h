// Where a Matroska (or WebM) file's media end, found from its top-level elements
// before FFmpeg's demuxer reads it.
//
// The demuxer does not seek over a Void element (or a cluster of garbage) that
// follows the last cluster: it takes it for damage and looks for the next element
// byte by byte, so a few kilobytes that declare 20 GB of padding take minutes. The
// segment's top-level elements are walked by their declared sizes, reading only their
// headers; when everything after some point is padding (Void, elements no Matroska
// reader knows, clusters that do not start with a cluster's element), the demuxer is
// shown the file as ending there.
#pragma once

#include <cstdint>

#include "platform/ffmpeg/reader/mp4_header_check.h"

namespace mfx {

// The number of bytes of the file of `file_size` bytes that the demuxer needs:
// `file_size` unless the file ends in padding.
std::uint64_t matroska_media_end(const ReadAt& read_at, std::uint64_t file_size);

}  // namespace mfx
