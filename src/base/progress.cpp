#include "base/progress.h"

#include <cstdio>
#include <new>
#include <string>
#include <string_view>

#include "base/progress_queue.h"
#include "platform/os.h"

namespace {

// The process's one queue, made with its writer at the first line. Never destroyed:
// the writer may still be blocked in a write when the process exits, and must find
// its queue whole if that write returns while static objects are being destroyed.
ProgressQueue* process_queue(bool make) {
    static ProgressQueue* queue = nullptr;
    if (!queue && make) {
        queue = new (std::nothrow) ProgressQueue;
        if (queue)
            start_progress_writer(*queue, [](std::string_view line) { os::write_error_line(std::string(line)); });
    }
    return queue;
}

// The members after `total`; empty for a reporter without them.
std::string written_members(ProgressReporter& reporter, double done) {
    if (!reporter.written) return {};
    WrittenSoFar now = reporter.written(done);
    WrittenSoFar& last = reporter.last_written;
    if (now.seconds < last.seconds) now.seconds = last.seconds;
    if (now.bytes < last.bytes) now.bytes = last.bytes;
    last = now;
    char members[96];
    std::snprintf(members, sizeof members, ", \"seconds\": %.3f, \"bytes\": %lld", now.seconds,
                  static_cast<long long>(now.bytes));
    return members;
}

}  // namespace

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
        if (final_of_phase && done == reporter.last_done) {
            // The last line queued ends the phase: it must not give way now.
            if (ProgressQueue* queue = process_queue(false)) keep_newest_progress_line(*queue);
            return;
        }
        if (!final_of_phase && now - reporter.last_tick < progress_interval_ms) return;
    }
    if (total != 0 && total < done) total = done;
    char line[256];
    if (reporter.decimals > 0) {
        std::snprintf(line, sizeof line, "{\"progress\": \"%s\", \"phase\": \"%s\", \"done\": %.*f, \"total\": %.*f",
                      reporter.command, phase, reporter.decimals, done, reporter.decimals, total);
    } else {
        std::snprintf(line, sizeof line, "{\"progress\": \"%s\", \"phase\": \"%s\", \"done\": %lld, \"total\": %lld",
                      reporter.command, phase, static_cast<long long>(done), static_cast<long long>(total));
    }
    const std::string text = line + written_members(reporter, done) + "}";
    if (ProgressQueue* queue = process_queue(true)) queue_progress_line(*queue, text, new_phase || final_of_phase);
    reporter.phase = phase;
    reporter.last_done = done;
    reporter.last_tick = now;
}

void finish_progress_lines() {
    if (ProgressQueue* queue = process_queue(false)) drain_progress_lines(*queue, progress_patience);
}
