// The progress lines of `--progress 1`: JSON lines on standard error, one schema
// for every command (schemas/progress.schema.json), throttled by the tick count.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/options.h"

// What the lines of encode and mux add after `total`: the media seconds written and
// the bytes of the output file so far.
struct WrittenSoFar {
    double seconds = 0;
    std::int64_t bytes = 0;
};

// One command's reporter. Disabled (the default) it writes nothing, ever.
struct ProgressReporter {
    bool enabled = false;
    const char* command = "";  // "encode", "mux" or "probe"
    int decimals = 0;          // 0: counts as integers; else seconds with this many digits
    std::string phase;         // the phase of the last line written
    double last_done = -1;     // its `done`
    std::uint64_t last_tick = 0;
    // Set by encode and mux, asked with the line's `done` once for each line that is
    // written: its lines then end with "seconds" (three decimals) and "bytes", neither
    // of which goes back within a run.
    std::function<WrittenSoFar(double done)> written;
    WrittenSoFar last_written;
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
//
// The line is queued for a writer thread of its own (base/progress_queue.h) and the
// call never waits for it: while standard error is not read, lines from the middle of
// a phase give way to newer ones.
void report_progress(ProgressReporter& reporter, const char* phase, double done, double total,
                     bool final_of_phase = false);

// How long the end of a run waits for the writer to finish a line before it gives
// up on the lines still queued.
inline constexpr std::chrono::milliseconds progress_patience{200};

// Before the run's line: the progress lines still queued, written while the writer
// keeps finishing them (at most progress_patience between two). Nothing when no line
// was ever queued.
void finish_progress_lines();
