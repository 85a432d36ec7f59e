// The command table: every command the program has, one row each. Dispatch, strict
// checking, the usage line and the exported description (schemas/commands.json) all
// read it, so a command is added here and nowhere else in the front end.
#pragma once

#include <span>
#include <string>

#include "base/command.h"

std::span<const CommandRow> command_rows();

// The row of `word`, or nullptr.
const CommandRow* find_command(const std::wstring& word);
// A command's part of the usage line: "check", "encode ...", "probe <file> [--luma]".
std::string command_usage(const CommandRow& row);
// The answer to an unknown command word, and to a command without its operand.
std::string usage_line();

// Runs the command args[0] names: the usage line for none (or a missing operand),
// else strict checking, the common options, and the command's own run.
int run_command(const ArgList& args);

// The table as one JSON document, for hosts and the tests (schemas/commands.json).
std::string command_table_json();
