// A file held in memory, read the way the work-alike's readers read a file: up to
// `size` bytes at `offset`, fewer at the end, none past it.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/ffmpeg/reader/mp4_header_check.h"

// Reads `bytes`, which must outlive the reader.
inline mfx::ReadAt reader_of(const std::string& bytes) {
    return [&bytes](std::uint64_t offset, std::uint8_t* out, std::size_t size) -> std::size_t {
        if (offset >= bytes.size()) return 0;
        const std::size_t got = std::min<std::size_t>(size, bytes.size() - offset);
        std::memcpy(out, bytes.data() + offset, got);
        return got;
    };
}
