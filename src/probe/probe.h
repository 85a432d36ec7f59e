// The `probe` command.
#pragma once

#include <string>
#include <utility>

#include "base/options.h"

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

// From the command's arguments; false when FILE is missing. A flag counts wherever
// it stands.
bool parse_probe_options(const ArgList& args, ProbeOptions& options);
// With --strict 1: "" when every word after FILE is a flag above or an option every
// command takes, else the message naming the first that is not.
std::string probe_option_problem(const ArgList& args);

int run_probe(const ArgList& args);
