// The MP4 header check on files built box by box: edit lists against the samples of
// their own track, wherever the demuxer would find them, and a look that never reads
// the media data.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/ffmpeg/reader/source_reader.h"
#include "support/bytes_reader.h"
#include "support/mp4_boxes.h"

namespace {

const std::string ftyp = box("ftyp", "isom" + be32(0x200) + "isomiso2avc1mp41");

// A track with the given boxes in its sample table.
std::string trak_with(const std::string& edit_list, const std::string& sample_table) {
    std::string header = full_box("tkhd", 0, std::string(80, '\0'));
    std::string edts = edit_list.empty() ? "" : box("edts", edit_list);
    return box("trak", header + edts + box("mdia", box("minf", box("stbl", sample_table))));
}

std::string trak(std::uint32_t edits, std::uint32_t samples) {
    return trak_with(one_tick_edit_list(edits), sample_sizes(samples));
}

std::string movie(const std::string& traks) {
    return ftyp + box("moov", full_box("mvhd", 0, std::string(96, '\0')) + traks) + box("mdat", std::string(64, 'x'));
}

// A sample description whose one entry carries `extension` among its extension boxes.
std::string sample_description_with(const std::string& extension) {
    return full_box("stsd", 0, be32(1) + box("avc1", std::string(78, '\0') + extension));
}

// A 16-bit compact sample size box of `samples` sizes.
std::string compact_sample_sizes(std::uint32_t samples) {
    return full_box("stz2", 0, std::string(3, '\0') + std::string(1, 16) + be32(samples) + std::string(2 * samples, 1));
}

struct HeaderCase {
    const char* name;
    std::function<std::string()> file;
    bool acceptable;
};

void PrintTo(const HeaderCase& c, std::ostream* out) {
    *out << c.name;
}

const std::vector<HeaderCase>& header_cases() {
    static const std::vector<HeaderCase> cases = {
        {"one_edit", [] { return movie(trak(1, 10)); }, true},
        {"no_edit_list", [] { return movie(trak_with("", sample_sizes(10))); }, true},
        {"edits_up_to_twice_the_samples", [] { return movie(trak(20, 10)); }, true},
        {"one_edit_more_than_twice_the_samples", [] { return movie(trak(21, 10)); }, false},
        {"sixteen_edits_whatever_the_samples", [] { return movie(trak(16, 1)); }, true},
        {"seventeen_edits_of_one_sample", [] { return movie(trak(17, 1)); }, false},
        {"edits_without_a_sample_table", [] { return movie(trak_with(one_tick_edit_list(17), "")); }, false},
        // 20,000 one-tick entries over 75 frames: minutes of decoding nothing.
        {"twenty_thousand_edits_of_75_frames", [] { return movie(trak(20000, 75) + trak(1, 141)); }, false},
        // Samples of another track do not pay for this track's edits.
        {"each_track_on_its_own", [] { return movie(trak(21, 10) + trak(1, 1000)); }, false},
        {"second_track_too", [] { return movie(trak(1, 1000) + trak(21, 10)); }, false},
        // The demuxer reads an edit list among a sample entry's extension boxes too.
        {"edit_list_in_a_sample_description",
         [] { return movie(trak_with("", sample_sizes(10) + sample_description_with(one_tick_edit_list(100)))); },
         false},
        // ...and one at the top level, for the track read last.
        {"edit_list_after_the_movie", [] { return movie(trak(1, 10)) + one_tick_edit_list(100); }, false},
        // The count comes from the box's size when the two disagree.
        {"count_field_smaller_than_the_box",
         [] {
             std::string elst = one_tick_edit_list(100);
             elst.replace(12, 4, be32(1));
             return movie(trak_with(elst, sample_sizes(10)));
         },
         false},
        // A size past the parent's end runs to that end, as the demuxer reads it.
        {"edit_list_size_past_its_parent",
         [] {
             std::string elst = one_tick_edit_list(100);
             elst.replace(0, 4, be32(0xFFFFFFF0u));
             return ftyp + box("mdat", "x") + box("moov", trak(1, 10) + elst);
         },
         false},
        {"version_1_entries_are_20_bytes",
         [] {
             std::string body = be32(20);
             for (int i = 0; i < 20; ++i) body += be64(1) + be64(i) + be32(0x00010000);
             return movie(trak_with(full_box("elst", 1, body), sample_sizes(10)));
         },
         true},
        // A sample count the rest of the file cannot hold counts what it can.
        {"sample_count_beyond_the_file",
         [] {
             return ftyp + box("mdat", "x") +
                    box("moov", trak_with(one_tick_edit_list(100), full_box("stsz", 0, be32(0) + be32(1000000))));
         },
         false},
        {"fixed_sample_size_counts_what_fits_in_the_file",
         [] { return movie(trak_with(one_tick_edit_list(100), full_box("stsz", 0, be32(100000) + be32(1000000)))); },
         false},
        {"fixed_one_byte_samples",
         [] { return movie(trak_with(one_tick_edit_list(100), full_box("stsz", 0, be32(1) + be32(1000)))); }, true},
        {"compact_sample_sizes", [] { return movie(trak_with(one_tick_edit_list(20), compact_sample_sizes(10))); },
         true},
        {"compact_sample_sizes_one_edit_more",
         [] { return movie(trak_with(one_tick_edit_list(21), compact_sample_sizes(10))); }, false},
        {"large_size_boxes",
         [] {
             std::string body = trak(21, 10);
             return ftyp + be32(1) + "mdat" + be64(16 + 8) + "12345678" + be32(1) + "moov" + be64(16 + body.size()) +
                    body;
         },
         false},
        // What the media data holds is never parsed as boxes.
        {"edit_list_bytes_inside_the_media_data",
         [] { return ftyp + box("mdat", trak(5000, 1)) + box("moov", trak(1, 10)); }, true},
        // A compressed movie header inflates to a size the file does not bound.
        {"compressed_movie_header", [] { return ftyp + box("moov", box("cmov", std::string(32, '\0'))); }, false},
        {"empty_file", [] { return std::string(); }, true},
        {"garbage", [] { return std::string(5000, '\xff'); }, true},
        // A file cut short still counts the entries it holds.
        {"cut_inside_the_edit_list", [] { return movie(trak(100, 10)).substr(0, 600); }, false},
        {"top_level_size_below_a_header", [] { return ftyp + be32(3) + "moov" + trak(100, 10); }, true},
    };
    return cases;
}

class Mp4HeaderCheck : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(Mp4HeaderCheck, AcceptsOnlyEditListsTheSamplesPayFor) {
    const std::string bytes = GetParam().file();
    EXPECT_EQ(mfx::mp4_header_acceptable(reader_of(bytes), bytes.size()), GetParam().acceptable);
}

INSTANTIATE_TEST_SUITE_P(Table, Mp4HeaderCheck, ::testing::ValuesIn(header_cases()),
                         [](const ::testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

TEST(Mp4HeaderCheck, TheBoundIsSixteenOrTwiceTheSamples) {
    EXPECT_EQ(mfx::max_edit_entries(0), 16u);
    EXPECT_EQ(mfx::max_edit_entries(8), 16u);
    EXPECT_EQ(mfx::max_edit_entries(9), 18u);
    EXPECT_EQ(mfx::max_edit_entries(75), 150u);
}

TEST(Mp4HeaderCheck, ReadsEveryHeaderByteOnceAndNoMediaData) {
    // Header boxes larger than one read block, media data of a megabyte between them.
    const std::string media = box("mdat", std::string(1 << 20, '\0'));
    const std::string bytes = ftyp + media + box("moov", trak(1, 40000) + trak(1, 40000)) + box("free", "");
    const std::size_t media_at = ftyp.size(), media_end = ftyp.size() + media.size();
    std::uint64_t read = 0;
    bool read_media = false;
    mfx::ReadAt counting = [&](std::uint64_t offset, std::uint8_t* out, std::size_t size) {
        std::size_t got = reader_of(bytes)(offset, out, size);
        read += got;
        if (offset + got > media_at + 16 && offset < media_end) read_media = true;
        return got;
    };
    EXPECT_TRUE(mfx::mp4_header_acceptable(counting, bytes.size()));
    EXPECT_FALSE(read_media);
    const std::uint64_t header_bytes = bytes.size() - media.size();
    EXPECT_GE(read, header_bytes);
    EXPECT_LT(read, header_bytes + 1024);  // each block's few bytes of overlap, and each top-level header
}

}  // namespace
