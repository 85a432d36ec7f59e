/*
 * Keeps one constant table row per input pixel layout and answers lookups from it: by option text
 * when settings are read, by enumerator when a frame is sized or converted.
 */
#include "encode/input_format.h"

#include "encode/convert_internal.h"

namespace {

using namespace convert_detail;

// A packed layout's row: its bytes per pixel and both conversions come from its layout.
template <const PackedLayout& layout>
constexpr InputFormat packed_row(FrameFormat format, const wchar_t* option_value, const char* json_name) {
    // The denominator is 1 because a packed pixel takes whole bytes; the planar rows need 3/2.
    return {format,
            option_value,
            json_name,
            layout.bytes_per_pixel,
            1,
            packed_frame_to_nv12<layout>,
            packed_frame_reference<layout>};
}

// Indexed by FrameFormat.
constexpr InputFormat table[] = {
    packed_row<rgba_layout>(FrameFormat::rgba, L"rgba", "rgba"),
    {FrameFormat::i420, L"i420", "i420", 3, 2, i420_to_nv12, i420_reference_to_nv12},
    packed_row<bgra_layout>(FrameFormat::bgra, L"bgra", "bgra"),
    {FrameFormat::nv12, L"nv12", "nv12", 3, 2, nv12_copy, nv12_copy},
};

}  // namespace

std::span<const InputFormat> input_formats() {
    return table;
}

const InputFormat& input_format(FrameFormat format) {
    // The row's own format field is not checked here, so a misplaced row would pair a format with
    // another's size and kernels.
    return table[static_cast<std::size_t>(format)];
}

FrameFormat input_format_named(const std::wstring& option_value) {
    for (const InputFormat& row : table) {
        // Case matters: "BGRA" matches no row and yields rgba.
        if (option_value == row.option_value) return row.format;
    }
    return FrameFormat::rgba;
}

std::int64_t frame_bytes(FrameFormat format, std::int32_t width, std::int32_t height) {
    const InputFormat& row = input_format(format);
    const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
    // Multiplying first keeps the fraction, as 3 / 2 alone would truncate to 1: 1920 x 1080 i420
    // gives 2073600 * 3 / 2 = 3110400.
    return pixels * row.bytes_per_pixel_num / row.bytes_per_pixel_den;
}
