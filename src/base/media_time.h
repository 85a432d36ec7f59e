// Media time arithmetic shared by the commands: 100-ns units, computed from absolute
// positions without the overflow of the plain products.
#pragma once

#include <cstdint>

inline constexpr std::int64_t hns_per_second = 10000000;

// a * b / c truncated toward zero, split as a = q * c + r so that no product can
// overflow. The same value as the plain expression wherever that one does not
// overflow (a and b of one sign, c positive).
constexpr std::int64_t scale(std::int64_t a, std::int64_t b, std::int64_t c) {
    return a / c * b + a % c * b / c;
}
