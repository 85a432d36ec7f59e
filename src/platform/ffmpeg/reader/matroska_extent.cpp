// The end of a Matroska file's media, from its top-level element headers.
#include "platform/ffmpeg/reader/matroska_extent.h"

#include <algorithm>
#include <initializer_list>

namespace mfx {

namespace {

constexpr std::uint32_t ebml_header_id = 0x1A45DFA3;
constexpr std::uint32_t segment_id = 0x18538067;
constexpr std::uint32_t cluster_id = 0x1F43B675;
constexpr std::uint32_t void_id = 0xEC;
// More top-level elements than this (a cluster a frame for days of video) and the
// walk gives up: the file is then shown whole.
constexpr int max_elements = 1 << 20;

// An element header: its ID (with the length marker, as the format writes IDs), the
// size of its body (`unknown` for the all-ones size) and the header's length.
struct ElementHeader {
    std::uint32_t id = 0;
    std::uint64_t size = 0;
    bool unknown = false;
    std::size_t length = 0;
};

// The length of a variable-length number from its first byte (1 to `most`), 0 when
// it cannot be one.
std::size_t vint_length(std::uint8_t first, std::size_t most) {
    for (std::size_t length = 1; length <= most; ++length)
        if (first & (0x80u >> (length - 1))) return length;
    return 0;
}

bool parse_header(const std::uint8_t* bytes, std::size_t available, ElementHeader& header) {
    if (available < 1) return false;
    const std::size_t id_length = vint_length(bytes[0], 4);
    if (id_length == 0 || available < id_length + 1) return false;
    header.id = 0;
    for (std::size_t i = 0; i < id_length; ++i) header.id = (header.id << 8) | bytes[i];
    const std::uint8_t* size_bytes = bytes + id_length;
    const std::size_t size_length = vint_length(size_bytes[0], 8);
    if (size_length == 0 || available < id_length + size_length) return false;
    std::uint64_t size = size_bytes[0] & (0xFFu >> size_length);
    bool all_ones = size == (0xFFu >> size_length);
    for (std::size_t i = 1; i < size_length; ++i) {
        size = (size << 8) | size_bytes[i];
        all_ones = all_ones && size_bytes[i] == 0xFF;
    }
    header.size = size;
    header.unknown = all_ones;
    header.length = id_length + size_length;
    return true;
}

// A 4-byte ID and an 8-byte size.
constexpr std::size_t max_header_bytes = 12;

bool read_header(const ReadAt& read_at, std::uint64_t at, std::uint64_t end, ElementHeader& header) {
    std::uint8_t bytes[max_header_bytes];
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof bytes, end - at));
    const std::size_t got = read_at(at, bytes, want);
    return parse_header(bytes, got, header);
}

bool one_of(std::uint32_t id, std::initializer_list<std::uint32_t> ids) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Top-level elements a reader takes something from.
bool carries_media(std::uint32_t id) {
    return one_of(id, {0x114D9B74,  // SeekHead
                       0x1549A966,  // Info
                       0x1654AE6B,  // Tracks
                       0x1C53BB6B,  // Cues
                       0x1254C367,  // Tags
                       0x1941A469,  // Attachments
                       0x1043A770,  // Chapters
                       cluster_id});
}

// Whether a cluster's body starts with an element a cluster holds.
bool cluster_starts_well(const ReadAt& read_at, std::uint64_t body, std::uint64_t end) {
    ElementHeader child;
    if (body >= end || !read_header(read_at, body, end, child)) return false;
    return one_of(child.id, {0xE7,    // Timestamp
                             0xA3,    // SimpleBlock
                             0xA0,    // BlockGroup
                             0xA7,    // Position
                             0xAB,    // PrevSize
                             0x5854,  // SilentTracks
                             0xAF,    // EncryptedBlock
                             0xBF,    // CRC-32
                             void_id});
}

}  // namespace

std::uint64_t matroska_media_end(const ReadAt& read_at, std::uint64_t file_size,
                                 std::vector<MatroskaVoid>* long_voids) {
    ElementHeader header;
    if (!read_header(read_at, 0, file_size, header) || header.id != ebml_header_id || header.unknown) return file_size;
    std::uint64_t at = header.length + header.size;
    // The segment, after whatever the file holds before it.
    for (int i = 0;; ++i) {
        if (i >= max_elements || at >= file_size || !read_header(read_at, at, file_size, header)) return file_size;
        if (header.id == segment_id) break;
        if (header.unknown || header.size > file_size - at - header.length) return file_size;
        at += header.length + header.size;
    }
    const std::uint64_t body = at + header.length;
    // A segment that ends before the file may be followed by another: shown whole.
    if (!header.unknown && header.size < file_size - body) return file_size;
    const std::uint64_t segment_end = file_size;

    std::uint64_t media_end = body;
    at = body;
    for (int i = 0; at < segment_end; ++i) {
        if (i >= max_elements) return file_size;
        if (!read_header(read_at, at, segment_end, header)) {
            // The last few bytes of the file hold no media; other bytes that are no
            // element make the demuxer look for the next one, which may be media again.
            if (segment_end - at <= max_header_bytes) break;
            return file_size;
        }
        const std::uint64_t element_body = at + header.length;
        if (header.unknown) return file_size;  // runs to the end, as a live cluster does
        const std::uint64_t end =
            header.size > segment_end - std::min(element_body, segment_end) ? segment_end : element_body + header.size;
        const bool media =
            carries_media(header.id) && (header.id != cluster_id || cluster_starts_well(read_at, element_body, end));
        if (media) media_end = end;
        if (long_voids && header.id == void_id && end - element_body >= long_void_size)
            long_voids->push_back({at, header.length, end - element_body});
        at = end;
    }
    if (long_voids) std::erase_if(*long_voids, [media_end](const MatroskaVoid& v) { return v.offset >= media_end; });
    return media_end;
}

}  // namespace mfx
