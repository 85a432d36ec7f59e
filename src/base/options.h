// The command's arguments and the two option lookups every command uses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// argv[1] onward as wide text; element 0 is the command word.
using ArgList = std::vector<std::wstring>;

// The element after the first exact occurrence of `name`, or `fallback`. The last
// element is never taken as a name, since no value follows it.
std::wstring option_text(const ArgList& args, const std::wstring& name, const std::wstring& fallback);
// That value as wcstoll reads it in base 10 (saturating, 0 without digits), or
// `fallback` when the option is absent or its value empty.
std::int64_t option_int(const ArgList& args, const std::wstring& name, std::int64_t fallback);

// What follows an option's name on the command line.
enum class OptionValue {
    none,    // a flag: the name alone
    text,    // any word
    number,  // a decimal integer, optionally signed
};
struct OptionName {
    const wchar_t* name;
    OptionValue value;
};

// With "--strict 1" among the arguments, every word from args[first] onward must be
// a name in `known` (or one every command takes: --strict, --progress) followed by
// its value. "" when they are, or strict mode is off; else the message naming the
// first argument that is not. Any value of --strict but a number that is 0 (or none)
// turns it on, so that a misspelt value is refused rather than ignored.
std::string strict_option_problem(const ArgList& args, std::size_t first, const OptionName* known,
                                  std::size_t known_count);
template <std::size_t N>
std::string strict_option_problem(const ArgList& args, std::size_t first, const OptionName (&known)[N]) {
    return strict_option_problem(args, first, known, N);
}
