// Where a Matroska file's media end, on files built element by element: only padding
// after the last element that carries media is cut, and anything the walk cannot
// account for leaves the file whole.
#include <gtest/gtest.h>

#include "platform/ffmpeg/reader/matroska_extent.h"
#include "support/bytes_reader.h"

namespace {

// An element with an 8-byte size (`unknown`: the all-ones size).
std::string element(const std::string& id, const std::string& body, bool unknown = false) {
    std::string out = id;
    // A first size byte of 0x01 says the size field is eight bytes long, leaving the seven that
    // follow, high byte first, for the value: a 40-byte body gives 01 00 00 00 00 00 00 28.
    out.push_back(0x01);
    for (int shift = 48; shift >= 0; shift -= 8)
        out.push_back(unknown ? '\xFF' : static_cast<char>((body.size() >> shift) & 0xFF));
    return out + body;
}

// A header only, declaring `size` bytes that the file does not hold.
std::string declaring(const std::string& id, std::uint64_t size) {
    std::string out = id;
    out.push_back(0x01);
    for (int shift = 48; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
    return out;
}

const std::string ebml = element("\x1A\x45\xDF\xA3", element("\x42\x82", "matroska"));
const std::string info = element("\x15\x49\xA9\x66", element("\x2A\xD7\xB1", "\x0F\x42\x40"));
const std::string cluster = element("\x1F\x43\xB6\x75", element("\xE7", "\x01") + element("\xA3", "block"));
const std::string padding = element("\xEC", std::string(40, '\0'));
// The cluster's ID and size are well formed, but forty zeros hold no child element, so only a look
// inside tells it from a cluster with media.
const std::string garbage_cluster = element("\x1F\x43\xB6\x75", std::string(40, '\0'));

// The unknown size leaves the segment open-ended, so whatever a case appends to the returned
// string still lies inside it, with no size to patch.
std::string segment(const std::string& body) {
    return ebml + element("\x18\x53\x80\x67", body, true);
}

std::uint64_t media_end(const std::string& file) {
    return mfx::matroska_media_end(reader_of(file), file.size());
}

TEST(MatroskaMediaEnd, OnlyTrailingPaddingIsCut) {
    const std::string media = segment(info + cluster);
    struct Case {
        const char* name;
        std::string file;
        std::uint64_t expected;
    };
    // `media` is 104 bytes: 30 of EBML header, 12 of segment ID and size, 26 of info and 36 of
    // cluster. With the 49-byte void appended the file has 153 and 104 is expected; with 40 zeros
    // and a second cluster appended all 180 stay, because media follows the gap.
    const Case cases[] = {
        {"no_padding", media, media.size()},
        {"void_after_the_clusters", media + padding, media.size()},
        {"void_declaring_more_than_the_file", media + declaring("\xEC", 20ull << 30), media.size()},
        {"cluster_of_nothing", media + garbage_cluster, media.size()},
        {"a_stray_last_byte", media + padding + "\x01", media.size()},
        {"void_between_clusters", segment(info + cluster + padding + cluster),
         segment(info + cluster + padding + cluster).size()},
        {"garbage_between_clusters", segment(info + cluster) + std::string(40, '\0') + cluster,
         segment(info + cluster).size() + 40 + cluster.size()},
        {"cluster_of_unknown_size", segment(info + element("\x1F\x43\xB6\x75", "", true)) + padding,
         segment(info + element("\x1F\x43\xB6\x75", "", true)).size() + padding.size()},
        {"not_matroska", std::string(64, 'x'), 64},
    };
    for (const Case& c : cases) EXPECT_EQ(media_end(c.file), c.expected) << c.name;
}

}  // namespace
