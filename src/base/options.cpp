#include "base/options.h"

#include <cwchar>

#include "platform/os.h"

namespace {

// The options every command takes.
constexpr OptionName common_options[] = {
    {L"--strict", OptionValue::number},
    {L"--progress", OptionValue::number},
};

const OptionName* find_option(const std::wstring& word, const OptionName* known, std::size_t count) {
    for (const OptionName& option : common_options)
        if (word == option.name) return &option;
    for (std::size_t i = 0; i < count; ++i)
        if (word == known[i].name) return &known[i];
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

// On once "--strict" is given with anything but a number that is 0, so that a
// misspelt value ("--strict true", "--strict" last) is refused rather than ignored.
bool strict_mode(const ArgList& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] != L"--strict") continue;
        if (i + 1 == args.size()) return true;
        const std::wstring& value = args[i + 1];
        return !(is_decimal_integer(value) && std::wcstoll(value.c_str(), nullptr, 10) == 0);
    }
    return false;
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

std::string strict_option_problem(const ArgList& args, std::size_t first, const OptionName* known,
                                  std::size_t known_count) {
    if (!strict_mode(args)) return std::string();
    for (std::size_t i = first; i < args.size(); ++i) {
        const std::wstring& word = args[i];
        const OptionName* option = find_option(word, known, known_count);
        if (option == nullptr) {
            // "--width=320" for an option that takes a value.
            const std::size_t equals = word.find(L'=');
            const OptionName* joined = (word.rfind(L"--", 0) == 0 && equals != std::wstring::npos)
                                           ? find_option(word.substr(0, equals), known, known_count)
                                           : nullptr;
            if (joined != nullptr && joined->value != OptionValue::none)
                return utf8(word) + ": write the value as its own argument";
            return "unknown option " + utf8(word);
        }
        if (option->value == OptionValue::none) continue;
        if (i + 1 == args.size() || args[i + 1].empty())
            return utf8(word) + (option->value == OptionValue::number ? " needs a number" : " needs a value");
        ++i;
        if (option->value == OptionValue::number && !is_decimal_integer(args[i]))
            return utf8(word) + ": " + utf8(args[i]) + " is not a number";
    }
    return std::string();
}
