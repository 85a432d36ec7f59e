// Raw input frames to NV12 pictures.
#pragma once

#include <cstdint>

#include "encode/input_format.h"

// Bytes of one NV12 picture with stride == width.
std::uint32_t nv12_bytes(std::int32_t width, std::int32_t height);

// Fixed-point BT.709 limited range, chroma from 2x2 block averages, alpha never read.
// Width and height even and positive; `stride` is the row distance of both
// destination planes. RGBA has the bytes R, G, B, A in memory.
void rgba_to_nv12(const std::uint8_t* src, std::int32_t width, std::int32_t height, std::uint8_t* dst_y,
                  std::uint8_t* dst_uv, std::int32_t stride);
// The same with the bytes B, G, R, A in memory (DXGI B8G8R8A8, Skia N32 and Cairo
// ARGB32 on little-endian machines, libyuv's "ARGB").
void bgra_to_nv12(const std::uint8_t* src, std::int32_t width, std::int32_t height, std::uint8_t* dst_y,
                  std::uint8_t* dst_uv, std::int32_t stride);
// Copy of Y, U and V interleaved; `dst` holds nv12_bytes with stride == width.
void i420_to_nv12(const std::uint8_t* src, std::int32_t width, std::int32_t height, std::uint8_t* dst);
// An NV12 frame is already the picture: one copy of nv12_bytes into `dst`
// (stride == width).
void nv12_copy(const std::uint8_t* src, std::int32_t width, std::int32_t height, std::uint8_t* dst);
