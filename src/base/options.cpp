#include "base/options.h"

#include <cwchar>

std::wstring option_text(const ArgList& args, const std::wstring& name, const std::wstring& fallback) {
    if (args.size() < 2) return fallback;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == name) return args[i + 1];
    }
    return fallback;
}

std::int64_t option_int(const ArgList& args, const std::wstring& name, std::int64_t fallback) {
    std::wstring text = option_text(args, name, std::wstring());
    if (text.empty()) return fallback;
    // wcstoll saturates out-of-range values and yields 0 without digits.
    return static_cast<std::int64_t>(std::wcstoll(text.c_str(), nullptr, 10));
}
