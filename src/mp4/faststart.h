// Fast start: a finished MP4 rewritten once with its index (moov) in front of its
// media data (mdat), so that a player reading it over HTTP can start before it has
// all of it. The sink writer writes the index last; the rewrite streams the file
// into a second part file beside the first, shifting every chunk offset (stco, and
// co64 where an offset passes 4 GiB) by what moved, and that file is then the one put
// in place. Only the os layer's file calls, the same on every platform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/media_foundation.h"
#include "mp4/output_file.h"
#include "platform/os.h"

// A top-level box: its type (the four characters as a big-endian number), where its
// header starts and its whole size.
struct Mp4Box {
    std::uint32_t type = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// What the rewrite writes: the bytes before `insert_at`, the new index, the bytes
// from `insert_at` up to the old index, then the bytes after the old index.
struct IndexMove {
    bool already_first = false;                    // the index precedes all media data: the file is copied as it is
    std::uint64_t insert_at = 0;                   // the first mdat's place
    std::uint64_t moov_offset = 0, moov_size = 0;  // the old index
    std::vector<std::uint8_t> moov;                // the new index
};

// The move for a file of `file_size` bytes with these top-level boxes, `moov` being
// the bytes of its moov box. A stco table that an offset outgrows becomes co64, and
// the sizes of the boxes around it (stbl, minf, mdia, trak, moov) follow.
// MF_E_INVALID_FILE_FORMAT for a file this cannot rewrite: not exactly one moov, no
// mdat, fragments (moof), a box that does not fit its parent, a chunk offset inside
// the index or past the end of the file.
HRESULT plan_index_move(const std::vector<Mp4Box>& boxes, std::uint64_t file_size,
                        const std::vector<std::uint8_t>& moov, IndexMove& move);

struct IndexFirstResult {
    HRESULT status = S_OK;  // a failed read or write, or MF_E_INVALID_FILE_FORMAT as above
    bool stopped = false;   // `stop_requested` said so between two blocks of the copy
};

// Reads the finished MP4 `source` and writes it with its index first to `target`,
// an empty file written from its start. `stop_requested` is asked before each block
// of the copy.
IndexFirstResult write_index_first(const os::DiskFile& source, const os::DiskFile& target, bool (*stop_requested)());

// The run's part file (its byte stream closed) replaced by its rewrite with the index
// first: a second part file created as the first was (create_part_file), the first
// read and the second written through the destination's held directory, then the
// first removed and `part_name` naming the second. On failure or a stop the second
// part file is gone and the first is the run's part file again, for its clean-up.
IndexFirstResult put_index_first(OutputFile& file);
