#include "base/options.h"

#include <algorithm>
#include <cerrno>
#include <cwchar>

#include "platform/os.h"

namespace {

const OptionRow* find_option(std::wstring_view word, OptionRows common, OptionRows known) {
    for (OptionRows rows : {common, known})
        for (const OptionRow& row : rows)
            if (word == row.name) return &row;
    return nullptr;
}

std::string utf8(const std::wstring& text) {
    return os::utf16_to_utf8(text.data(), text.size());
}

// An optional sign and at least one digit, nothing else.
bool is_decimal_integer(const std::wstring& text) {
    std::size_t i = (!text.empty() && (text[0] == L'-' || text[0] == L'+')) ? 1 : 0;
    if (i == text.size()) return false;
    for (; i < text.size(); ++i)
        if (text[i] < L'0' || text[i] > L'9') return false;
    return true;
}

// A decimal integer within the row's range (one beyond 64 bits is in no range).
bool fits(const std::wstring& text, const OptionRow& row) {
    errno = 0;
    const long long value = std::wcstoll(text.c_str(), nullptr, 10);
    return errno != ERANGE && value >= row.low && value <= row.high;
}

// The message about the value at args[i] of the option `row` names, or "".
std::string value_problem(const ArgList& args, std::size_t i, const OptionRow& row) {
    const std::wstring& name = args[i - 1];
    if (i == args.size() || args[i].empty())
        return utf8(name) + (row.value == OptionValue::number ? " needs a number" : " needs a value");
    if (row.value != OptionValue::number) return std::string();
    if (!is_decimal_integer(args[i])) return utf8(name) + ": " + utf8(args[i]) + " is not a number";
    if (!fits(args[i], row))
        return utf8(name) + ": " + utf8(args[i]) + " is out of range (" + std::to_string(row.low) + " to " +
               std::to_string(row.high) + ")";
    return std::string();
}

}  // namespace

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

std::wstring option_value(const ArgList& args, const OptionRow& row) {
    return option_text(args, row.name, row.fallback_text);
}

std::int64_t option_number(const ArgList& args, const OptionRow& row) {
    return std::clamp(option_int(args, row.name, row.fallback_number), row.low, row.high);
}

bool strict_mode(const ArgList& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] != L"--strict") continue;
        if (i + 1 == args.size()) return true;
        const std::wstring& value = args[i + 1];
        return !(is_decimal_integer(value) && std::wcstoll(value.c_str(), nullptr, 10) == 0);
    }
    return false;
}

std::string strict_option_problem(const ArgList& args, std::size_t first, OptionRows common, OptionRows known) {
    for (std::size_t i = first; i < args.size(); ++i) {
        const std::wstring& word = args[i];
        const OptionRow* option = find_option(word, common, known);
        if (option == nullptr) {
            // "--width=320" for an option that takes a value.
            const std::size_t equals = word.find(L'=');
            const OptionRow* joined = (word.rfind(L"--", 0) == 0 && equals != std::wstring::npos)
                                          ? find_option(std::wstring_view(word).substr(0, equals), common, known)
                                          : nullptr;
            if (joined != nullptr && joined->value != OptionValue::none)
                return utf8(word) + ": write the value as its own argument";
            return "unknown option " + utf8(word);
        }
        if (option->value == OptionValue::none) continue;
        ++i;
        if (std::string message = value_problem(args, i, *option); !message.empty()) return message;
    }
    return std::string();
}
