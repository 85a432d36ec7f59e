// The `leftovers` command: the part files that runs writing an --out left beside it,
// each said to be live (a run still writing it) or dead, for a host to recover or
// remove at start-up.
#pragma once

#include "base/command.h"

// Every option leftovers reads.
inline constexpr OptionRow leftovers_option_rows[] = {
    {L"--out", OptionValue::text},
};

int run_leftovers(const ArgList& args, CommonOptions& common);
