/*
 * Walks MP4 boxes by their size fields and produces altered copies of whole files held in strings.
 * Two walkers exist: box_size handles 64-bit and to-the-end sizes for top-level listing, while
 * children accepts plain 32-bit sizes and serves the editing functions. Edits either overwrite
 * bytes in place, keeping every offset, or rebuild the enclosing boxes from the inside out so that
 * box() computes each size anew. Rebuilding changes the length of moov, so those functions demand
 * that mdat comes first. An empty string signals that an edit could not be made.
 */
#include "support/mp4_boxes.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace {

// The first byte ends up highest. The cast to an unsigned byte stops values from 0x80 up from
// being sign-extended over the bits already gathered. The caller checks that `count` bytes exist,
// and `count` may be at most 8.
std::uint64_t big_endian(const std::string& bytes, std::size_t at, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
}

// The size of the box at `at`, its header included; 0 when it does not fit the file.
std::uint64_t box_size(const std::string& bytes, std::size_t at) {
    // `at` must not lie past the end, or this unsigned subtraction wraps.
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
    // Sizes smaller than the header are refused, which also guarantees that a walk adding the
    // result moves forward. 0 can stand for failure because no box is shorter than 8 bytes.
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

// ---- boxes built and rewritten for hostile files ----

namespace {

// The caller makes sure that four bytes are there.
std::uint32_t be32_at(const std::string& bytes, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
    return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

// An absolute offset into the file's bytes and a length that includes the box header.
struct Span {
    std::size_t at = 0, size = 0;
};

// The child boxes of `parent` (32-bit sizes only) of the given type.
std::vector<Span> children(const std::string& bytes, Span parent, std::size_t header, const std::string& type) {
    std::vector<Span> found;
    // `header` is what to skip before the first child: 0 when the parent is the whole file, 8 for
    // a plain box.
    for (std::size_t at = parent.at + header; at + 8 <= parent.at + parent.size;) {
        std::size_t size = be32_at(bytes, at);
        // The special sizes 0 and 1 are below 8 too, so they end the walk; boxes found before that
        // point are still returned.
        if (size < 8 || at + size > parent.at + parent.size) break;
        if (bytes.compare(at + 4, 4, type) == 0) found.push_back({at, size});
        at += size;
    }
    return found;
}

}  // namespace

// Shifts by 24, 16, 8 and 0; the cast to char keeps just the low byte of each.
std::string be32(std::uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (24 - 8 * i));
    return out;
}

std::string be64(std::uint64_t value) {
    return be32(static_cast<std::uint32_t>(value >> 32)) + be32(static_cast<std::uint32_t>(value));
}

// `type` must be four characters, since the size counts 8 header bytes whatever its length. The
// body has to leave the total within 32 bits.
std::string box(const std::string& type, const std::string& body) {
    return be32(static_cast<std::uint32_t>(8 + body.size())) + type + body;
}

std::string full_box(const std::string& type, std::uint8_t version, const std::string& body) {
    return box(type, std::string(1, static_cast<char>(version)) + std::string(3, '\0') + body);
}

std::string one_tick_edit_list(std::uint32_t entries) {
    std::string body = be32(entries);
    body.reserve(4 + 12 * static_cast<std::size_t>(entries));
    // Each entry takes 12 bytes: duration, media time and a rate of 1 in 16.16 fixed point. Two
    // entries make a 28-byte body and a 40-byte box.
    for (std::uint32_t i = 0; i < entries; ++i) body += be32(1) + be32(i % 50) + be32(0x00010000);
    return full_box("elst", 0, body);
}

std::string sample_sizes(std::uint32_t samples) {
    // A leading 0 means that the samples share no common size, so a reader must go through the
    // table. The box is 20 + 4 * samples bytes long.
    std::string body = be32(0) + be32(samples);
    for (std::uint32_t i = 0; i < samples; ++i) body += be32(100);
    return full_box("stsz", 0, body);
}

std::string with_edit_list(const std::string& mp4, int track, const std::string& elst) {
    const Span file{0, mp4.size()};
    std::vector<Span> moov = children(mp4, file, 0, "moov"), mdat = children(mp4, file, 0, "mdat");
    // With mdat in front, moov can grow or shrink without moving the media bytes that the chunk
    // offsets point to.
    if (moov.size() != 1 || mdat.empty() || mdat.front().at > moov.front().at) return "";
    std::vector<Span> traks = children(mp4, moov.front(), 8, "trak");
    if (track < 0 || static_cast<std::size_t>(track) >= traks.size()) return "";
    const Span trak = traks[static_cast<std::size_t>(track)];
    const std::string edts = box("edts", elst);
    // The old edts goes; the new one follows the track header.
    std::string body;
    for (std::size_t at = trak.at + 8; at < trak.at + trak.size;) {
        std::size_t size = be32_at(mp4, at);
        // A bad child size gives up here instead of ending the loop, since the rest of the trak
        // would be missing from the copy.
        if (size < 8 || at + size > trak.at + trak.size) return "";
        std::string child = mp4.substr(at, size);
        if (child.compare(4, 4, "edts") != 0) body += child;
        // The new box is added right behind tkhd, so a trak without tkhd comes out with no edit
        // list.
        if (child.compare(4, 4, "tkhd") == 0) body += edts;
        at += size;
    }
    const std::string new_trak = box("trak", body);
    const Span old = moov.front();
    // The old moov header is left out because box() writes a new one. The bytes before and after
    // the trak are copied unchanged.
    std::string moov_body = mp4.substr(old.at + 8, trak.at - old.at - 8) + new_trak +
                            mp4.substr(trak.at + trak.size, old.at + old.size - trak.at - trak.size);
    return mp4.substr(0, old.at) + box("moov", moov_body) + mp4.substr(old.at + old.size);
}

// ---- boxes patched in place ----

std::size_t box_in_index(const std::string& mp4, const std::string& type) {
    const Span file{0, mp4.size()};
    std::vector<Span> moov = children(mp4, file, 0, "moov");
    if (moov.empty()) return std::string::npos;
    // This is a plain text search from just past the moov header, so it finds the type at any
    // nesting depth.
    std::size_t found = mp4.find(type, moov.front().at + 8);
    if (found == std::string::npos || found + 4 > moov.front().at + moov.front().size || found < 4)
        return std::string::npos;
    // The size field comes before the type, so the box starts four bytes ahead of the match.
    return found - 4;
}

std::string with_track_rotation(const std::string& mp4, int clockwise_degrees) {
    const std::size_t tkhd = box_in_index(mp4, "tkhd");
    if (tkhd == std::string::npos) return "";
    // Version 1 has 64-bit times: creation, modification, then the track id and a
    // reserved word, then the duration; then 8 reserved bytes, layer, group, volume
    // and 2 reserved bytes before the matrix.
    const bool version1 = mp4[tkhd + 8] == 1;
    // The matrix begins 48 bytes into a version 0 box (12 + 20 + 16) and 60 bytes into a version 1
    // box (12 + 32 + 16).
    const std::size_t matrix = tkhd + 12 + (version1 ? 8 + 8 + 4 + 4 + 8 : 4 + 4 + 4 + 4 + 4) + 8 + 8;
    if (matrix + 36 > mp4.size()) return "";
    // 1 and -1 in 16.16 fixed point.
    const std::uint32_t one = 0x10000, minus_one = 0xFFFF0000u;
    std::uint32_t a = one, b = 0, c = 0, d = one;
    // A point maps to x' = a*x + c*y and y' = b*x + d*y. For 90, (1, 0) becomes (0, 1); with y
    // pointing down, right has turned to down, which is clockwise. 0 and unlisted angles keep the
    // identity.
    switch (clockwise_degrees) {
        case 90: a = 0, b = one, c = minus_one, d = 0; break;
        case 180: a = minus_one, d = minus_one; break;
        case 270: a = 0, b = minus_one, c = one, d = 0; break;
        default: break;
    }
    std::string out = mp4;
    // Nine 32-bit fields in the order a b u, c d v, x y w. The last one is 2.30 fixed point, where
    // 0x40000000 is 1. The shift x, y stays 0.
    out.replace(matrix, 36,
                be32(a) + be32(b) + be32(0) + be32(c) + be32(d) + be32(0) + be32(0) + be32(0) + be32(0x40000000));
    return out;
}

std::string without_index_box(const std::string& mp4, const std::string& type) {
    const std::size_t at = box_in_index(mp4, type);
    if (at == std::string::npos) return "";
    std::string out = mp4;
    // Only the type changes, so sizes and offsets all hold. Boxes nested inside disappear for
    // readers along with it.
    out.replace(at + 4, 4, "free");
    return out;
}

std::string with_pixel_aspect_box(const std::string& mp4, std::uint32_t horizontal, std::uint32_t vertical) {
    const std::size_t at = box_in_index(mp4, "pasp");
    if (at == std::string::npos || at + 16 > mp4.size()) return "";
    std::string out = mp4;
    // The two spacings fill the 8 bytes behind the header, horizontal first.
    out.replace(at + 8, 8, be32(horizontal) + be32(vertical));
    return out;
}

std::string top_level_box(const std::string& bytes, const std::string& type) {
    for (std::size_t at = 0; at < bytes.size();) {
        const std::uint64_t size = box_size(bytes, at);
        // Stops at a box that does not fit, so a match behind broken data is not found.
        if (size == 0) break;
        if (bytes.compare(at + 4, 4, type) == 0) return bytes.substr(at, static_cast<std::size_t>(size));
        at += static_cast<std::size_t>(size);
    }
    return "";
}

namespace {

// The path from a trak to its chunk offset table.
const char* const sample_table_path[] = {"mdia", "minf", "stbl"};

// The sample table of `trak` (a span in `bytes`); size 0 when there is none.
Span sample_table(const std::string& bytes, Span trak) {
    // Each round narrows the span to the first child of the next type, going from trak to stbl.
    for (const char* type : sample_table_path) {
        std::vector<Span> found = children(bytes, trak, 8, type);
        if (found.empty()) return {};
        trak = found.front();
    }
    return trak;
}

// `parent` (one box) with its `nth` child of `type` replaced by edit(child) and its
// size set again; empty when there is no such child or the edit gives nothing.
std::string edit_child(const std::string& parent, const std::string& type, std::size_t nth,
                       const std::function<std::string(const std::string&)>& edit) {
    std::vector<Span> found = children(parent, {0, parent.size()}, 8, type);
    if (nth >= found.size()) return "";
    const Span child = found[nth];
    const std::string edited = edit(parent.substr(child.at, child.size));
    // An empty result passes up unchanged through every level of nested edits.
    if (edited.empty()) return "";
    // The parent's type is kept and its size computed again. Only plain 8-byte headers work here,
    // as a full box's version and flags would be read as a child.
    return box(parent.substr(4, 4), parent.substr(8, child.at - 8) + edited + parent.substr(child.at + child.size));
}

}  // namespace

std::vector<std::string> chunk_offset_tables(const std::string& mp4) {
    std::vector<std::string> tables;
    std::vector<Span> moov = children(mp4, {0, mp4.size()}, 0, "moov");
    if (moov.size() != 1) return tables;
    // One entry is added for each trak, even without a table, so an index into the result is the
    // track number. co64 wins if both boxes are present.
    for (Span trak : children(mp4, moov.front(), 8, "trak")) {
        const Span stbl = sample_table(mp4, trak);
        std::string kind;
        if (stbl.size && !children(mp4, stbl, 8, "stco").empty()) kind = "stco";
        if (stbl.size && !children(mp4, stbl, 8, "co64").empty()) kind = "co64";
        tables.push_back(kind);
    }
    return tables;
}

std::string with_wide_chunk_offsets(const std::string& mp4, int track) {
    const Span file{0, mp4.size()};
    std::vector<Span> moov = children(mp4, file, 0, "moov"), mdat = children(mp4, file, 0, "mdat");
    if (track < 0 || moov.size() != 1 || mdat.empty() || mdat.front().at > moov.front().at) return "";
    auto widen = [](const std::string& stco) -> std::string {
        if (stco.size() < 16) return "";
        const std::uint32_t entries = be32_at(stco, 12);
        // A table whose count disagrees with its box size is refused, which also keeps the reads
        // below inside the string.
        if (stco.size() != 16 + 4 * std::size_t{entries}) return "";
        // Version, flags and entry count carry over as they are. Three entries grow the box from
        // 28 to 40 bytes.
        std::string body = stco.substr(8, 8);
        for (std::uint32_t i = 0; i < entries; ++i) body += be64(be32_at(stco, 16 + 4 * std::size_t{i}));
        return box("co64", body);
    };
    // Calls itself once per path element: depths 0 to 2 open mdia, minf and stbl, and depth 3
    // widens the stco. It is a std::function because a lambda held in auto could not name itself.
    std::function<std::string(const std::string&, std::size_t)> down = [&](const std::string& parent,
                                                                           std::size_t depth) -> std::string {
        if (depth == std::size(sample_table_path))
            return edit_child(parent, "stco", 0, [&](const std::string& stco) { return widen(stco); });
        return edit_child(parent, sample_table_path[depth], 0,
                          [&](const std::string& child) { return down(child, depth + 1); });
    };
    const Span old = moov.front();
    // Each edit_child on the way back up sets its parent's size, ending with moov.
    const std::string edited = edit_child(mp4.substr(old.at, old.size), "trak", static_cast<std::size_t>(track),
                                          [&](const std::string& trak) { return down(trak, 0); });
    if (edited.empty()) return "";
    return mp4.substr(0, old.at) + edited + mp4.substr(old.at + old.size);
}
