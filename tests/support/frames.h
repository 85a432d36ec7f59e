// Raw frames for the encode tests, built in integer arithmetic so every value is known.
#pragma once

#include <cstdint>
#include <string>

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
