// A look at an ISO-BMFF (MP4/MOV) file's header boxes before FFmpeg's MP4 demuxer
// reads them, so that the work of opening stays bounded by the file.
//
// The demuxer expands every edit list entry into index entries (from the key frame
// before the entry's start onwards), so a few hundred kilobytes of one-tick entries
// turn into millions of packets that all decode to nothing. A track whose edit list
// has more entries than max(16, 2 x its samples) is refused, as is a compressed movie
// header (cmov), whose inflated size the file does not bound.
//
// The demuxer reads an edit list or sample size box wherever one appears inside a box
// it parses (even among the extension boxes of a sample description) and applies it to
// the track read last. So the check does not follow only the usual path
// moov/trak/edts/elst: it finds every well-formed trak, elst, stsz, stz2 and cmov box
// header in the file's top-level boxes other than mdat, in file order, and gives each
// elst and stsz to the trak before it. Every byte is read at most once, and the bytes
// of mdat and of the padding boxes (free, skip, wide) not at all: the demuxer seeks
// over those too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace mfx {

// Fills `out` with up to `size` bytes of the file from `offset`; the count given (less
// only at the end of the file or on a read error).
using ReadAt = std::function<std::size_t(std::uint64_t offset, std::uint8_t* out, std::size_t size)>;

// Whether the demuxer may be given the file of `file_size` bytes. `tracks`, when
// given, gets the offset of every trak box found, in file order.
bool mp4_header_acceptable(const ReadAt& read_at, std::uint64_t file_size,
                           std::vector<std::uint64_t>* tracks = nullptr);

// The most edit list entries a track of `samples` samples may have.
std::uint64_t max_edit_entries(std::uint64_t samples);

}  // namespace mfx
