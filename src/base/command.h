// What the entry hands every command: the options all commands take, read once, and
// the row that describes a command to the dispatch, strict checking and the usage line.
#pragma once

#include "base/options.h"
#include "base/progress.h"

// The options every command takes, read once per run: a new one is its row in
// common_option_rows (command.cpp) and its field here, read beside the row.
struct CommonOptions {
    bool strict = false;        // --strict: unknown or ill-formed arguments fail the run
    ProgressReporter progress;  // --progress: lines on standard error, for this command
};

using CommandRun = int (*)(const ArgList& args, CommonOptions& common);

struct CommandRow {
    const char* word;  // element 0 of the ArgList
    CommandRun run;
    OptionRows options;     // what the command takes beside common_option_rows()
    const char* operand;    // the word after the command word ("file"), or nullptr for none
    const char* schema;     // its success document: schemas/<schema>.schema.json
    int progress_decimals;  // its progress counts: 0 integers, else seconds with this many digits
};

// The rows of CommonOptions' options.
OptionRows common_option_rows();
// The common options of `args` for the command of `row`.
CommonOptions read_common_options(const ArgList& args, const CommandRow& row);
