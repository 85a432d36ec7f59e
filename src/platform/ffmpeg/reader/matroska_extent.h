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

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/ffmpeg/reader/mp4_header_check.h"

namespace mfx {

// A Void element among the segment's top-level elements: where it starts, the length
// of its header and of its body.
struct MatroskaVoid {
    std::uint64_t offset;
    std::size_t header_length;
    std::uint64_t size;
};

// Bodies from this size on the demuxer cannot seek over (it measures what it skips in
// 32 bits): it takes the element for damage and searches it byte by byte.
inline constexpr std::uint64_t long_void_size = 0x7FFFFFFFu;

// The number of bytes of the file of `file_size` bytes that the demuxer needs:
// `file_size` unless the file ends in padding. `long_voids`, when given, gets the Void
// elements of at least `long_void_size` bytes before that end, in file order.
std::uint64_t matroska_media_end(const ReadAt& read_at, std::uint64_t file_size,
                                 std::vector<MatroskaVoid>* long_voids = nullptr);

}  // namespace mfx
