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
