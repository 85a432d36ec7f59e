// The queue between the run and its progress writer, with a writer that blocks until
// the test lets it go (a host that does not read its standard error).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/progress_queue.h"

namespace {

// The lines the writer was given, in order; while held, each write waits to be let go.
struct HeldSink {
    std::mutex lock;
    std::condition_variable changed;
    bool held = true;
    std::vector<std::string> lines;
    std::size_t entered = 0;  // writes begun

    void write(std::string_view line) {
        std::unique_lock<std::mutex> hold(lock);
        ++entered;
        changed.notify_all();
        changed.wait(hold, [&] { return !held; });
        lines.emplace_back(line);
    }
    void wait_until_entered(std::size_t count) {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return entered >= count; });
    }
    void let_go() {
        std::lock_guard<std::mutex> hold(lock);
        held = false;
        changed.notify_all();
    }
};

struct QueuedLineSpec {
    std::string text;
    bool precious;
};

struct QueueCase {
    const char* name;
    std::vector<QueuedLineSpec> lines;  // queued after the first line "w", which the writer is blocked in
    bool keep_newest;                   // keep_newest_progress_line after the last
    std::vector<std::string> written;   // what the writer writes once let go, "w" first
};

void PrintTo(const QueueCase& c, std::ostream* out) {
    *out << c.name;
}

// `count` lines "<prefix><i>" from `from`, all of one kind.
std::vector<QueuedLineSpec> numbered(const std::string& prefix, int from, int count, bool precious = false) {
    std::vector<QueuedLineSpec> lines;
    for (int i = from; i < from + count; ++i) lines.push_back({prefix + std::to_string(i), precious});
    return lines;
}

std::vector<std::string> texts(const std::vector<QueuedLineSpec>& lines) {
    std::vector<std::string> out;
    for (const QueuedLineSpec& line : lines) out.push_back(line.text);
    return out;
}

template <typename T>
std::vector<T> joined(std::vector<std::vector<T>> parts) {
    std::vector<T> out;
    for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

class ThreadedProgressQueue : public ::testing::TestWithParam<QueueCase> {};

TEST_P(ThreadedProgressQueue, AFullQueueDropsTheOldestMiddleLine) {
    const QueueCase& c = GetParam();
    HeldSink sink;
    auto* queue = new ProgressQueue;  // the writer may outlive a failed assertion
    ASSERT_TRUE(start_progress_writer(*queue, [&](std::string_view line) { sink.write(line); }));
    queue_progress_line(*queue, "w", true);
    sink.wait_until_entered(1);
    for (const QueuedLineSpec& line : c.lines) queue_progress_line(*queue, line.text, line.precious);
    if (c.keep_newest) {
        keep_newest_progress_line(*queue);
        queue_progress_line(*queue, "after", false);
        for (const QueuedLineSpec& line : numbered("x", 0, progress_queue_lines))
            queue_progress_line(*queue, line.text, false);
    }
    // The writer is still in its first write: the end of a run gives up on it.
    EXPECT_FALSE(drain_progress_lines(*queue, std::chrono::milliseconds(20)));
    sink.let_go();
    EXPECT_TRUE(drain_progress_lines(*queue, std::chrono::seconds(60)));
    stop_progress_writer(*queue);
    EXPECT_EQ(sink.lines, c.written);
    delete queue;
}

const std::size_t capacity = progress_queue_lines;

// Two phases of 30 lines from the middle each, between their first and last lines:
// the queue keeps the three precious ones and the newest of the rest.
const std::vector<QueuedLineSpec> two_phases = joined<QueuedLineSpec>(
    {numbered("a", 1, 30), {{"a-last", true}, {"b-first", true}}, numbered("b", 1, 30), {{"b-last", true}}});

INSTANTIATE_TEST_SUITE_P(
    , ThreadedProgressQueue,
    ::testing::Values(
        // Up to its size nothing is dropped.
        QueueCase{"exactly_full", numbered("m", 0, static_cast<int>(capacity)), false,
                  joined<std::string>({{"w"}, texts(numbered("m", 0, static_cast<int>(capacity)))})},
        QueueCase{"one_over", numbered("m", 0, static_cast<int>(capacity) + 1), false,
                  joined<std::string>({{"w"}, texts(numbered("m", 1, static_cast<int>(capacity)))})},
        QueueCase{"two_phases", two_phases, false,
                  joined<std::string>({{"w", "a-last", "b-first"},
                                       texts(numbered("b", 31 - static_cast<int>(capacity) + 3,
                                                      static_cast<int>(capacity) - 3)),
                                       {"b-last"}})},
        // A line found to be the last of its phase after it was queued survives too.
        QueueCase{"kept_afterwards",
                  {{"m0", false}},
                  true,
                  joined<std::string>({{"w", "m0"}, texts(numbered("x", 1, static_cast<int>(capacity) - 1))})},
        // More precious lines than the queue holds (never in a run): the oldest goes,
        // and a line from the middle of a phase finds no room.
        QueueCase{"all_precious",
                  joined<QueuedLineSpec>({numbered("p", 0, static_cast<int>(capacity) + 2, true), {{"m", false}}}),
                  false, joined<std::string>({{"w"}, texts(numbered("p", 2, static_cast<int>(capacity)))})}),
    [](const ::testing::TestParamInfo<QueueCase>& info) { return std::string(info.param.name); });

// A writer that keeps up gets every line, in order, and the end of the run waits for
// the last of them.
TEST(ThreadedProgressQueueWriter, KeepsUpWithAPromptReader) {
    HeldSink sink;
    sink.held = false;
    auto* queue = new ProgressQueue;
    ASSERT_TRUE(start_progress_writer(*queue, [&](std::string_view line) { sink.write(line); }));
    std::vector<std::string> sent;
    for (int i = 0; i < 200; ++i) {
        sent.push_back("line " + std::to_string(i));
        queue_progress_line(*queue, sent.back(), i % 50 == 0);
        // No more than the queue holds is ever waiting.
        if (i % static_cast<int>(capacity / 2) == 0) {
            EXPECT_TRUE(drain_progress_lines(*queue, std::chrono::seconds(60)));
        }
    }
    EXPECT_TRUE(drain_progress_lines(*queue, std::chrono::seconds(60)));
    stop_progress_writer(*queue);
    EXPECT_EQ(sink.lines, sent);
    EXPECT_EQ(queue->dropped, 0u);
    delete queue;
}

// A line longer than a queue slot is cut, never written past it.
TEST(ThreadedProgressQueueWriter, CutsAnOverlongLine) {
    HeldSink sink;
    sink.held = false;
    ProgressQueue queue;
    ASSERT_TRUE(start_progress_writer(queue, [&](std::string_view line) { sink.write(line); }));
    queue_progress_line(queue, std::string(progress_line_bytes + 10, 'x'), true);
    EXPECT_TRUE(drain_progress_lines(queue, std::chrono::seconds(60)));
    stop_progress_writer(queue);
    EXPECT_EQ(sink.lines, std::vector<std::string>{std::string(progress_line_bytes, 'x')});
}

}  // namespace
