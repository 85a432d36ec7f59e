// The `recover` command: a fragmented MP4 that a run left behind (killed, crashed)
// finished into an ordinary MP4.
#pragma once

#include "base/command.h"

// Every option recover reads, after the file to recover.
inline constexpr OptionRow recover_option_rows[] = {
    {L"--out", OptionValue::text},
    {L"--faststart", OptionValue::number},
};

int run_recover(const ArgList& args, CommonOptions& common);
