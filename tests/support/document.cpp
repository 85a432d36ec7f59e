#include "support/document.h"

#include <cstdio>
#include <string_view>

#include "support/json_text.h"

std::string json_member(const std::string& document, const std::string& object, const std::string& key) {
    std::string_view text = document;
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    JsonValue root;
    if (!parse_json(text, root).empty()) return "";
    const JsonValue* scope = object.empty() ? &root : root.member(object);
    const JsonValue* value = scope ? scope->member(key) : nullptr;
    if (!value) return "";
    return value->kind == JsonValue::Kind::string ? value->text : json_text(*value);
}

std::string failure_start(const std::string& message_start) {
    return "{\"ok\": false, \"error\": \"" + message_start;
}

std::string failure_line(const std::string& message) {
    return failure_start(message) + "\"}\n";
}

std::string format_double(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}
