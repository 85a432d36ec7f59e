// Decode times derived from presentation times.
#include "platform/ffmpeg/reader/decode_timeline.h"

#include <algorithm>
#include <limits>

namespace mfx {

namespace {

// No stream reorders more deeply than H.264's decoded picture buffer allows.
constexpr int max_delay = 16;

// Stored times may lie anywhere in the 64-bit range.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_sub_overflow(a, b, &out)) return out;
    return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_mul_overflow(a, b, &out)) return out;
    return std::numeric_limits<std::int64_t>::max();  // both factors are positive here
}

}  // namespace

std::int64_t DecodeTimeline::next(std::int64_t pts, std::int64_t dts, std::int64_t missing, std::int64_t step,
                                  int delay) {
    if (pts == missing) {
        // Nothing to derive from; a stored time still counts as the latest.
        if (dts != missing) {
            have_last_ = true;
            last_ = dts;
        }
        return dts;
    }
    delay = std::clamp(delay, 0, max_delay);
    step = std::max<std::int64_t>(step, 1);
    if (count_ == 0) first_pts_ = pts;
    pending_.push(pts);
    std::int64_t derived;
    if (count_ < delay) {
        derived = saturating_sub(first_pts_, saturating_mul(delay - count_, step));
    } else {
        derived = pending_.top();
        pending_.pop();
    }
    ++count_;
    if (dts == missing) {
        if (have_last_ && derived <= last_ && last_ < std::numeric_limits<std::int64_t>::max()) derived = last_ + 1;
        dts = derived;
    }
    have_last_ = true;
    last_ = dts;
    return dts;
}

void DecodeTimeline::reset() {
    pending_ = {};
    count_ = 0;
    first_pts_ = 0;
    have_last_ = false;
    last_ = 0;
}

}  // namespace mfx
