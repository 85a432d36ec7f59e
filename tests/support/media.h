// Test media: files made by the ffmpeg command line, WAV files built sample by
// sample, answers of ffprobe, and members read back out of a result document.
#pragma once

#include <cstdint>
#include <functional>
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

// A canonical 16-bit PCM WAV whose value at (frame, channel) is `sample(frame, channel)`.
void write_wav(const std::string& path, int rate, int channels, std::int64_t frames,
               const std::function<std::int16_t(std::int64_t, int)>& sample);
// Runs `ffmpeg -nostdin -hide_banner -loglevel error -y <arguments>`; true on success.
bool run_ffmpeg(const std::string& arguments);
// `ffprobe -v error <arguments>`'s standard output.
std::string run_ffprobe(const std::string& arguments);
// Splits text into lines, dropping empty ones.
std::vector<std::string> lines_of(const std::string& text);
// The size of a file in bytes, -1 when it does not exist.
long long file_bytes(const std::string& path);
bool file_exists(const std::string& path);
