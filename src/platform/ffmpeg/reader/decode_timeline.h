// Decode times for the compressed samples of a container that stores none (Matroska
// keeps only presentation times, so a stream with B-frames has presentation times
// that go back and forth). A writer needs decode times that only increase and never
// pass the presentation time; they are derived here the classic way: with a reorder
// depth of `delay` frames, packet n decodes at the (n - delay)-th smallest
// presentation time, and the first `delay` packets one frame step apart before the
// first one.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

namespace mfx {

class DecodeTimeline {
public:
    // The decode time of the next packet in decode order, in the stream's ticks:
    // `dts` when the container stored one, else derived. `pts` is the packet's
    // presentation time, `missing` the value that marks either as absent, `step` one
    // frame in ticks and `delay` the stream's reorder depth in frames. Derived times
    // increase strictly, also after stored ones.
    std::int64_t next(std::int64_t pts, std::int64_t dts, std::int64_t missing, std::int64_t step, int delay);
    // Back to the first packet (a seek, a new output).
    void reset();

private:
    // Presentation times seen and not yet handed out, smallest first.
    std::priority_queue<std::int64_t, std::vector<std::int64_t>, std::greater<>> pending_;
    std::int64_t count_ = 0;
    std::int64_t first_pts_ = 0;
    bool have_last_ = false;
    std::int64_t last_ = 0;
};

}  // namespace mfx
