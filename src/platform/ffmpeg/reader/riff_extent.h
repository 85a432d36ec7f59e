// What a WAV file's LIST chunks declare beyond the file, found before FFmpeg's demuxer
// reads them.
//
// The demuxer allocates each INFO entry of a LIST chunk at the size the entry declares,
// bounded only by the size the LIST chunk declares: a few kilobytes that declare 2000
// MiB cost 2 GB before a byte of it is read. A LIST chunk that declares more than the
// file holds after its header is shown to the demuxer with the size the file holds, so
// every entry is bounded by real bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/ffmpeg/reader/mp4_header_check.h"

namespace mfx {

// A chunk's size field (at `offset`) and the size the file holds for its body.
struct ChunkSize {
    std::uint64_t offset;
    std::uint32_t size;
};

// The LIST chunks of a RIFF/WAVE file of `file_size` bytes whose declared size runs
// past the file, walked from the first chunk the way the demuxer walks them.
std::vector<ChunkSize> wav_oversized_lists(const ReadAt& read_at, std::uint64_t file_size);

}  // namespace mfx
