// The edit list bound on an ISO-BMFF file's header boxes.
#include "platform/ffmpeg/reader/mp4_header_check.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace mfx {

namespace {

std::uint32_t u32_at(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

std::uint64_t u64_at(const std::uint8_t* p) {
    return (static_cast<std::uint64_t>(u32_at(p)) << 32) | u32_at(p + 4);
}

// A box's size and header length (8, or 16 with a 64-bit size). Like the demuxer, a
// size of 0 or one past `limit` (the bytes its parent has left) runs to `limit`.
// False when the header says it cannot be a box.
bool box_extent(const std::uint8_t* header, std::size_t available, std::uint64_t limit, std::uint64_t& size,
                std::uint64_t& header_bytes) {
    if (available < 8) return false;
    const std::uint32_t small = u32_at(header);
    header_bytes = 8;
    size = small;
    if (small == 1) {
        if (available < 16) return false;
        header_bytes = 16;
        size = u64_at(header + 8);
    }
    if (small == 0 || size > limit) size = limit;
    return size >= header_bytes;
}

// Top-level boxes whose bodies the demuxer seeks over, never parses: the media data
// and what is declared as padding.
bool skipped_unread(const std::uint8_t* type) {
    for (const char* skipped : {"mdat", "free", "skip", "wide"})
        if (std::memcmp(type, skipped, 4) == 0) return true;
    return false;
}

// The edit list entries and sample counts of the track read last.
struct TrackTally {
    std::uint64_t edit_entries = 0;  // the largest edit list of the track
    bool samples_seen = false;
    std::uint64_t samples = 0;  // the smallest sample count given
};

class HeaderScan {
public:
    HeaderScan(const ReadAt& read_at, std::uint64_t file_size, std::vector<std::uint64_t>* tracks)
        : read_at_(read_at), file_size_(file_size), tracks_(tracks) {}

    bool run();

private:
    void scan_region(std::uint64_t start, std::uint64_t end);
    void look_at(const std::uint8_t* box, std::uint64_t offset, std::uint64_t region_end);
    void count_samples(std::uint64_t samples);
    // What follows belongs to the next track: this one is complete.
    void end_track();

    // Bytes a box header and the fields the check reads may take: a 64-bit size and
    // three 32-bit words.
    static constexpr std::size_t box_fields = 28;
    static constexpr std::size_t block = 64 * 1024;

    const ReadAt& read_at_;
    std::uint64_t file_size_;
    std::vector<std::uint64_t>* tracks_;
    TrackTally track_;  // the boxes before the first trak count as one too
    bool refused_ = false;
};

bool HeaderScan::run() {
    std::uint64_t position = 0;
    while (position + 8 <= file_size_) {
        std::uint8_t header[16];
        const std::size_t got = read_at_(position, header, sizeof header);
        std::uint64_t size = 0, header_bytes = 0;
        // The demuxer stops at a top-level box that cannot be one, and so does the look.
        if (!box_extent(header, got, file_size_ - position, size, header_bytes)) break;
        if (!skipped_unread(header + 4)) scan_region(position, position + size);
        position += size;
    }
    end_track();
    return !refused_;
}

// Every box that may start inside [start, end), read block by block, each block with
// the fields of the boxes that start at its end.
void HeaderScan::scan_region(std::uint64_t start, std::uint64_t end) {
    std::vector<std::uint8_t> bytes;
    for (std::uint64_t at = start; at + 8 <= end; at += block) {
        const std::uint64_t last = std::min<std::uint64_t>(end, at + block + box_fields);
        bytes.resize(static_cast<std::size_t>(last - at));
        // A read error ends the look; the demuxer cannot read past it either.
        if (read_at_(at, bytes.data(), bytes.size()) != bytes.size()) return;
        const std::uint64_t stop = std::min<std::uint64_t>(at + block, end - 7);
        for (std::uint64_t box = at; box < stop; ++box) look_at(bytes.data() + (box - at), box, end);
    }
}

void HeaderScan::look_at(const std::uint8_t* box, std::uint64_t offset, std::uint64_t region_end) {
    const std::uint8_t* type = box + 4;
    if (type[0] != 't' && type[0] != 'e' && type[0] != 's' && type[0] != 'c') return;
    const bool trak = std::memcmp(type, "trak", 4) == 0, elst = std::memcmp(type, "elst", 4) == 0,
               stsz = std::memcmp(type, "stsz", 4) == 0, stz2 = std::memcmp(type, "stz2", 4) == 0,
               cmov = std::memcmp(type, "cmov", 4) == 0;
    if (!trak && !elst && !stsz && !stz2 && !cmov) return;
    const std::uint64_t limit = region_end - offset;
    std::uint64_t size = 0, header_bytes = 0;
    if (!box_extent(box, static_cast<std::size_t>(std::min<std::uint64_t>(limit, 16)), limit, size, header_bytes))
        return;
    // Full boxes: version and flags, then the fields.
    const std::uint64_t fields = elst ? 8 : (stsz || stz2) ? 12 : 0;
    if (size < header_bytes + fields) return;
    const std::uint8_t* body = box + header_bytes;
    if (trak) {
        end_track();
        if (tracks_) tracks_->push_back(offset);
    } else if (cmov) {
        refused_ = true;
    } else if (elst) {
        // The demuxer takes the count from the box's size when the two disagree.
        const std::uint64_t entry_bytes = body[0] == 1 ? 20 : 12;
        track_.edit_entries = std::max(track_.edit_entries, (size - header_bytes - 8) / entry_bytes);
    } else {
        const std::uint64_t count = u32_at(body + 8);
        // Sample sizes that the file's remaining bytes could hold; a fixed size counts
        // samples that all have to fit in the file.
        const std::uint64_t table_at = offset + header_bytes + 12;
        const std::uint64_t table_bytes = file_size_ > table_at ? file_size_ - table_at : 0;
        std::uint64_t most = 0;
        if (stsz) {
            const std::uint32_t fixed = u32_at(body + 4);
            most = fixed ? file_size_ / fixed : table_bytes / 4;
        } else if (const std::uint8_t field_bits = body[7]; field_bits == 4 || field_bits == 8 || field_bits == 16) {
            most = table_bytes * 8 / field_bits;
        }
        count_samples(std::min(count, most));
    }
}

void HeaderScan::count_samples(std::uint64_t samples) {
    track_.samples = track_.samples_seen ? std::min(track_.samples, samples) : samples;
    track_.samples_seen = true;
}

void HeaderScan::end_track() {
    if (track_.edit_entries > max_edit_entries(track_.samples_seen ? track_.samples : 0)) refused_ = true;
    track_ = TrackTally{};
}

}  // namespace

std::uint64_t max_edit_entries(std::uint64_t samples) {
    return std::max<std::uint64_t>(16, 2 * samples);
}

bool mp4_header_acceptable(const ReadAt& read_at, std::uint64_t file_size, std::vector<std::uint64_t>* tracks) {
    return HeaderScan(read_at, file_size, tracks).run();
}

}  // namespace mfx
