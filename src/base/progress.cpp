/*
 * Turns a command's progress counts into throttled JSON lines on standard error. The reporter made
 * from the options carries the phase, count and tick of the last line written, and each report is
 * judged against them, so a run has to pass the same reporter to every call.
 */
#include "base/progress.h"

#include <cstdio>

#include "platform/os.h"

ProgressReporter progress_from_options(const ArgList& args, const char* command, int decimals) {
    ProgressReporter reporter;
    reporter.enabled = option_int(args, L"--progress", 0) != 0;
    reporter.command = command;
    reporter.decimals = decimals;
    return reporter;
}

void report_progress(ProgressReporter& reporter, const char* phase, double done, double total, bool final_of_phase) {
    if (!reporter.enabled) return;
    const std::uint64_t now = os::tick_count_ms();
    const bool new_phase = reporter.phase != phase;
    if (!new_phase) {
        // Times read out of order do not move the count back.
        if (done < reporter.last_done) done = reporter.last_done;
        // After a line at tick 1000, an ordinary one is held back at 1249 and written at 1250. A
        // final one ignores the clock.
        if (final_of_phase ? done == reporter.last_done : now - reporter.last_tick < progress_interval_ms) return;
    }
    if (total != 0 && total < done) total = done;
    char line[256];
    if (reporter.decimals > 0) {
        std::snprintf(line, sizeof line, "{\"progress\": \"%s\", \"phase\": \"%s\", \"done\": %.*f, \"total\": %.*f}",
                      reporter.command, phase, reporter.decimals, done, reporter.decimals, total);
    } else {
        std::snprintf(line, sizeof line, "{\"progress\": \"%s\", \"phase\": \"%s\", \"done\": %lld, \"total\": %lld}",
                      reporter.command, phase, static_cast<long long>(done), static_cast<long long>(total));
    }
    os::write_error_line(line);
    // Updated only after a write, so calls that are held back do not postpone the next line.
    reporter.phase = phase;
    reporter.last_done = done;
    reporter.last_tick = now;
}
