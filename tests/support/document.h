// Reading the program's one-line result document, and numbers printed as it prints them.
#pragma once

#include <string>

// Member `key` of the object member `object` of a one-line document (`object` empty:
// a top-level member), read with the JSON reader of json_text.h: a string's text
// (escapes decoded), any other value as the program writes it. Empty when absent or
// when the document is not JSON.
std::string json_member(const std::string& document, const std::string& object, const std::string& key);

// The failure document: `{"ok": false, "error": "<message>"}` and its line feed.
std::string failure_line(const std::string& message);
// How a failure document whose message starts with `message_start` begins.
std::string failure_start(const std::string& message_start);

// printf of one double.
std::string format_double(const char* format, double value);
