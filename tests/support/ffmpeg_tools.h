// The ffmpeg and ffprobe command lines, the independent tools the tests make media
// with and check the program's files against. Arguments are shell text: paths in
// them go through shell_quote.
#pragma once

#include <map>
#include <string>
#include <vector>

// Runs `ffmpeg -nostdin -hide_banner -v error -y <arguments>`; true when it exited
// with 0. `out`, when given, receives its standard output (decoded pictures, framemd5
// lines). When it fails, its messages go to the test's standard error.
bool run_ffmpeg(const std::string& arguments, std::string* out = nullptr);

// ffprobe's answers about `path`: `ffprobe -v error <arguments> -of <format> <path>`
// read in the format each one names.

// The values one per line (default=nw=1:nk=1), empty lines dropped.
std::vector<std::string> ffprobe_values(const std::string& path, const std::string& arguments);
// The first of them, "" when there is none. Some containers list a stream twice
// (once more inside its program): the first answer counts.
std::string ffprobe_value(const std::string& path, const std::string& arguments);
// One row per stream, packet or frame (csv=p=0), its values split at the commas.
std::vector<std::vector<std::string>> ffprobe_rows(const std::string& path, const std::string& arguments);
// The "key=value" lines (default=nw=1) as a map: for one stream's -show_streams.
std::map<std::string, std::string> ffprobe_fields(const std::string& path, const std::string& arguments);

// Splits text into lines, dropping empty ones.
std::vector<std::string> lines_of(const std::string& text);
