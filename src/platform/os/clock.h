// Clocks.
#pragma once

#include <cstdint>

namespace os {

std::uint64_t tick_count_ms();         // GetTickCount64
std::int64_t performance_counter();    // QueryPerformanceCounter
std::int64_t performance_frequency();  // QueryPerformanceFrequency

}  // namespace os
