// The pixel layouts `encode` reads from standard input, one table row each: what
// "--input" calls it, what the document calls it, the bytes of one frame, and its
// conversion to the NV12 picture the encoder takes, with the fastest kernels this CPU
// runs and with the plain reference ones. Settings, the document, the tests and the
// schema check all read this table. A new packed layout is one row (plus, at most,
// its kernels).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "encode/convert.h"

enum class FrameFormat { rgba, i420, bgra, nv12 };

struct InputFormat {
    FrameFormat format;
    const wchar_t* option_value;
    const char* json_name;
    // A frame holds width * height * bytes_per_pixel_num / bytes_per_pixel_den bytes.
    int bytes_per_pixel_num;
    int bytes_per_pixel_den;
    FrameConversion to_nv12;
    FrameConversion reference_to_nv12;
};

// Every layout, in the order of FrameFormat's enumerators.
std::span<const InputFormat> input_formats();
const InputFormat& input_format(FrameFormat format);
// The layout an "--input" value names exactly; packed RGBA for every other value.
FrameFormat input_format_named(const std::wstring& option_value);
// Bytes of one input frame on standard input, in 64-bit arithmetic.
std::int64_t frame_bytes(FrameFormat format, std::int32_t width, std::int32_t height);
