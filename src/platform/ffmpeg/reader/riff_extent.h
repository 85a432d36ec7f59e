// What the LIST chunks of a RIFF file (WAV, AVI) declare beyond what holds them, found
// before FFmpeg's demuxer reads them.
//
// The demuxers allocate each INFO entry of a LIST chunk at the size the entry
// declares, bounded only by the size the LIST chunk declares: a few kilobytes that
// declare 2000 MiB cost 2 GB before a byte of it is read. A LIST chunk that declares
// more than the file (or the LIST around it) holds after its header is shown to the
// demuxer with the size that is there, so every entry is bounded by real bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/ffmpeg/reader/mp4_header_check.h"

namespace mfx {

// A chunk's size field (at `offset`) and the size there is for its body.
struct ChunkSize {
    std::uint64_t offset;
    std::uint32_t size;
};

// The LIST chunks of a RIFF file of `file_size` bytes, at the top level and inside
// other LIST chunks (not inside the media list, `movi`), whose declared size runs past
// what holds them, in file order.
std::vector<ChunkSize> riff_oversized_lists(const ReadAt& read_at, std::uint64_t file_size);

}  // namespace mfx
