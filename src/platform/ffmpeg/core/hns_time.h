// Media Foundation's clock: every time and duration the work-alike takes or gives is
// in 100-ns units (platform/media_clock.h names the unit); here are its conversions
// to and from FFmpeg's time bases.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/rational.h>
}

#include "platform/ffmpeg/sdk/mf_base.h"
#include "platform/media_clock.h"

namespace mfx {

inline constexpr AVRational hns_time_base{1, static_cast<int>(hns_per_second)};

// Ticks of `time_base` as 100-ns units, rounded to the nearest.
inline LONGLONG hns_from_ticks(int64_t ticks, AVRational time_base) {
    return av_rescale_q(ticks, time_base, hns_time_base);
}

// A 100-ns time in ticks of `time_base`, rounded up: a frame time that was truncated
// to 100 ns (i * den * 10^7 / num) comes back as exactly i ticks of a den/num time
// base, and as i * den ticks of 1/num.
inline int64_t ticks_from_hns(LONGLONG hns, AVRational time_base) {
    return av_rescale_rnd(hns, time_base.den, hns_per_second * time_base.num,
                          static_cast<AVRounding>(AV_ROUND_UP | AV_ROUND_PASS_MINMAX));
}

}  // namespace mfx
