// The documents of schemas/ as a check: every line the program prints, validated
// against the schema of its document (schemas/README.md describes the files).
#pragma once

#include <string>
#include <vector>

#include "support/json_text.h"

// The schema file schemas/<name>.schema.json, parsed; "" or why it cannot be had.
// Each file is read once per process.
std::string load_schema(const std::string& name, const JsonValue** schema);

// schemas/commands.json, the command table as the program exports it, parsed (read
// once per process); a failed read or parse is a gtest failure and an empty object.
const JsonValue& command_table();
// The table's usage line, the answer to an unknown command word.
std::string table_usage_line();
// The row of `command` in the table, null when there is none.
const JsonValue* command_row(const std::string& command);

// "" when every part of `schema` uses only keywords the validator checks (or that only
// describe), every $ref resolves, every object schema has an x-member-order naming
// exactly its properties and every number schema has x-decimals; else the first
// part that does not, as a JSON pointer.
std::string schema_problem(const JsonValue& schema);

// Checks `line` against `schema` (a whole schema file): the line's form, then the schema.
std::string validate_line(const std::string& line, const JsonValue& schema);

// Checks `line` (the program's whole standard output: one line and its line feed)
// against schemas/<schema_name>.schema.json. "" when it conforms, else the first
// violation found, with the path of the value ("$.video.width").
std::string validate_document(const std::string& line, const std::string& schema_name);

// The schema a run with `args` (the arguments after the program's name) printing
// `line` must conform to: "failure" for {"ok": false, ...} with exactly two members,
// else by the arguments: "version", the schema of the command table's row for
// args[0], and "failure" for anything the program answers with its usage line.
std::string schema_for_command(const std::vector<std::string>& args, const std::string& line);

// validate_document with the schema chosen by schema_for_command, plus what only the
// arguments tell: a successful probe has "luma" exactly when --luma was given and
// "audio_onsets" exactly when --audio-onsets was.
std::string validate_program_line(const std::vector<std::string>& args, const std::string& line);

// The kinds of schemas/failure.schema.json (members of its $defs) whose patterns the
// "error" of `line` (a whole failure line) matches; a conforming line has exactly one.
std::vector<std::string> failure_kinds(const std::string& line);

// For the contract tests: a gtest failure, naming the violation and the line, when
// `out` is a single line that does not conform. Other output is left to the test.
void expect_conforming_line(const std::vector<std::string>& args, const std::string& out);
