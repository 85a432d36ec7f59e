// The `probe` command.
#pragma once

#include <array>
#include <string>
#include <utility>

#include "base/command.h"

// What one run is asked for: FILE (the word after "probe") and the figures that the
// flags add to the document.
struct ProbeOptions {
    std::wstring path;
    bool luma = false;          // the mean luma of every frame
    bool audio_onsets = false;  // where loud sounds start
};
// Each flag and the figure it asks for.
inline constexpr std::pair<const wchar_t*, bool ProbeOptions::*> probe_flags[] = {
    {L"--luma", &ProbeOptions::luma},
    {L"--audio-onsets", &ProbeOptions::audio_onsets},
};

// The flags as the command's option rows.
inline constexpr auto probe_option_rows = [] {
    std::array<OptionRow, std::size(probe_flags)> rows{};
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = {probe_flags[i].first, OptionValue::none};
    return rows;
}();

// From the command's arguments; false when FILE is missing. A flag counts wherever
// it stands.
bool parse_probe_options(const ArgList& args, ProbeOptions& options);

int run_probe(const ArgList& args, CommonOptions& common);
