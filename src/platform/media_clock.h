// Media Foundation's clock unit: every time and duration is counted in 100-ns units.
// Command-neutral, so that the commands (base/media_time.h) and the work-alike
// (ffmpeg/hns_time.h) name the unit in one place.
#pragma once

#include <cstdint>

inline constexpr std::int64_t hns_per_second = 10000000;
