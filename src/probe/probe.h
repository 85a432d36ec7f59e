// The `probe` command.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/command.h"

// What one run is asked for: FILE (the word after "probe") and the figures that the
// flags add to the document.
struct ProbeOptions {
    std::wstring path;
    bool luma = false;          // the mean luma of every frame
    bool audio_onsets = false;  // where loud sounds start
};

// How a figure's entries are written: `count` numbers each, the i-th with decimals[i]
// decimals; an entry of one number stands bare, a longer one is an array.
struct EntryFormat {
    int count = 1;
    int decimals[3] = {};
};

// The running state of one figure (probe_internal.h).
struct FigureAccumulator;

// A figure a flag adds to the document, one row each: the flag, the option it sets,
// the document member that lists the entries, their format, and the accumulator the
// pass of its stream feeds per sample. Option reading, the document and the tests'
// check of the members all read these rows.
struct ProbeFigure {
    const wchar_t* flag;
    bool ProbeOptions::*option;
    const char* member;
    EntryFormat format;
    std::unique_ptr<FigureAccumulator> (*start)();
};
// Every figure, in the order the document lists them.
std::span<const ProbeFigure> probe_figures();

// The figures' flags as the command's option rows, in the figures' order (each
// figure's row takes its flag from here).
inline constexpr OptionRow probe_option_rows[] = {
    {L"--luma", OptionValue::none},
    {L"--audio-onsets", OptionValue::none},
};

// From the command's arguments; false when FILE is missing. A flag counts wherever
// it stands.
bool parse_probe_options(const ArgList& args, ProbeOptions& options);

int run_probe(const ArgList& args, CommonOptions& common);
