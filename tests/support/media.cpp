#include "support/media.h"

#include <sys/stat.h>

#include <cstdio>
#include <sstream>

#include "support/host.h"

void write_wav(const std::string& path, int rate, int channels, std::int64_t frames,
               const std::function<std::int16_t(std::int64_t, int)>& sample) {
    std::string data;
    data.reserve(static_cast<std::size_t>(frames * channels * 2));
    for (std::int64_t f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) {
            auto v = static_cast<std::uint16_t>(sample(f, c));
            data += static_cast<char>(v & 0xFF);
            data += static_cast<char>(v >> 8);
        }
    }
    auto u32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
    };
    auto u16 = [](std::uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
    std::string fmt = u16(1) + u16(static_cast<std::uint16_t>(channels)) + u32(static_cast<std::uint32_t>(rate)) +
                      u32(static_cast<std::uint32_t>(rate * channels * 2)) +
                      u16(static_cast<std::uint16_t>(channels * 2)) + u16(16);
    std::string body = "WAVEfmt " + u32(16) + fmt + "data" + u32(static_cast<std::uint32_t>(data.size())) + data;
    std::string file = "RIFF" + u32(static_cast<std::uint32_t>(body.size())) + body;
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return;
    std::fwrite(file.data(), 1, file.size(), out);
    std::fclose(out);
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

bool run_ffmpeg(const std::string& arguments) {
    int code = -1;
    shell_output("ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments + " 2>&1", &code);
    return code == 0;
}

std::string run_ffprobe(const std::string& arguments) { return shell_output("ffprobe -v error " + arguments); }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

long long file_bytes(const std::string& path) {
    struct stat info{};
    if (stat(path.c_str(), &info) != 0) return -1;
    return static_cast<long long>(info.st_size);
}

bool file_exists(const std::string& path) { return file_bytes(path) >= 0; }
