// Test media: WAV files built from integers, and files made by the ffmpeg command
// line, for tests that check our output against independent tools.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A canonical 16-bit PCM WAV; `sample(frame, channel)` gives each value.
void write_wav(const std::string& path, int rate, int channels, std::int64_t frames,
               const std::function<std::int16_t(std::int64_t, int)>& sample);
// Runs `ffmpeg -hide_banner -loglevel error -y <arguments>`; true on success.
bool run_ffmpeg(const std::string& arguments);
// `ffprobe -v error <arguments>`'s standard output.
std::string run_ffprobe(const std::string& arguments);
// Splits text into lines, dropping empty ones.
std::vector<std::string> lines_of(const std::string& text);
// The size of a file in bytes, -1 when it does not exist.
long long file_bytes(const std::string& path);
bool file_exists(const std::string& path);
// Single-quotes a path for the shell.
std::string quoted(const std::string& text);
