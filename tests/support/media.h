// Test media: files made by the ffmpeg command line, WAV files built sample by
// sample, answers of ffprobe, and members read back out of a result document.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Single quotes for the shell.
std::string shell_quote(const std::string& text);

// Runs `ffmpeg -v error -y <arguments> <path>`; true when it succeeded and the file exists.
bool make_media(const std::string& path, const std::string& arguments);

// A 16-bit PCM WAV file of interleaved samples.
bool write_wav(const std::string& path, std::uint32_t rate, std::uint16_t channels,
               const std::vector<std::int16_t>& samples);

// Runs `ffprobe -v error <arguments> -of default=nw=1:nk=1 <path>` and returns the first
// line of its output.
std::string ffprobe_text(const std::string& path, const std::string& arguments);
// The same, split into lines.
std::vector<std::string> ffprobe_lines(const std::string& path, const std::string& arguments);

// The text of member `key` of the object member `object` of a one-line document
// (`object` empty: a top-level member), string values without their quotes.
// Empty when absent.
std::string json_member(const std::string& document, const std::string& object, const std::string& key);

// printf of one double.
std::string format_double(const char* format, double value);
