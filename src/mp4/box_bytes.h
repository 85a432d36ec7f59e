// Big-endian fields and box headers, for the code that reads and writes MP4 boxes in
// memory.
#pragma once

#include <cstdint>
#include <vector>

namespace mp4 {

constexpr std::uint32_t box_type(const char (&name)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(name[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(name[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(name[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(name[3]));
}

inline std::uint64_t read_be(const std::uint8_t* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
    return value;
}

inline void append_be(std::vector<std::uint8_t>& out, std::uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline void write_be_at(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * (count - 1 - i)));
}

struct BoxHeader {
    std::uint32_t type = 0;
    std::uint64_t size = 0;    // header included
    std::uint32_t length = 8;  // of the header: 8, or 16 with a 64-bit size
};

// The header of the box at `bytes` among `available` bytes; a size of 0 (to the end)
// is taken only where `to_end` says so. False when it does not fit.
inline bool parse_box_header(const std::uint8_t* bytes, std::uint64_t available, bool to_end, BoxHeader& header) {
    if (available < 8) return false;
    header.size = read_be(bytes, 4);
    header.type = static_cast<std::uint32_t>(read_be(bytes + 4, 4));
    header.length = 8;
    if (header.size == 1) {
        if (available < 16) return false;
        header.size = read_be(bytes + 8, 8);
        header.length = 16;
    } else if (header.size == 0) {
        if (!to_end) return false;
        header.size = available;
    }
    return header.size >= header.length && header.size <= available;
}

// The children of a box's contents [begin, end) in `bytes`, each given to
// `visit(at, header)`; false when one does not fit or `visit` says so.
template <typename Visit>
bool for_each_child(const std::vector<std::uint8_t>& bytes, std::size_t begin, std::size_t end, Visit&& visit) {
    for (std::size_t at = begin; end - at >= 8;) {
        BoxHeader child;
        if (!parse_box_header(bytes.data() + at, end - at, false, child) || !visit(at, child)) return false;
        at += static_cast<std::size_t>(child.size);
    }
    return true;
}

// A full box's contents after its version and flags: [begin, end) of `bytes`.
struct Payload {
    const std::uint8_t* data;
    std::size_t size;
    std::uint8_t version;
    std::uint32_t flags;
};
inline bool full_box(const std::vector<std::uint8_t>& bytes, std::size_t at, const BoxHeader& box, Payload& payload) {
    if (box.size < box.length + 4) return false;
    const std::uint8_t* start = bytes.data() + at + box.length;
    payload = {start + 4, static_cast<std::size_t>(box.size - box.length - 4), start[0],
               static_cast<std::uint32_t>(read_be(start + 1, 3))};
    return true;
}

// A box being written at the end of `out`: its size is set by `end_box`.
inline std::size_t begin_box(std::vector<std::uint8_t>& out, std::uint32_t type) {
    const std::size_t start = out.size();
    append_be(out, 0, 4);
    append_be(out, type, 4);
    return start;
}
// False when the box outgrew its 32-bit size.
inline bool end_box(std::vector<std::uint8_t>& out, std::size_t start) {
    const std::uint64_t size = out.size() - start;
    if (size > 0xffffffffu) return false;
    write_be_at(out, start, size, 4);
    return true;
}

}  // namespace mp4
