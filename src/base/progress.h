// The progress lines of `--progress 1`: JSON lines on standard error, one schema
// for every command (schemas/progress.schema.json), throttled by the tick count.
#pragma once

#include <cstdint>
#include <string>

#include "base/options.h"

// One command's reporter. Disabled (the default) it writes nothing, ever.
struct ProgressReporter {
    bool enabled = false;
    const char* command = "";  // "encode", "mux" or "probe"
    int decimals = 0;          // 0: counts as integers; else seconds with this many digits
    std::string phase;         // the phase of the last line written
    double last_done = -1;     // its `done`
    std::uint64_t last_tick = 0;
};

// The gap, in ticks (ms), below which a line of the same phase is held back.
inline constexpr std::uint64_t progress_interval_ms = 250;

// Enabled when `--progress` has a non-zero value.
ProgressReporter progress_from_options(const ArgList& args, const char* command, int decimals = 0);

// Writes {"progress": command, "phase": phase, "done": done, "total": total}. The
// first line of a phase and a `final_of_phase` line are always written (a final one
// that repeats the last line is not); any other only once progress_interval_ms
// passed since the last. Within a phase `done` never goes back. `total` is 0 when it is not known and never below
// `done`.
void report_progress(ProgressReporter& reporter, const char* phase, double done, double total,
                     bool final_of_phase = false);
