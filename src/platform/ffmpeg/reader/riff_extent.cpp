#include "platform/ffmpeg/reader/riff_extent.h"

#include <cstring>

namespace mfx {

namespace {

// LIST chunks inside LIST chunks that the walk enters, and chunks it reads at most:
// more than any file written by a recorder.
constexpr int max_depth = 4;
constexpr int max_chunks = 1 << 16;

std::uint32_t u32_at(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

struct ListWalk {
    const ReadAt& read_at;
    std::vector<ChunkSize>& lists;
    int chunks = 0;

    // The chunks in [start, end), as the demuxers walk them by their sizes.
    void walk(std::uint64_t start, std::uint64_t end, int depth) {
        std::uint64_t position = start;
        while (position + 8 <= end && ++chunks <= max_chunks) {
            std::uint8_t chunk[12];
            const std::size_t got = read_at(position, chunk, sizeof chunk);
            if (got < 8) return;
            const std::uint64_t size = u32_at(chunk + 4);
            const std::uint64_t held = end - position - 8;
            if (std::memcmp(chunk, "LIST", 4) == 0) {
                if (size > held) lists.push_back({position + 4, static_cast<std::uint32_t>(held)});
                const std::uint64_t body_end = position + 8 + (size > held ? held : size);
                if (got == sizeof chunk && std::memcmp(chunk + 8, "movi", 4) != 0 && depth < max_depth)
                    walk(position + 12, body_end, depth + 1);
            }
            if (size > held) return;
            position += 8 + size + (size & 1);
        }
    }
};

}  // namespace

std::vector<ChunkSize> riff_oversized_lists(const ReadAt& read_at, std::uint64_t file_size) {
    std::vector<ChunkSize> lists;
    std::uint8_t header[12];
    if (read_at(0, header, sizeof header) != sizeof header || std::memcmp(header, "RIFF", 4) != 0) return lists;
    // The real size of the file bounds the chunks, whatever the RIFF size says.
    ListWalk{read_at, lists}.walk(12, file_size, 0);
    return lists;
}

}  // namespace mfx
