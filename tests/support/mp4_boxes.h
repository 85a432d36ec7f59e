// ISO-BMFF boxes as an independent reader sees them: the top-level boxes of an MP4
// file read from their sizes alone (where the index (moov) and the media data (mdat)
// sit), and boxes built and rewritten byte by byte for the MP4 files that tests make
// hostile on purpose.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The four-character types of the top-level boxes in file order. A box whose size
// does not fit the file ends the list with "?".
std::vector<std::string> top_level_boxes(const std::string& bytes);

// Big-endian fields.
std::string be32(std::uint32_t value);
std::string be64(std::uint64_t value);

// A box with a 32-bit size; a full box has its version and zero flags first.
std::string box(const std::string& type, const std::string& body);
std::string full_box(const std::string& type, std::uint8_t version, const std::string& body);

// An edit list of `entries` entries, each one movie tick long, entry i starting at
// media time i % 50.
std::string one_tick_edit_list(std::uint32_t entries);
// A sample size box listing `samples` sizes of 100 bytes.
std::string sample_sizes(std::uint32_t samples);

// The MP4 file `mp4` with the edit list of its `track`-th trak (from 0) replaced by
// `elst` (an edts added when the track has none), the sizes of the boxes around it
// adjusted. Only for files whose moov follows the mdat, as ffmpeg writes them, so
// that no chunk offset moves; empty when the file is not one.
std::string with_edit_list(const std::string& mp4, int track, const std::string& elst);

// Where the first box of `type` inside the index (moov) starts, found by its type
// alone (an index holds no free text that could look like one); npos for none.
std::size_t box_in_index(const std::string& mp4, const std::string& type);
// The MP4 file `mp4` with the matrix of its first track header set to that of a
// picture a player turns `clockwise_degrees` (0, 90, 180, 270) clockwise, as a
// camera held upright writes it; empty when the file has no track header.
std::string with_track_rotation(const std::string& mp4, int clockwise_degrees);
// The MP4 file `mp4` with the first box of `type` in its index made a `free` box of
// the same size, so that readers skip it; empty when there is none.
std::string without_index_box(const std::string& mp4, const std::string& type);
// The MP4 file `mp4` with its first pixel aspect ratio box (`pasp`) saying
// `horizontal`:`vertical`; empty when there is none.
std::string with_pixel_aspect_box(const std::string& mp4, std::uint32_t horizontal, std::uint32_t vertical);

// The whole first top-level box of `type` (header included); empty when there is none.
std::string top_level_box(const std::string& bytes, const std::string& type);

// The chunk offset table of each track in file order: "stco", "co64", or "" for none.
std::vector<std::string> chunk_offset_tables(const std::string& mp4);

// The MP4 file `mp4` with the stco of its `track`-th trak (from 0) turned into a co64
// holding the same offsets, the sizes of the boxes around it adjusted. Only for files
// whose moov follows the mdat; empty when the file is not one or the track has no stco.
std::string with_wide_chunk_offsets(const std::string& mp4, int track);
