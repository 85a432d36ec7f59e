// The byte stream a fragmented recording is written through: a file of the os
// layer's, made durable each time a complete fragment (a moof and its mdat) has
// passed through Write (or, on Windows, BeginWrite, done at once over Write), so that
// a kill or a power cut loses at most the fragment being written. The sink's own writes are followed box by box at the
// top level; the stream never reads what it was given.
#pragma once

#include <cstdint>
#include <memory>

#include "base/com_ref.h"
#include "base/media_foundation.h"
#include "platform/os.h"

// What the stream has made durable so far, shared with whoever made it.
struct PartStreamFacts {
    std::uint64_t fragments = 0;    // complete moof + mdat pairs flushed to the disk
    std::uint64_t durable_end = 0;  // the file's bytes up to there
};

// A byte stream over `file`, which it owns and closes (Close or its last release).
ComRef<IMFByteStream> make_part_stream(os::DiskFile file, std::shared_ptr<PartStreamFacts> facts);
