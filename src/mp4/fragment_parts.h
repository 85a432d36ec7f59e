// The pieces of the fragmented MP4 reader, each in its own file.
#pragma once

#include <cstdint>
#include <vector>

#include "mp4/fragments.h"

// The index (file.moov, a whole moov box) read into file.tracks and
// file.movie_timescale.
FragmentRefusal parse_fragmented_index(FragmentedFile& file);

// How one fragment checked out.
enum class FragmentOutcome { kept, ends_here, refused };

// The moof at `moof_at` (its bytes `moof`), whose samples must lie in the payload
// [data_begin, data_end) of the mdat after it, added to `file`'s tables; on any
// outcome but `kept` the tables are as they were.
FragmentOutcome add_fragment(FragmentedFile& file, const std::vector<std::uint8_t>& moof, std::uint64_t moof_at,
                             std::uint64_t data_begin, std::uint64_t data_end);

struct MoviePlan;
// The moov of the finished file: the fragmented index with its tracks' sample tables
// filled, edit lists and durations set, and its mvex dropped; the chunks' data in the
// order of file.chunks from `payload_start` on, their offsets 64-bit when `wide`.
// False when a box does not fit its parent or outgrows a 32-bit size.
bool build_finished_index(const FragmentedFile& file, const MoviePlan& plan, std::uint64_t payload_start, bool wide,
                          std::vector<std::uint8_t>& out);
