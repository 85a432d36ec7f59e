// Media time shared by the commands: Media Foundation's 100-ns units, computed from
// absolute positions without the overflow of the plain products.
#pragma once

#include <cstdint>

#include "platform/media_clock.h"

// A time in 100-ns units as seconds, the way the documents print it.
constexpr double hns_to_seconds(std::int64_t hns) {
    return static_cast<double>(hns) / static_cast<double>(hns_per_second);
}

// a * b / c truncated toward zero, split as a = q * c + r so that no product can
// overflow. The same value as the plain expression wherever that one does not
// overflow (a and b of one sign, c positive).
constexpr std::int64_t multiply_divide_truncated(std::int64_t a, std::int64_t b, std::int64_t c) {
    return a / c * b + a % c * b / c;
}
