// Raw input frames to NV12 pictures.
#pragma once

#include <cstdint>

// Bytes of one NV12 picture with stride == width.
std::uint32_t nv12_bytes(std::int32_t width, std::int32_t height);

// The one signature of every conversion: a frame of `width` x `height` pixels (both
// even and positive) into `picture`, NV12 with stride == width and the chroma right
// behind the luma. The packed layouts use fixed-point BT.709 limited range with chroma
// from 2x2 block averages and never read alpha; input_format.h lists every layout.
using FrameConversion = void (*)(const std::uint8_t* frame, std::int32_t width, std::int32_t height,
                                 std::uint8_t* picture);

// I420: Y copied, U and V interleaved.
void i420_to_nv12(const std::uint8_t* frame, std::int32_t width, std::int32_t height, std::uint8_t* picture);
void i420_reference_to_nv12(const std::uint8_t* frame, std::int32_t width, std::int32_t height, std::uint8_t* picture);
// An NV12 frame is already the picture: one copy.
void nv12_copy(const std::uint8_t* frame, std::int32_t width, std::int32_t height, std::uint8_t* picture);
