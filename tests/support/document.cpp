#include "support/document.h"

#include <cstdio>

namespace {

// End of the value that starts at `at`: after a string, at the matching bracket,
// or at the next separator.
std::size_t value_end(const std::string& text, std::size_t at) {
    if (at >= text.size()) return at;
    if (text[at] == '"') {
        for (std::size_t i = at + 1; i < text.size(); ++i) {
            if (text[i] == '\\')
                ++i;
            else if (text[i] == '"')
                return i + 1;
        }
        return text.size();
    }
    if (text[at] == '{' || text[at] == '[') {
        int depth = 0;
        for (std::size_t i = at; i < text.size(); ++i) {
            if (text[i] == '{' || text[i] == '[') ++depth;
            if (text[i] == '}' || text[i] == ']') {
                if (--depth == 0) return i + 1;
            }
        }
        return text.size();
    }
    std::size_t end = text.find_first_of(",}]", at);
    return end == std::string::npos ? text.size() : end;
}

// Members of the object that starts at `at` ("{"), at nesting depth one only.
std::string member_of(const std::string& text, std::size_t at, const std::string& key) {
    std::size_t i = at + 1;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == ',')) ++i;
        if (i >= text.size() || text[i] == '}') break;
        std::size_t name_end = value_end(text, i);
        std::string name = text.substr(i + 1, name_end - i - 2);
        i = name_end;
        while (i < text.size() && (text[i] == ':' || text[i] == ' ')) ++i;
        std::size_t end = value_end(text, i);
        if (name == key) {
            std::string value = text.substr(i, end - i);
            if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
            return value;
        }
        i = end;
    }
    return "";
}

}  // namespace

std::string json_member(const std::string& document, const std::string& object, const std::string& key) {
    std::size_t start = document.find('{');
    if (start == std::string::npos) return "";
    if (object.empty()) return member_of(document, start, key);
    std::string inner = member_of(document, start, object);
    if (inner.empty() || inner.front() != '{') return "";
    return member_of(inner, 0, key);
}

std::string failure_line(const std::string& message) {
    return "{\"ok\": false, \"error\": \"" + message + "\"}\n";
}

std::string format_double(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}
