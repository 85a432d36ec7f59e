#include "encode/input_format.h"

#include <cstddef>
#include <iterator>

#include "encode/convert.h"

namespace {

void rgba_frame_to_nv12(const std::uint8_t* frame, std::int32_t width, std::int32_t height, std::uint8_t* picture) {
    const std::size_t luma = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    rgba_to_nv12(frame, width, height, picture, picture + luma, width);
}

void bgra_frame_to_nv12(const std::uint8_t* frame, std::int32_t width, std::int32_t height, std::uint8_t* picture) {
    const std::size_t luma = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    bgra_to_nv12(frame, width, height, picture, picture + luma, width);
}

// Indexed by FrameFormat.
constexpr InputFormat input_formats[] = {
    {FrameFormat::rgba, L"rgba", "rgba", 4, 1, rgba_frame_to_nv12},
    {FrameFormat::i420, L"i420", "i420", 3, 2, i420_to_nv12},
    {FrameFormat::bgra, L"bgra", "bgra", 4, 1, bgra_frame_to_nv12},
    {FrameFormat::nv12, L"nv12", "nv12", 3, 2, nv12_copy},
};
static_assert(std::size(input_formats) == static_cast<std::size_t>(FrameFormat::nv12) + 1);

}  // namespace

const InputFormat& input_format(FrameFormat format) {
    return input_formats[static_cast<std::size_t>(format)];
}

FrameFormat input_format_named(const std::wstring& option_value) {
    for (const InputFormat& row : input_formats) {
        if (option_value == row.option_value) return row.format;
    }
    return FrameFormat::rgba;
}

std::int64_t frame_bytes(FrameFormat format, std::int32_t width, std::int32_t height) {
    const InputFormat& row = input_format(format);
    const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
    return pixels * row.bytes_per_pixel_num / row.bytes_per_pixel_den;
}
