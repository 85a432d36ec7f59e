#include "support/mp4_boxes.h"

#include <cstdint>

namespace {

std::uint64_t big_endian(const std::string& bytes, std::size_t at, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
}

// The size of the box at `at`, its header included; 0 when it does not fit the file.
std::uint64_t box_size(const std::string& bytes, std::size_t at) {
    const std::size_t left = bytes.size() - at;
    if (left < 8) return 0;
    std::uint64_t size = big_endian(bytes, at, 4);
    std::uint64_t header = 8;
    if (size == 1) {  // a 64-bit size follows the type
        if (left < 16) return 0;
        size = big_endian(bytes, at + 8, 8);
        header = 16;
    } else if (size == 0) {  // the box runs to the end of the file
        size = left;
    }
    return size >= header && size <= left ? size : 0;
}

}  // namespace

std::vector<std::string> top_level_boxes(const std::string& bytes) {
    std::vector<std::string> boxes;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::uint64_t size = box_size(bytes, at);
        if (size == 0) {
            boxes.push_back("?");
            break;
        }
        boxes.push_back(bytes.substr(at + 4, 4));
        at += static_cast<std::size_t>(size);
    }
    return boxes;
}
