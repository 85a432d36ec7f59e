// A fragmented MP4 finished into an ordinary one at a new destination, through the
// same output file rules as every run's MP4: the destination checked, a private part
// file beside it, written whole, then renamed into place. The fragmented file is only
// read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/media_foundation.h"
#include "mp4/fragments.h"

struct RecoveryRequest {
    std::wstring source_path, out_path;
    bool index_first = false;
    // Each phase as it goes: "reading" (bytes of the source read past) and "writing"
    // (bytes of the new file written), with the totals.
    std::function<void(const char* phase, std::uint64_t done, std::uint64_t total)> on_progress;
};

enum class RecoveryStep {
    done,
    open_source,   // the source does not open as a regular file (status)
    in_use,        // another run holds it
    destination,   // --out refused (status, or `refusal`)
    read,          // reading the source failed (status)
    refused,       // the source is not what this reads (`refusal_kind`)
    no_fragments,  // no complete fragment
    create,        // creating the part file failed (status)
    write,         // writing or renaming it failed (status)
    stopped,
};

struct RecoveryFacts {
    FinishedMovie movie;
    std::uint64_t fragments = 0, dropped_bytes = 0;
    std::int64_t bytes = 0;  // the new file's
};

struct RecoveryResult {
    RecoveryStep step = RecoveryStep::done;
    HRESULT status = S_OK;
    const char* refusal = nullptr;  // the destination's message
    FragmentRefusal refusal_kind = FragmentRefusal::none;
    std::wstring left;  // a part file the system refused to remove
};

// Reads the source, writes the new file, calls `make_line` (so that the line exists
// before anything is replaced), checks for a stop once more and puts the file in
// place. On any failure or stop the destination is as it was and the part file gone.
RecoveryResult recover_fragmented(const RecoveryRequest& request,
                                  const std::function<void(const RecoveryFacts&)>& make_line);
