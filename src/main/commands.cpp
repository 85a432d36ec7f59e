#include "main/commands.h"

#include <cwchar>

#include "base/result.h"
#include "encode/encode.h"
#include "inventory/check.h"
#include "leftovers/leftovers.h"
#include "mux/mux.h"
#include "platform/os.h"
#include "probe/probe.h"
#include "recover/recover.h"

namespace {

constexpr CommandRow rows[] = {
    {"check", run_check, {}, nullptr, "check", 0},
    {"encode", run_encode, encode_option_rows, nullptr, "encode", 0},
    {"mux", run_mux, mux_option_rows, nullptr, "mux", 0},
    {"probe", run_probe, probe_option_rows, "file", "probe", 3},
    {"recover", run_recover, recover_option_rows, "file", "recover", 0},
    {"leftovers", run_leftovers, leftovers_option_rows, nullptr, "leftovers", 0},
};

std::string narrow(const wchar_t* text) {
    return os::utf16_to_utf8(text, std::wcslen(text));
}

const char* value_name(OptionValue value) {
    switch (value) {
        case OptionValue::none: return "flag";
        case OptionValue::text: return "text";
        case OptionValue::number: return "number";
    }
    return "";
}

std::string option_json(const OptionRow& row) {
    std::string text = "{\"name\": \"";
    text += json_escape(narrow(row.name));
    text += "\", \"type\": \"";
    text += value_name(row.value);
    text += "\"";
    if (row.value == OptionValue::number) {
        text += ", \"minimum\": " + std::to_string(row.low);
        text += ", \"maximum\": " + std::to_string(row.high);
        text += ", \"default\": " + std::to_string(row.fallback_number);
    }
    if (row.value == OptionValue::text) {
        text += ", \"default\": \"";
        text += json_escape(narrow(row.fallback_text));
        text += "\"";
    }
    text += "}";
    return text;
}

// One option a line, `indent` spaces deeper than the list's own line.
std::string options_json(OptionRows options, std::size_t indent) {
    std::string text = "[";
    for (const OptionRow& row : options) {
        if (text.size() > 1) text += ",";
        text += "\n";
        text.append(indent + 2, ' ');
        text += option_json(row);
    }
    if (!options.empty()) {
        text += "\n";
        text.append(indent, ' ');
    }
    text += "]";
    return text;
}

std::string command_json(const CommandRow& row) {
    std::string text = "    {\"command\": \"";
    text += row.word;
    text += "\", \"operand\": ";
    if (row.operand != nullptr) {
        text += "\"";
        text += row.operand;
        text += "\"";
    } else {
        text += "null";
    }
    text += ", \"schema\": \"";
    text += row.schema;
    text += "\", \"usage\": \"";
    text += json_escape(command_usage(row));
    text += "\", \"options\": ";
    text += options_json(row.options, 4);
    text += "}";
    return text;
}

}  // namespace

std::span<const CommandRow> command_rows() {
    return rows;
}

const CommandRow* find_command(const std::wstring& word) {
    for (const CommandRow& row : rows)
        if (word == os::utf8_to_wide(row.word)) return &row;
    return nullptr;
}

std::string command_usage(const CommandRow& row) {
    std::string usage = row.word;
    if (row.operand != nullptr) {
        usage += " <";
        usage += row.operand;
        usage += ">";
    }
    bool takes_values = false;
    for (const OptionRow& option : row.options) {
        if (option.value == OptionValue::none) {
            usage += " [";
            usage += narrow(option.name);
            usage += "]";
        }
        takes_values = takes_values || option.value != OptionValue::none;
    }
    if (takes_values) usage += " ...";
    return usage;
}

std::string usage_line() {
    std::string line = "usage: quillmere_mfenc";
    for (const CommandRow& row : rows) {
        line += &row == rows ? " " : " | ";
        line += command_usage(row);
    }
    return line;
}

int run_command(const ArgList& args) {
    const CommandRow* row = args.empty() ? nullptr : find_command(args[0]);
    if (row == nullptr || (row->operand != nullptr && args.size() < 2)) return report_failure(usage_line());
    CommonOptions common = read_common_options(args, *row);
    if (common.strict) {
        const std::size_t first = row->operand != nullptr ? 2 : 1;
        if (std::string message = strict_option_problem(args, first, common_option_rows(), row->options);
            !message.empty())
            return report_failure(message);
    }
    return row->run(args, common);
}

std::string command_table_json() {
    std::string text = "{\n  \"usage\": \"";
    text += json_escape(usage_line());
    text += "\",\n  \"common_options\": ";
    text += options_json(common_option_rows(), 2);
    text += ",\n  \"commands\": [";
    for (const CommandRow& row : rows) {
        text += &row == rows ? "\n" : ",\n";
        text += command_json(row);
    }
    text += "\n  ]\n}\n";
    return text;
}
