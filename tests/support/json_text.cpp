/*
 * Reads JSON text into a tree of JsonValue, writes such a tree back as text and compares two
 * trees. parse_json hands the text to a recursive-descent Parser, which either accepts JSON with
 * free white space or, for JsonLayout::program, only the exact spacing and escapes that json_text
 * produces. Errors travel as a message with a byte offset, and an empty message means success.
 * Strings are stored decoded and numbers both as spelled and converted, which is what writing and
 * comparing build on.
 */
#include "support/json_text.h"

#include <charconv>
#include <cstdint>

namespace {

// Deeper than any document or schema of ours; keeps hostile input off the stack.
constexpr int max_depth = 64;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c, bool lower_only) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (!lower_only && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes one code point in one to four bytes: 0xE9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3
// A9. The caller has already refused lone surrogates, and a joined pair reaches 0x10FFFF at most.
void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// pos_ is the next unread byte. On success the methods ending in _at leave it just behind what
// they read; on false, error_ is set and callers only have to return.
class Parser {
public:
    Parser(std::string_view text, JsonLayout layout) : text_(text), program_(layout == JsonLayout::program) {}

    std::string parse(JsonValue& value) {
        space();
        if (value_at(value, 0)) {
            space();
            if (pos_ != text_.size()) fail("text after the value");
        }
        return error_;
    }

private:
    // Keeps the first message only, so the innermost cause is not overwritten on the way out.
    // Returning false lets callers report and return in one statement.
    bool fail(const std::string& what) {
        if (error_.empty()) error_ = what + " at offset " + std::to_string(pos_);
        return false;
    }
    bool at_end() const { return pos_ >= text_.size(); }
    // The '\0' at the end matches no token, so callers compare without a bounds check; string_at
    // asks at_end itself, to tell the end from a zero byte.
    char peek() const { return at_end() ? '\0' : text_[pos_]; }

    // White space where JSON allows it; the program's line has none there.
    void space() {
        if (program_) return;
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
    }
    // "," or ":" and the white space after it: exactly one space in the program's line.
    bool separator(char c) {
        if (peek() != c) return fail(std::string("'") + c + "' expected");
        ++pos_;
        if (program_) {
            if (peek() != ' ') return fail(std::string("one space expected after '") + c + "'");
            ++pos_;
        }
        space();
        return true;
    }

    bool value_at(JsonValue& value, int depth) {
        // The outermost value has depth 0, so one inside 64 arrays or objects is still read and
        // one inside 65 is refused.
        if (depth > max_depth) return fail("nesting too deep");
        switch (peek()) {
            case '{': return object_at(value, depth);
            case '[': return array_at(value, depth);
            case '"': value.kind = JsonValue::Kind::string; return string_at(value.text);
            case 't': return literal("true", value, JsonValue::Kind::boolean, true);
            case 'f': return literal("false", value, JsonValue::Kind::boolean, false);
            case 'n': return literal("null", value, JsonValue::Kind::null, false);
            default: return number_at(value);
        }
    }

    bool literal(std::string_view word, JsonValue& value, JsonValue::Kind kind, bool boolean) {
        // A longer word such as truex passes here and fails at the caller, where the x is neither
        // a separator nor the end.
        if (text_.substr(pos_, word.size()) != word) return fail("value expected");
        pos_ += word.size();
        value.kind = kind;
        value.boolean = boolean;
        return true;
    }

    // Checks the grammar by hand, since from_chars accepts more, such as leading zeros. A 0 ends
    // the integer part, so for 01 the 1 is left over and the caller refuses it.
    bool number_at(JsonValue& value) {
        const std::size_t start = pos_;
        if (peek() == '-') ++pos_;
        if (peek() == '0') {
            ++pos_;
        } else if (is_digit(peek())) {
            while (is_digit(peek())) ++pos_;
        } else {
            return fail("value expected");
        }
        if (peek() == '.') {
            ++pos_;
            if (!is_digit(peek())) return fail("digit expected after '.'");
            while (is_digit(peek())) ++pos_;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (!is_digit(peek())) return fail("digit expected in the exponent");
            while (is_digit(peek())) ++pos_;
        }
        value.kind = JsonValue::Kind::number;
        // The spelling is kept beside the number: json_text writes it back unchanged, while
        // json_equal compares the converted value, so 1.50 equals 1.5.
        value.text = std::string(text_.substr(start, pos_ - start));
        const char* first = value.text.data();
        std::from_chars(first, first + value.text.size(), value.number);
        return true;
    }

    bool escape_at(std::string& out) {
        const char c = peek();
        ++pos_;
        switch (c) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            // This escape and the next two are legal JSON, but quoted does not write them, so the
            // program's layout refuses them.
            case '/': out += '/'; return !program_ || fail("escape the program does not write");
            case 'b': out += '\b'; return !program_ || fail("escape the program does not write");
            case 'f': out += '\f'; return !program_ || fail("escape the program does not write");
            case 'u': break;
            // Steps back so that the offset names the character after the backslash.
            default: --pos_; return fail("unknown escape");
        }
        std::uint32_t code = 0;
        if (!hex4(code)) return false;
        if (program_ && (code >= 0x20 || code == '\n' || code == '\r' || code == '\t'))
            return fail("\\u escape the program does not write");
        if (code >= 0xD800 && code < 0xDC00) {
            std::uint32_t low = 0;
            if (text_.substr(pos_, 2) != "\\u") return fail("low surrogate expected");
            pos_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low >= 0xE000) return fail("low surrogate expected");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        } else if (code >= 0xDC00 && code < 0xE000) {
            return fail("lone low surrogate");
        }
        append_utf8(out, code);
        return true;
    }

    // Shifts the digits into code, so the caller must pass it as 0; 0041 gives 4 * 16 + 1 = 65.
    bool hex4(std::uint32_t& code) {
        for (int i = 0; i < 4; ++i) {
            const int digit = hex_value(peek(), program_);
            if (digit < 0)
                return fail(program_ ? "lower-case hexadecimal digit expected" : "hexadecimal digit expected");
            code = code * 16 + static_cast<std::uint32_t>(digit);
            ++pos_;
        }
        return true;
    }

    bool string_at(std::string& out) {
        ++pos_;  // the opening quote
        for (;;) {
            if (at_end()) return fail("unterminated string");
            // Unsigned, because with a signed char the bytes of a UTF-8 sequence would be negative
            // and taken for control bytes.
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"') break;
            if (c < 0x20) return fail("control byte in a string");
            ++pos_;
            if (c == '\\') {
                if (!escape_at(out)) return false;
            } else {
                out += static_cast<char>(c);
            }
        }
        ++pos_;
        return true;
    }

    bool array_at(JsonValue& value, int depth) {
        value.kind = JsonValue::Kind::array;
        ++pos_;
        space();
        if (peek() == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            // The item is parsed in place. The reference stays valid because the recursion grows
            // only the item's own lists, not this one.
            value.items.emplace_back();
            if (!value_at(value.items.back(), depth + 1)) return false;
            space();
            if (peek() == ']') break;
            // After a comma the loop needs another value, so [1,] fails at the bracket with "value
            // expected".
            if (!separator(',')) return false;
        }
        ++pos_;
        return true;
    }

    bool object_at(JsonValue& value, int depth) {
        value.kind = JsonValue::Kind::object;
        ++pos_;
        space();
        if (peek() == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            if (peek() != '"') return fail("member name expected");
            JsonMember member;
            const std::size_t name_at = pos_;
            if (!string_at(member.name)) return false;
            if (value.member(member.name)) {
                pos_ = name_at;
                return fail("member \"" + member.name + "\" twice");
            }
            space();
            if (!separator(':') || !value_at(member.value, depth + 1)) return false;
            value.members.push_back(std::move(member));
            space();
            if (peek() == '}') break;
            if (!separator(',')) return false;
        }
        ++pos_;
        return true;
    }

    std::string_view text_;
    bool program_;
    std::size_t pos_ = 0;
    std::string error_;
};

}  // namespace

// Linear search in stored order, nullptr when the name is absent. The pointer leads into members,
// so it is good only while that list stays unchanged.
const JsonValue* JsonValue::member(std::string_view name) const {
    for (const JsonMember& m : members) {
        if (m.name == name) return &m.value;
    }
    return nullptr;
}

std::string parse_json(std::string_view text, JsonValue& value, JsonLayout layout) {
    // The parser appends to items and members, so a reused value must be emptied first.
    value = JsonValue{};
    return Parser(text, layout).parse(value);
}

namespace {

// A string as the program writes it: \" \\ \n \r \t, other bytes below 0x20 as \u00xx.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20) {
            const char* hex = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

// Text that parsed as JsonLayout::program comes back byte for byte: numbers keep their spelling,
// members keep their order, and quoted picks the one escape that layout accepts for each
// character.
std::string json_text(const JsonValue& value) {
    switch (value.kind) {
        case JsonValue::Kind::null: return "null";
        case JsonValue::Kind::boolean: return value.boolean ? "true" : "false";
        case JsonValue::Kind::number: return value.text;
        case JsonValue::Kind::string: return quoted(value.text);
        case JsonValue::Kind::array: {
            std::string out = "[";
            for (std::size_t i = 0; i < value.items.size(); ++i) out += (i ? ", " : "") + json_text(value.items[i]);
            return out + "]";
        }
        case JsonValue::Kind::object: {
            std::string out = "{";
            for (std::size_t i = 0; i < value.members.size(); ++i) {
                const JsonMember& m = value.members[i];
                out += (i ? ", " : "") + quoted(m.name) + ": " + json_text(m.value);
            }
            return out + "}";
        }
    }
    return "";
}

bool json_equal(const JsonValue& a, const JsonValue& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case JsonValue::Kind::null: return true;
        case JsonValue::Kind::boolean: return a.boolean == b.boolean;
        case JsonValue::Kind::number: return a.number == b.number;
        case JsonValue::Kind::string: return a.text == b.text;
        case JsonValue::Kind::array:
            if (a.items.size() != b.items.size()) return false;
            for (std::size_t i = 0; i < a.items.size(); ++i) {
                if (!json_equal(a.items[i], b.items[i])) return false;
            }
            return true;
        case JsonValue::Kind::object:
            if (a.members.size() != b.members.size()) return false;
            // Member order does not matter. As the parser refuses repeated names, equal counts
            // plus finding each member of a in b prove that b has no extra ones.
            for (const JsonMember& m : a.members) {
                const JsonValue* other = b.member(m.name);
                if (!other || !json_equal(m.value, *other)) return false;
            }
            return true;
    }
    return false;
}

const char* kind_name(JsonValue::Kind kind) {
    switch (kind) {
        case JsonValue::Kind::null: return "null";
        case JsonValue::Kind::boolean: return "boolean";
        case JsonValue::Kind::number: return "number";
        case JsonValue::Kind::string: return "string";
        case JsonValue::Kind::array: return "array";
        case JsonValue::Kind::object: return "object";
    }
    return "?";
}
