#include "platform/ffmpeg/reader/riff_extent.h"

#include <cstring>

namespace mfx {

std::vector<ChunkSize> wav_oversized_lists(const ReadAt& read_at, std::uint64_t file_size) {
    std::vector<ChunkSize> lists;
    std::uint8_t header[12];
    if (read_at(0, header, sizeof header) != sizeof header || std::memcmp(header, "RIFF", 4) != 0 ||
        std::memcmp(header + 8, "WAVE", 4) != 0)
        return lists;
    std::uint64_t position = 12;
    while (position + 8 <= file_size) {
        std::uint8_t chunk[8];
        if (read_at(position, chunk, sizeof chunk) != sizeof chunk) break;
        const std::uint64_t size = static_cast<std::uint64_t>(chunk[4]) | (static_cast<std::uint64_t>(chunk[5]) << 8) |
                                   (static_cast<std::uint64_t>(chunk[6]) << 16) |
                                   (static_cast<std::uint64_t>(chunk[7]) << 24);
        const std::uint64_t held = file_size - position - 8;
        if (size > held) {
            // The last chunk the walk can reach; only a LIST is read as declared.
            if (std::memcmp(chunk, "LIST", 4) == 0) lists.push_back({position + 4, static_cast<std::uint32_t>(held)});
            break;
        }
        position += 8 + size + (size & 1);
    }
    return lists;
}

}  // namespace mfx
