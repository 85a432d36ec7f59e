// Inputs for the encode tests, built in integer arithmetic so every value is known:
// raw frames, WAV files, and ffprobe answers read back as key/value pairs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/host.h"
#include "support/wav_bytes.h"

namespace fixtures {

struct Rgba {
    std::uint8_t r, g, b;
};

// Eight distinct colours in a 4 x 2 grid of blocks, shifted right by `frame` * 2
// pixels so consecutive frames differ.
inline const Rgba block_colours[8] = {{235, 30, 30},  {30, 200, 40},  {40, 50, 220},   {230, 230, 40},
                                      {200, 40, 200}, {40, 210, 210}, {128, 128, 128}, {250, 250, 250}};

inline std::string rgba_blocks(int width, int height, int frame = 0) {
    std::string out(static_cast<std::size_t>(width) * height * 4, '\0');
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int shifted = (x + width - (frame * 2) % width) % width;
            const Rgba& c = block_colours[(y * 2 / height) * 4 + shifted * 4 / width];
            std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
            out[at] = static_cast<char>(c.r);
            out[at + 1] = static_cast<char>(c.g);
            out[at + 2] = static_cast<char>(c.b);
            out[at + 3] = static_cast<char>(255);
        }
    }
    return out;
}

inline std::string rgba_stream(int width, int height, int frames) {
    std::string out;
    for (int i = 0; i < frames; ++i) out += rgba_blocks(width, height, i);
    return out;
}

// Planar I420: luma a horizontal ramp, U and V constant per half of the picture.
inline std::string i420_frame(int width, int height, int frame = 0) {
    std::string out;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) out += static_cast<char>(16 + (x * 200 / width + frame) % 220);
    for (int plane = 0; plane < 2; ++plane)
        for (int y = 0; y < height / 2; ++y)
            for (int x = 0; x < width / 2; ++x)
                out += static_cast<char>(plane == 0 ? (x < width / 4 ? 90 : 170) : (y < height / 4 ? 60 : 200));
    return out;
}

// A 16-bit PCM WAV of `frames` sample frames: a square wave of period 100 frames.
inline void write_wav(const std::string& path, std::uint32_t rate, std::uint32_t channels, std::int64_t frames) {
    wav_bytes::Bytes samples;
    samples.reserve(static_cast<std::size_t>(frames) * channels * 2);
    for (std::int64_t i = 0; i < frames; ++i)
        for (std::uint32_t c = 0; c < channels; ++c) wav_bytes::put16(samples, (i / 50) % 2 ? 0x2000 : 0xE000);
    wav_bytes::Bytes file = wav_bytes::pcm_file(channels, rate, samples);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// ffprobe's "key=value" lines for one stream ("v:0", "a:0").
inline std::map<std::string, std::string> probe_stream(const std::string& path, const std::string& stream,
                                                       const std::string& extra = "") {
    std::string text = shell_output("ffprobe -v error " + extra + " -select_streams " + stream +
                                    " -show_streams -of default=nw=1 '" + path + "'");
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// One "a,b,c" line per packet or frame of a stream, as ffprobe's csv prints them.
inline std::vector<std::vector<std::string>> probe_rows(const std::string& path, const std::string& stream,
                                                        const std::string& what, const std::string& entries) {
    std::string text = shell_output("ffprobe -v error -select_streams " + stream + " -show_entries " + what + "=" +
                                    entries + " -of csv=p=0 '" + path + "'");
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        std::vector<std::string> cells;
        std::istringstream parts(line);
        for (std::string cell; std::getline(parts, cell, ',');) cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}

}  // namespace fixtures
