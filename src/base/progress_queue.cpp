#include "base/progress_queue.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace {

void take_first_line(ProgressQueue& queue, QueuedLine& line) {
    line = queue.lines[0];
    std::move(queue.lines.begin() + 1, queue.lines.begin() + static_cast<std::ptrdiff_t>(queue.count),
              queue.lines.begin());
    --queue.count;
}

void write_queued_lines(ProgressQueue& queue) {
    QueuedLine line;
    std::unique_lock<std::mutex> hold(queue.lock);
    for (;;) {
        queue.changed.wait(hold, [&] { return queue.count > 0 || queue.closing; });
        if (queue.count == 0) return;
        take_first_line(queue, line);
        queue.writing = true;
        queue.write_began = std::chrono::steady_clock::now();
        hold.unlock();
        // A line that cannot be written (no memory for it, a closed standard error)
        // is lost; the run goes on.
        try {
            queue.write_line(std::string_view(line.text.data(), line.length));
        } catch (...) {
        }
        hold.lock();
        queue.writing = false;
        ++queue.written;
        queue.changed.notify_all();
    }
}

}  // namespace

bool start_progress_writer(ProgressQueue& queue, std::function<void(std::string_view)> write_line) {
    queue.write_line = std::move(write_line);
    queue.thread = os::start_thread([&queue] { write_queued_lines(queue); });
    return queue.thread != nullptr;
}

void queue_progress_line(ProgressQueue& queue, std::string_view text, bool precious) {
    std::lock_guard<std::mutex> hold(queue.lock);
    if (!queue.thread || queue.closing) return;
    if (queue.count == queue.lines.size()) {
        auto begin = queue.lines.begin();
        auto end = begin + static_cast<std::ptrdiff_t>(queue.count);
        auto middle = std::find_if(begin, end, [](const QueuedLine& line) { return !line.precious; });
        if (middle == end && !precious) {
            ++queue.dropped;
            return;
        }
        // Every line precious (more phases than the queue was made for): the oldest goes.
        if (middle == end) middle = begin;
        std::move(middle + 1, end, middle);
        --queue.count;
        ++queue.dropped;
    }
    QueuedLine& line = queue.lines[queue.count++];
    line.length = std::min(text.size(), line.text.size());
    std::copy_n(text.data(), line.length, line.text.data());
    line.precious = precious;
    queue.changed.notify_all();
}

void keep_newest_progress_line(ProgressQueue& queue) {
    std::lock_guard<std::mutex> hold(queue.lock);
    if (queue.count > 0) queue.lines[queue.count - 1].precious = true;
}

bool drain_progress_lines(ProgressQueue& queue, std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> hold(queue.lock);
    if (!queue.thread) return true;
    for (;;) {
        if (queue.count == 0 && !queue.writing) return true;
        const std::uint64_t before = queue.written;
        const auto now = std::chrono::steady_clock::now();
        const auto limit = queue.writing ? queue.write_began + patience : now + patience;
        if (limit <= now || !queue.changed.wait_until(hold, limit, [&] { return queue.written != before; }))
            return false;
    }
}

void stop_progress_writer(ProgressQueue& queue) {
    {
        std::lock_guard<std::mutex> hold(queue.lock);
        queue.closing = true;
        queue.changed.notify_all();
    }
    if (queue.thread) os::join_thread(queue.thread);
    queue.thread = nullptr;
}
