/*
 * Runs ffmpeg and ffprobe through /bin/sh and cuts what they print into the shapes the tests
 * compare. The ffprobe readers share one helper that builds the command, and each names the output
 * format its own parsing expects. lines_of drops blank lines before values, rows or fields are
 * taken from the rest.
 */
#include "support/ffmpeg_tools.h"

#include <iostream>
#include <sstream>

#include "support/host.h"

namespace {

HostRun run_shell(const std::string& command) {
    return run_command("/bin/sh", {"-c", command});
}

// The arguments go in as shell text, while the path is quoted here, so callers pass it raw.
std::string ffprobe(const std::string& path, const std::string& arguments, const std::string& format) {
    return run_shell("ffprobe -v error " + arguments + " -of " + format + " " + shell_quote(path)).out;
}

}  // namespace

bool run_ffmpeg(const std::string& arguments, std::string* out) {
    HostRun run = run_shell("ffmpeg -nostdin -hide_banner -v error -y " + arguments);
    if (run.exit_code != 0) std::cerr << "ffmpeg " << arguments << " failed:\n" << run.err;
    // Filled even when ffmpeg failed, with whatever it had printed by then.
    if (out) *out = std::move(run.out);
    return run.exit_code == 0;
}

std::vector<std::string> ffprobe_values(const std::string& path, const std::string& arguments) {
    return lines_of(ffprobe(path, arguments, "default=nw=1:nk=1"));
}

std::string ffprobe_value(const std::string& path, const std::string& arguments) {
    std::vector<std::string> values = ffprobe_values(path, arguments);
    return values.empty() ? "" : values.front();
}

std::vector<std::vector<std::string>> ffprobe_rows(const std::string& path, const std::string& arguments) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : lines_of(ffprobe(path, arguments, "csv=p=0"))) {
        std::vector<std::string> cells;
        std::istringstream parts(line);
        // An empty cell in the middle is kept, so a,,b gives three cells, but a,b, gives two.
        for (std::string cell; std::getline(parts, cell, ',');) cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}

std::map<std::string, std::string> ffprobe_fields(const std::string& path, const std::string& arguments) {
    std::map<std::string, std::string> fields;
    for (const std::string& line : lines_of(ffprobe(path, arguments, "default=nw=1"))) {
        std::size_t eq = line.find('=');
        // Splits at the first equals sign, so k=a=b stores a=b under k; a repeated key keeps its
        // last value.
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}
