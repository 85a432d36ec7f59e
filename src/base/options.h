// The command's arguments, the option rows every command describes its options with,
// and the lookups that read them.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// argv[1] onward as wide text; element 0 is the command word.
using ArgList = std::vector<std::wstring>;

// What follows an option's name on the command line.
enum class OptionValue {
    none,    // a flag: the name alone
    text,    // any word
    number,  // a decimal integer, optionally signed
};

inline constexpr std::int64_t int32_low = std::numeric_limits<std::int32_t>::min();
inline constexpr std::int64_t int32_high = std::numeric_limits<std::int32_t>::max();
inline constexpr std::int64_t int64_low = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t int64_high = std::numeric_limits<std::int64_t>::max();

// One option of a command: its name, what follows it, the range a number must fit
// and what an absent (or empty) option counts as.
struct OptionRow {
    const wchar_t* name;
    OptionValue value;
    std::int64_t fallback_number = 0;    // a number option's default
    const wchar_t* fallback_text = L"";  // a text option's default
    std::int64_t low = int64_low;        // a number option's range, both ends included
    std::int64_t high = int64_high;
};
using OptionRows = std::span<const OptionRow>;

// The element after the first exact occurrence of `name`, or `fallback`. The last
// element is never taken as a name, since no value follows it.
std::wstring option_text(const ArgList& args, const std::wstring& name, const std::wstring& fallback);
// That value as wcstoll reads it in base 10 (saturating, 0 without digits), or
// `fallback` when the option is absent or its value empty.
std::int64_t option_int(const ArgList& args, const std::wstring& name, std::int64_t fallback);

// The row named `name` in `rows`, found while compiling: a name the rows lack does
// not compile.
consteval const OptionRow& option_row(OptionRows rows, std::wstring_view name) {
    for (const OptionRow& row : rows)
        if (name == row.name) return row;
    throw std::logic_error("option_row");
}
// A text option's value, or the row's default.
std::wstring option_value(const ArgList& args, const OptionRow& row);
// A number option as option_int reads it with the row's default, then held to the
// row's range: a value beyond an end is that end, never its low bits.
std::int64_t option_number(const ArgList& args, const OptionRow& row);

// On once "--strict" is given with anything but a number that is 0, so that a
// misspelt value ("--strict true", "--strict" last) is refused rather than ignored.
bool strict_mode(const ArgList& args);

// Every word from args[first] onward must be a name in `common` or `known` followed
// by its value, and every number must fit its row's range. "" when they do, else the
// message naming the first argument that does not.
std::string strict_option_problem(const ArgList& args, std::size_t first, OptionRows common, OptionRows known);
