// JSON as it was written: every number keeps its text and every object its member
// order, which is what a check of the program's lines needs beyond the values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct JsonMember;

struct JsonValue {
    enum class Kind { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    double number = 0;                // a number's value
    std::string text;                 // a number's text as written; a string's bytes, escapes decoded
    std::vector<JsonValue> items;     // an array's elements
    std::vector<JsonMember> members;  // an object's members in the order written

    // The member called `name`, null when there is none.
    const JsonValue* member(std::string_view name) const;
};

struct JsonMember {
    std::string name;
    JsonValue value;
};

enum class JsonLayout {
    any,  // white space wherever JSON allows it, every escape JSON has
    // The program's line: ", " and ": " as the only separators, no other white space,
    // and only the escapes the program writes (\" \\ \n \r \t, else \u00xx in lower case).
    program,
};

// Parses all of `text`; "" or what is wrong at which offset. A name twice in one
// object is wrong too.
std::string parse_json(std::string_view text, JsonValue& value, JsonLayout layout = JsonLayout::any);

// `value` written back in the program's layout (JsonLayout::program): numbers with
// their text as written, members in their order.
std::string json_text(const JsonValue& value);

// Equal as JSON values: numbers by value, objects whatever their member order.
bool json_equal(const JsonValue& a, const JsonValue& b);

// "null", "boolean", "number", "string", "array" or "object".
const char* kind_name(JsonValue::Kind kind);
