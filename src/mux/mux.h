// The `mux` command.
#pragma once

#include "base/command.h"

// Every option mux reads.
inline constexpr OptionRow mux_option_rows[] = {
    {L"--video", OptionValue::text},
    {L"--audio", OptionValue::text},
    {L"--out", OptionValue::text},
    {L"--faststart", OptionValue::number},
};

int run_mux(const ArgList& args, CommonOptions& common);
