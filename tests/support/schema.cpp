#include "support/schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <utility>

#include "probe/probe.h"

#ifndef QM_SCHEMA_DIR
#define QM_SCHEMA_DIR "schemas"
#endif

namespace {

using Kind = JsonValue::Kind;

// Keywords that only describe; everything else a schema uses must be checked below,
// so a keyword this validator does not know is an error, not a silent pass.
const char* const annotation_keywords[] = {"$schema", "$id", "$comment", "$defs", "title", "description"};
const char* const checked_keywords[] = {"$ref",
                                        "type",
                                        "const",
                                        "enum",
                                        "minimum",
                                        "maximum",
                                        "minLength",
                                        "pattern",
                                        "required",
                                        "properties",
                                        "additionalProperties",
                                        "x-member-order",
                                        "x-decimals",
                                        "prefixItems",
                                        "items",
                                        "minItems",
                                        "maxItems",
                                        "oneOf",
                                        "anyOf"};

bool is_known_keyword(const std::string& name) {
    auto is = [&](const char* keyword) { return name == keyword; };
    return std::any_of(std::begin(annotation_keywords), std::end(annotation_keywords), is) ||
           std::any_of(std::begin(checked_keywords), std::end(checked_keywords), is);
}

// An integer as the program prints one: optional '-', no leading zero, no point, no exponent.
bool is_plain_integer(const std::string& text) {
    std::size_t i = text[0] == '-' ? 1 : 0;
    if (i >= text.size()) return false;
    if (text[i] == '0') return i + 1 == text.size();
    return text.find_first_not_of("0123456789", i) == std::string::npos;
}

// Printed with exactly `decimals` digits after the point, and no exponent.
bool has_decimals(const std::string& text, std::size_t decimals) {
    const std::size_t point = text.find('.');
    if (decimals == 0) return is_plain_integer(text);
    if (point == std::string::npos || !is_plain_integer(text.substr(0, point))) return false;
    const std::string fraction = text.substr(point + 1);
    return fraction.size() == decimals && fraction.find_first_not_of("0123456789") == std::string::npos;
}

std::size_t code_points(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A value as a short quotation for messages.
std::string shown(const JsonValue& value) {
    switch (value.kind) {
        case Kind::number: return value.text;
        case Kind::string: return "\"" + value.text + "\"";
        case Kind::boolean: return value.boolean ? "true" : "false";
        default: return kind_name(value.kind);
    }
}

// The schema a "$ref" names inside `root`; "" or why there is none.
std::string resolve(const JsonValue& root, const JsonValue& ref, const JsonValue** target) {
    if (ref.kind != Kind::string || ref.text.rfind("#/", 0) != 0) return "only $ref to \"#/...\" is supported";
    const JsonValue* at = &root;
    std::istringstream steps(ref.text.substr(2));
    for (std::string step; at && std::getline(steps, step, '/');) at = at->member(step);
    *target = at;
    return at ? "" : "$ref " + ref.text + " names nothing";
}

class Validator {
public:
    explicit Validator(const JsonValue& root) : root_(root) {}

    // "" or "path: what is wrong".
    std::string check(const JsonValue& schema, const JsonValue& value, const std::string& path) const {
        if (schema.kind == Kind::boolean) return schema.boolean ? "" : path + ": no value is allowed here";
        if (schema.kind != Kind::object) return path + ": the schema is not an object";
        for (const JsonMember& keyword : schema.members) {
            if (!is_known_keyword(keyword.name)) return path + ": the schema uses unsupported keyword " + keyword.name;
        }
        for (auto step :
             {&Validator::reference, &Validator::scalar, &Validator::object, &Validator::array, &Validator::branches}) {
            std::string violation = (this->*step)(schema, value, path);
            if (!violation.empty()) return violation;
        }
        return "";
    }

private:
    std::string reference(const JsonValue& schema, const JsonValue& value, const std::string& path) const {
        const JsonValue* ref = schema.member("$ref");
        if (!ref) return "";
        const JsonValue* target = nullptr;
        std::string problem = resolve(root_, *ref, &target);
        return problem.empty() ? check(*target, value, path) : path + ": " + problem;
    }

    std::string type(const JsonValue& schema, const JsonValue& value, const std::string& path) const {
        const JsonValue* type = schema.member("type");
        if (!type) return "";
        if (type->kind != Kind::string) return path + ": only a single type name is supported";
        const std::string& want = type->text;
        const bool integer = value.kind == Kind::number && is_plain_integer(value.text);
        if (want == "integer" ? integer : want == kind_name(value.kind)) return "";
        if (want == "integer" && value.kind == Kind::number)
            return path + ": " + value.text + " is not a plain integer";
        return path + ": " + kind_name(value.kind) + " where " + want + " is wanted";
    }

    std::string scalar(const JsonValue& schema, const JsonValue& value, const std::string& path) const {
        std::string violation = type(schema, value, path);
        if (!violation.empty()) return violation;
        if (const JsonValue* c = schema.member("const"); c && !json_equal(*c, value))
            return path + ": " + shown(value) + " is not " + shown(*c);
        if (const JsonValue* e = schema.member("enum");
            e &&
            std::none_of(e->items.begin(), e->items.end(), [&](const JsonValue& v) { return json_equal(v, value); }))
            return path + ": " + shown(value) + " is none of the enum";
        if (value.kind == Kind::number) {
            const JsonValue* decimals = schema.member("x-decimals");
            if (decimals && !has_decimals(value.text, static_cast<std::size_t>(decimals->number)))
                return path + ": " + value.text + " is not written with " + decimals->text + " decimals";
            if (const JsonValue* m = schema.member("minimum"); m && value.number < m->number)
                return path + ": " + value.text + " is below the minimum " + m->text;
            if (const JsonValue* m = schema.member("maximum"); m && value.number > m->number)
                return path + ": " + value.text + " is above the maximum " + m->text;
        }
        if (value.kind == Kind::string) {
            if (const JsonValue* m = schema.member("minLength"); m && code_points(value.text) < m->number)
                return path + ": " + shown(value) + " is shorter than " + m->text;
            if (const JsonValue* p = schema.member("pattern"); p && !std::regex_search(value.text, std::regex(p->text)))
                return path + ": " + shown(value) + " does not match " + p->text;
        }
        return "";
    }

    std::string object(const JsonValue& schema, const JsonValue& value, const std::string& path) const {
        if (value.kind != Kind::object) return "";
        if (const JsonValue* required = schema.member("required")) {
            for (const JsonValue& name : required->items) {
                if (!value.member(name.text)) return path + ": member \"" + name.text + "\" is missing";
            }
        }
        const JsonValue* properties = schema.member("properties");
        const JsonValue* additional = schema.member("additionalProperties");
        for (const JsonMember& m : value.members) {
            const std::string at = path + "." + m.name;
            const JsonValue* property = properties ? properties->member(m.name) : nullptr;
            if (!property && additional && additional->kind == Kind::boolean && !additional->boolean)
                return path + ": member \"" + m.name + "\" is not allowed";
            const JsonValue* sub = property ? property : additional;
            if (!sub) continue;
            std::string violation = check(*sub, m.value, at);
            if (!violation.empty()) return violation;
        }
        return member_order(schema, value, path);
    }

    std::string member_order(const JsonValue& schema, const JsonValue& value, const std::string& path) const {
        const JsonValue* order = schema.member("x-member-order");
        if (!order) return "";
        std::size_t last = 0;
        const std::string* last_name = nullptr;
        for (const JsonMember& m : value.members) {
            auto it = std::find_if(order->items.begin(), order->items.end(),
                                   [&](const JsonValue& name) { return name.text == m.name; });
            if (it == order->items.end()) return path + ": member \"" + m.name + "\" has no place in x-member-order";
            const auto place = static_cast<std::size_t>(it - order->items.begin());
            if (last_name && place <= last)
                return path + ": member \"" + m.name + "\" is printed after \"" + *last_name + "\"";
            last = place;
            last_name = &m.name;
        }
        return "";
    }

    std::string array(const JsonValue& schema, const JsonValue& value, const std::string& path) const {
        if (value.kind != Kind::array) return "";
        const std::size_t count = value.items.size();
        if (const JsonValue* m = schema.member("minItems"); m && count < m->number)
            return path + ": " + std::to_string(count) + " elements, fewer than " + m->text;
        if (const JsonValue* m = schema.member("maxItems"); m && count > m->number)
            return path + ": " + std::to_string(count) + " elements, more than " + m->text;
        const JsonValue* prefix = schema.member("prefixItems");
        const std::size_t prefixed = prefix ? prefix->items.size() : 0;
        const JsonValue* rest = schema.member("items");
        for (std::size_t i = 0; i < count; ++i) {
            const JsonValue* sub = i < prefixed ? &prefix->items[i] : rest;
            if (!sub) continue;
            std::string violation = check(*sub, value.items[i], path + "[" + std::to_string(i) + "]");
            if (!violation.empty()) return violation;
        }
        return "";
    }

    std::string branches(const JsonValue& schema, const JsonValue& value, const std::string& path) const {
        for (const char* keyword : {"oneOf", "anyOf"}) {
            const JsonValue* list = schema.member(keyword);
            if (!list) continue;
            std::string reasons;
            std::vector<std::size_t> matched;
            for (std::size_t i = 0; i < list->items.size(); ++i) {
                std::string violation = check(list->items[i], value, path);
                if (violation.empty()) {
                    matched.push_back(i);
                } else {
                    reasons += (reasons.empty() ? "" : "; ") + std::string("[") + std::to_string(i) + "] " + violation;
                }
            }
            if (matched.empty()) return path + ": matches no branch of " + keyword + " (" + reasons + ")";
            if (keyword == std::string("oneOf") && matched.size() > 1)
                return path + ": matches branches " + std::to_string(matched[0]) + " and " +
                       std::to_string(matched[1]) + " of oneOf";
        }
        return "";
    }

    const JsonValue& root_;
};

// What makes `schema` (inside `root`) unfit for the validator or short of our two
// keywords; "" when nothing does.
std::string lint(const JsonValue& root, const JsonValue& schema, const std::string& path) {
    if (schema.kind == Kind::boolean) return "";
    if (schema.kind != Kind::object) return path + ": not a schema";
    std::vector<std::pair<const JsonValue*, std::string>> inner;
    for (const JsonMember& keyword : schema.members) {
        const JsonValue& v = keyword.value;
        const std::string at = path + "/" + keyword.name;
        if (!is_known_keyword(keyword.name)) return at + ": unsupported keyword";
        if (keyword.name == "$ref") {
            const JsonValue* target = nullptr;
            std::string problem = resolve(root, v, &target);
            if (!problem.empty()) return at + ": " + problem;
        } else if (keyword.name == "properties" || keyword.name == "$defs") {
            for (const JsonMember& m : v.members) inner.emplace_back(&m.value, at + "/" + m.name);
        } else if (keyword.name == "prefixItems" || keyword.name == "oneOf" || keyword.name == "anyOf") {
            for (std::size_t i = 0; i < v.items.size(); ++i)
                inner.emplace_back(&v.items[i], at + "/" + std::to_string(i));
        } else if (keyword.name == "items" || keyword.name == "additionalProperties") {
            inner.emplace_back(&v, at);
        }
    }
    const JsonValue* type = schema.member("type");
    const std::string type_name = type ? type->text : "";
    if (type_name == "number" && !schema.member("x-decimals")) return path + ": a number without x-decimals";
    if (type_name == "object") {
        const JsonValue* order = schema.member("x-member-order");
        if (!order) return path + ": an object without x-member-order";
        const JsonValue* properties = schema.member("properties");
        const std::size_t count = properties ? properties->members.size() : 0;
        if (order->items.size() != count) return path + ": x-member-order does not list exactly the properties";
        for (const JsonValue& name : order->items) {
            if (!properties || !properties->member(name.text))
                return path + ": x-member-order names \"" + name.text + "\", which is no property";
        }
    }
    for (const auto& [sub, at] : inner) {
        std::string problem = lint(root, *sub, at);
        if (!problem.empty()) return problem;
    }
    return "";
}

std::string read_file(const std::string& path, bool& found) {
    std::ifstream in(path, std::ios::binary);
    found = static_cast<bool>(in);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool has_argument(const std::vector<std::string>& args, const char* flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
}

}  // namespace

std::string load_schema(const std::string& name, const JsonValue** schema) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<JsonValue>> loaded;
    std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<JsonValue>& entry = loaded[name];
    const std::string path = std::string(QM_SCHEMA_DIR) + "/" + name + ".schema.json";
    if (!entry) {
        bool found = false;
        const std::string text = read_file(path, found);
        if (!found) return path + " cannot be read";
        auto parsed = std::make_unique<JsonValue>();
        std::string error = parse_json(text, *parsed);
        if (!error.empty()) return path + ": " + error;
        entry = std::move(parsed);
    }
    *schema = entry.get();
    return "";
}

std::string schema_problem(const JsonValue& schema) {
    return lint(schema, schema, "#");
}

std::string validate_line(const std::string& line, const JsonValue& schema) {
    if (line.empty() || line.back() != '\n') return "the line does not end in a line feed";
    const std::string document = line.substr(0, line.size() - 1);
    const auto control =
        std::find_if(document.begin(), document.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    if (control != document.end())
        return "byte " + std::to_string(static_cast<unsigned char>(*control)) + " at offset " +
               std::to_string(control - document.begin()) + " is below 0x20";
    JsonValue value;
    std::string error = parse_json(document, value, JsonLayout::program);
    if (!error.empty()) return "not the program's JSON: " + error;
    return Validator(schema).check(schema, value, "$");
}

std::string validate_document(const std::string& line, const std::string& schema_name) {
    const JsonValue* schema = nullptr;
    std::string error = load_schema(schema_name, &schema);
    return error.empty() ? validate_line(line, *schema) : error;
}

const JsonValue& command_table() {
    static const JsonValue table = [] {
        const std::string path = std::string(QM_SCHEMA_DIR) + "/commands.json";
        bool found = false;
        const std::string text = read_file(path, found);
        JsonValue value;
        EXPECT_TRUE(found) << path << " cannot be read";
        const std::string error = parse_json(text, value);
        EXPECT_EQ(error, "") << path;
        if (!error.empty()) value = JsonValue{};
        return value;
    }();
    return table;
}

std::string table_usage_line() {
    const JsonValue* usage = command_table().member("usage");
    return usage ? usage->text : "";
}

const JsonValue* command_row(const std::string& command) {
    const JsonValue* commands = command_table().member("commands");
    if (!commands) return nullptr;
    for (const JsonValue& row : commands->items) {
        const JsonValue* word = row.member("command");
        if (word && word->text == command) return &row;
    }
    return nullptr;
}

std::string schema_for_command(const std::vector<std::string>& args, const std::string& line) {
    JsonValue value;
    const bool parsed = parse_json(line, value).empty();
    const JsonValue* ok = value.member("ok");
    if (parsed && value.members.size() == 2 && ok && ok->kind == Kind::boolean && !ok->boolean) return "failure";
    if (args.empty() || args[0] == "--version") return "version";
    const JsonValue* row = command_row(args[0]);
    if (!row) return "failure";
    // A command with an operand answers with the usage line without one.
    const JsonValue* operand = row->member("operand");
    if (operand && operand->kind != Kind::null && args.size() < 2) return "failure";
    return row->member("schema")->text;
}

std::string validate_program_line(const std::vector<std::string>& args, const std::string& line) {
    const std::string name = schema_for_command(args, line);
    std::string violation = validate_document(line, name);
    if (!violation.empty() || name != "probe") return violation;
    JsonValue value;
    parse_json(line, value);
    for (const ProbeFigure& figure : probe_figures()) {
        const std::string flag(figure.flag, figure.flag + std::wcslen(figure.flag));  // ASCII
        if (has_argument(args, flag.c_str()) != (value.member(figure.member) != nullptr))
            return std::string("$: member \"") + figure.member + "\" is there exactly when " + flag + " is given";
    }
    return "";
}

void expect_conforming_line(const std::vector<std::string>& args, const std::string& out) {
    if (out.empty() || out.find('\n') < out.size() - 1) return;
    const std::string violation = validate_program_line(args, out);
    if (!violation.empty())
        ADD_FAILURE() << "the line does not conform to schemas/" << schema_for_command(args, out)
                      << ".schema.json: " << violation << "\n"
                      << out;
}

std::vector<std::string> failure_kinds(const std::string& line) {
    const JsonValue* schema = nullptr;
    std::vector<std::string> kinds;
    if (!load_schema("failure", &schema).empty()) return kinds;
    for (const JsonMember& kind : schema->member("$defs")->members) {
        const std::string text =
            R"({"type": "object", "properties": {"ok": {"const": false}, "error": {"$ref": "#/$defs/)" + kind.name +
            R"("}}, "x-member-order": ["ok", "error"], "$defs": )" + json_text(*schema->member("$defs")) + "}";
        JsonValue narrowed;
        if (!parse_json(text, narrowed).empty()) continue;
        if (validate_line(line, narrowed).empty()) kinds.push_back(kind.name);
    }
    return kinds;
}
