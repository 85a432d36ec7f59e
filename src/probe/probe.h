// The `probe` command.
#pragma once

#include <string>

#include "base/options.h"

// What one run is asked for: FILE (the word after "probe") and the figures that the
// flags after it add to the document.
struct ProbeOptions {
    std::wstring path;
    bool luma = false;          // "--luma": the mean luma of every frame
    bool audio_onsets = false;  // "--audio-onsets": where loud sounds start
};

// From the command's arguments; false when FILE is missing. A flag counts wherever
// it stands.
bool parse_probe_options(const ArgList& args, ProbeOptions& options);

int run_probe(const ArgList& args);
