// The end of an MP3 file's frames, from their headers.
#include "platform/ffmpeg/reader/mp3_extent.h"

#include <algorithm>
#include <vector>

namespace mfx {

namespace {

constexpr std::size_t block = 64 * 1024;

// The length of the MPEG audio frame whose header starts at `p`, 0 when it is none
// (or free format, whose length no header gives).
std::uint32_t frame_length(const std::uint8_t* p) {
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return 0;
    const int version = (p[1] >> 3) & 3;  // 0: 2.5, 2: 2, 3: 1
    const int layer = (p[1] >> 1) & 3;    // 1: III, 2: II, 3: I
    const int bitrate_index = p[2] >> 4;
    const int rate_index = (p[2] >> 2) & 3;
    const int padding = (p[2] >> 1) & 1;
    if (version == 1 || layer == 0 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) return 0;
    static constexpr int kbps[2][3][15] = {{{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
                                            {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
                                            {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
                                           {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
                                            {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
                                            {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    static constexpr int rates[3] = {44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    const int layer_row = 3 - layer;  // 0: I, 1: II, 2: III
    const int bitrate = kbps[mpeg1 ? 0 : 1][layer_row][bitrate_index] * 1000;
    const int rate = rates[rate_index] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    if (layer_row == 0) return static_cast<std::uint32_t>((12 * bitrate / rate + padding) * 4);
    const int factor = (layer_row == 2 && !mpeg1) ? 72 : 144;
    return static_cast<std::uint32_t>(factor * bitrate / rate + padding);
}

// Reads the file forward in blocks, with the bytes of a frame header always in view.
class Reader {
public:
    Reader(const ReadAt& read_at, std::uint64_t file_size) : read_at_(read_at), file_size_(file_size) {}

    // The 4 bytes at `at` (false past the end).
    bool header_at(std::uint64_t at, std::uint8_t* out) {
        if (at + 4 > file_size_) return false;
        if (at < start_ || at + 4 > start_ + bytes_.size()) {
            start_ = at;
            bytes_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(block, file_size_ - at)));
            if (read_at_(at, bytes_.data(), bytes_.size()) != bytes_.size()) {
                bytes_.clear();
                return false;
            }
        }
        std::copy_n(bytes_.data() + (at - start_), 4, out);
        return true;
    }

private:
    const ReadAt& read_at_;
    std::uint64_t file_size_;
    std::uint64_t start_ = 0;
    std::vector<std::uint8_t> bytes_;
};

// Whether a frame starts at `at` and another right after it (or the file ends there).
bool frames_at(Reader& reader, std::uint64_t at, std::uint64_t file_size) {
    std::uint8_t header[4];
    if (!reader.header_at(at, header)) return false;
    const std::uint32_t length = frame_length(header);
    if (length < 4) return false;
    if (at + length >= file_size) return true;
    return reader.header_at(at + length, header) && frame_length(header) >= 4;
}

}  // namespace

std::uint64_t mp3_media_end(const ReadAt& read_at, std::uint64_t file_size) {
    Reader reader(read_at, file_size);
    std::uint8_t header[10];
    std::uint64_t at = 0;
    // An ID3v2 tag (or several) before the first frame.
    for (;;) {
        if (read_at(at, header, sizeof header) != sizeof header || header[0] != 'I' || header[1] != 'D' ||
            header[2] != '3')
            break;
        const std::uint64_t size = (std::uint64_t{header[6] & 0x7Fu} << 21) | ((header[7] & 0x7Fu) << 14) |
                                   ((header[8] & 0x7Fu) << 7) | (header[9] & 0x7Fu);
        at += 10 + size + ((header[5] & 0x10) ? 10 : 0);
    }
    std::uint64_t media_end = at;
    while (at < file_size) {
        if (reader.header_at(at, header)) {
            const std::uint32_t length = frame_length(header);
            if (length >= 4) {
                at += length;
                media_end = std::min(at, file_size);
                continue;
            }
        }
        // A break: the next pair of frames within the window, else the end.
        const std::uint64_t last = std::min(file_size, at + mp3_resync_window);
        std::uint64_t next = at + 1;
        while (next < last && !frames_at(reader, next, file_size)) ++next;
        if (next >= last) return last >= file_size ? file_size : media_end;
        at = next;
    }
    return file_size;
}

}  // namespace mfx
