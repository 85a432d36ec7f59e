// `mux` keeps how the picture is to be shown: the track's rotation, the colour
// description, the pixel aspect ratio and the language. Each source is made by ffmpeg
// (and patched box by box where ffmpeg cannot say it); after the run ffprobe and
// MediaInfo, two readers with parsers of their own, must see in the new file what
// they see in the source, and the video samples must be the source's, byte for byte.
#include <gtest/gtest.h>

#include "support/ffmpeg_tools.h"
#include "support/files.h"
#include "support/host.h"
#include "support/media_info.h"
#include "support/mp4_boxes.h"
#include "support/shared_clips.h"
#include "support/wav.h"

namespace {

// 0.6 s of 160 x 120 H.264 at 25/1.
const std::string picture = "-f lavfi -i testsrc2=size=160x120:rate=25:duration=0.6 -c:v libx264 -preset veryfast ";
const std::string bt709 = "-colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv";
const std::string bt601 = "-colorspace smpte170m -color_primaries smpte170m -color_trc smpte170m -color_range tv";
// BT.601 of 625 lines: BT.470 B/G primaries and matrix, BT.601's transfer.
const std::string bt601_625 = "-colorspace bt470bg -color_primaries bt470bg -color_trc smpte170m -color_range tv";

struct DisplayCase {
    const char* name;
    std::string encode = "";    // ffmpeg's options for the source beside the picture
    int rotation = 0;           // clockwise degrees put into the track header
    std::string drop_box = "";  // a box of the source's index made `free`
    std::uint32_t pasp_h = 0;   // the source's `pasp` rewritten to this ratio (0: as ffmpeg wrote it)
    std::uint32_t pasp_v = 0;
    std::string language = "";  // the video track's ("" for none, which MP4 writes as "und")
    bool expect_colr = true;    // whether the new file has a `colr` box
    // The source's `colr` values (primaries, transfer, matrix: 16 bits each; the range
    // flag's byte) replaced by these, so that the box and the stream's VUI disagree.
    std::string colr = "";
};

const DisplayCase cases[] = {
    {.name = "rotated_90", .encode = bt709, .rotation = 90},
    {.name = "rotated_180", .encode = bt709, .rotation = 180},
    {.name = "rotated_270", .encode = bt709, .rotation = 270},
    {.name = "rotated_90_untagged", .rotation = 90, .expect_colr = false},
    {.name = "bt709", .encode = bt709},
    {.name = "bt709_full_range", .encode = "-colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range pc"},
    {.name = "bt601_525", .encode = bt601},
    {.name = "bt601_625", .encode = bt601_625},
    // No `colr`: the description is the stream's own (its VUI), and the new file's
    // `colr` says the same.
    {.name = "bt709_in_the_stream_only", .encode = bt709, .drop_box = "colr"},
    {.name = "bt601_in_the_stream_only", .encode = bt601, .drop_box = "colr"},
    // Only the primaries said (in the stream: ffmpeg writes no `colr` for it); the new
    // `colr` leaves the rest unspecified, as the stream does.
    {.name = "primaries_only", .encode = "-color_primaries bt709"},
    // Nothing said: no `colr` at all, rather than one of "unspecified" values.
    {.name = "untagged", .expect_colr = false},
    {.name = "pixel_aspect_4_3", .encode = "-vf setsar=4/3", .expect_colr = false},
    // The container's ratio differs from the stream's 1:1; both are kept.
    {.name = "pixel_aspect_4_3_in_the_container_only", .pasp_h = 4, .pasp_v = 3, .expect_colr = false},
    // The box and the stream disagree: the box is the container's word and wins, as
    // MediaInfo shows (the stream's word as the _Original values).
    {.name = "colr_bt601_over_a_bt709_stream", .encode = bt709, .colr = std::string("\0\6\0\6\0\6\0", 7)},
    {.name = "colr_full_range_over_a_limited_stream", .encode = bt709, .colr = std::string("\0\1\0\1\0\1\x80", 7)},
    {.name = "language_swe", .encode = bt709 + " -metadata:s:v:0 language=swe", .language = "swe"},
    {.name = "language_none", .encode = bt709},
};

void PrintTo(const DisplayCase& c, std::ostream* out) {
    *out << c.name;
}

// The source of a case, made once for the test program.
std::string make_source(const DisplayCase& c) {
    const std::string name = std::string("display_") + c.name + ".mp4";
    const bool patched = c.rotation != 0 || !c.drop_box.empty() || c.pasp_h != 0 || !c.colr.empty();
    if (!patched) return shared_clip(name, picture + c.encode);
    const std::string recipe = picture + c.encode + " | rotation " + std::to_string(c.rotation) + ", without " +
                               c.drop_box + ", pasp " + std::to_string(c.pasp_h) + ":" + std::to_string(c.pasp_v) +
                               ", colr " + c.colr;
    return shared_made(name, recipe, [&](const std::string& path) {
        if (!run_ffmpeg(picture + c.encode + " " + shell_quote(path))) return false;
        std::string bytes = read_file(path);
        if (c.rotation != 0) bytes = with_track_rotation(bytes, c.rotation);
        if (!bytes.empty() && !c.drop_box.empty()) bytes = without_index_box(bytes, c.drop_box);
        if (!bytes.empty() && c.pasp_h != 0) bytes = with_pixel_aspect_box(bytes, c.pasp_h, c.pasp_v);
        if (!bytes.empty() && !c.colr.empty()) {
            const std::size_t at = bytes.find("colrnclx");
            if (at == std::string::npos) return false;
            bytes.replace(at + 8, c.colr.size(), c.colr);
        }
        return !bytes.empty() && write_file(path, bytes);
    });
}

std::string one_second_wav() {
    return shared_wav("display_tone.wav", 48000, 2, 48000,
                      [](std::int64_t f, int) { return static_cast<std::int16_t>(((f * 7) % 2000) - 1000); });
}

// The values of the first `colr` box of type nclx: primaries, transfer, matrix and the
// range flag's byte; "" without one.
std::string colr_values(const std::string& path) {
    const std::string bytes = read_file(path);
    const std::size_t at = bytes.find("colrnclx");
    return at == std::string::npos ? std::string() : bytes.substr(at + 8, 7);
}

// What ffprobe says of how the first video stream is to be shown.
std::map<std::string, std::string> ffprobe_display(const std::string& path) {
    return ffprobe_fields(path,
                          "-select_streams v:0 -show_entries stream=color_range,color_space,color_transfer,"
                          "color_primaries,sample_aspect_ratio,display_aspect_ratio:stream_side_data=rotation:"
                          "stream_tags=language");
}

// What MediaInfo says of it: each value, and where a container value and a stream
// value disagree, the other one (the _Original fields).
const std::vector<std::string> media_info_display_fields = {
    "Rotation",
    "colour_description_present",
    "colour_primaries",
    "colour_primaries_Original",
    "transfer_characteristics",
    "transfer_characteristics_Original",
    "matrix_coefficients",
    "matrix_coefficients_Original",
    "colour_range",
    "colour_range_Original",
    "PixelAspectRatio",
    "PixelAspectRatio_Original",
    "DisplayAspectRatio",
    "Language",
};

// Packets of the first video stream in decode order, with the MD5 of each packet's
// bytes: the samples and their times and flags.
std::vector<std::string> video_samples(const std::string& path) {
    std::vector<std::string> samples;
    for (const std::vector<std::string>& packet :
         ffprobe_rows(path, "-select_streams v:0 -show_entries packet=pts_time,dts_time,duration_time,size,flags")) {
        std::string row;
        for (const std::string& cell : packet) row += cell + ",";
        samples.push_back(row);
    }
    std::string hashes;
    EXPECT_TRUE(run_ffmpeg("-i " + shell_quote(path) + " -map 0:v:0 -c copy -f framemd5 -", &hashes));
    for (const std::string& line : lines_of(hashes))
        if (line[0] != '#') samples.push_back(line.substr(line.rfind(',') + 1));
    return samples;
}

class MuxDisplay : public ::testing::TestWithParam<DisplayCase> {
protected:
    TempDir dir_;
};

TEST_P(MuxDisplay, NewFileShowsThePictureAsTheSourceDoes) {
    const DisplayCase& c = GetParam();
    const std::string source = make_source(c);
    ASSERT_FALSE(source.empty());
    const std::string out = dir_.file("out.mp4");
    HostRun run = run_program({"mux", "--video", source, "--audio", one_second_wav(), "--out", out});
    expect_one_quiet_line(run);
    ASSERT_EQ(run.exit_code, 0) << run.out;

    EXPECT_EQ(ffprobe_display(out), ffprobe_display(source));
    const auto source_info = media_info(source, "Video", media_info_display_fields);
    ASSERT_FALSE(source_info.empty());
    EXPECT_EQ(media_info(out, "Video", media_info_display_fields), source_info);
    EXPECT_EQ(box_in_index(read_file(out), "colr") != std::string::npos, c.expect_colr);
    if (!colr_values(source).empty()) {
        EXPECT_EQ(colr_values(out), colr_values(source));
    }
    if (!c.colr.empty()) {
        EXPECT_EQ(colr_values(source), c.colr);
    }
    EXPECT_EQ(video_samples(out), video_samples(source));

    // The case says what the source holds, so that a source ffmpeg made otherwise
    // cannot pass for one.
    const auto shown = ffprobe_display(source);
    if (c.rotation != 0) {
        EXPECT_EQ(source_info.at("Rotation"), std::to_string(c.rotation) + ".000");
    } else {
        EXPECT_EQ(shown.count("rotation"), 0u);
    }
    if (c.pasp_h != 0 || c.encode.find("setsar") != std::string::npos) {
        EXPECT_EQ(shown.at("sample_aspect_ratio"), "4:3");
    }
    EXPECT_EQ(shown.at("TAG:language"), c.language.empty() ? "und" : c.language);

    // The new AAC track speaks the video's language, "und" where it has none.
    EXPECT_EQ(ffprobe_value(out, "-select_streams a:0 -show_entries stream_tags=language"),
              c.language.empty() ? "und" : c.language);
    EXPECT_EQ(media_info(out, "Audio", {"Language"}), media_info(source, "Video", {"Language"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, MuxDisplay, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<DisplayCase>& info) { return info.param.name; });

// encode describes its picture once and the same way in the container and the
// stream: BT.709 in limited range, square pixels, no rotation, no language.
TEST(EncodeDisplay, ContainerAndStreamAgreeOnBt709) {
    TempDir dir;
    const std::string out = dir.file("encoded.mp4");
    HostOptions options;
    options.input = std::string(64 * 48 * 4 * 3, '\x40');
    HostRun run = run_program({"encode", "--out", out, "--width", "64", "--height", "48", "--frames", "3"}, options);
    expect_one_quiet_line(run);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    const auto info = media_info(out, "Video", media_info_display_fields);
    ASSERT_FALSE(info.empty());
    const std::map<std::string, std::string> expected = {
        {"Rotation", "0.000"},
        {"colour_description_present", "Yes"},
        {"colour_primaries", "BT.709"},
        {"colour_primaries_Original", ""},
        {"transfer_characteristics", "BT.709"},
        {"transfer_characteristics_Original", ""},
        {"matrix_coefficients", "BT.709"},
        {"matrix_coefficients_Original", ""},
        {"colour_range", "Limited"},
        {"colour_range_Original", ""},
        {"PixelAspectRatio", "1.000"},
        {"PixelAspectRatio_Original", ""},
        {"DisplayAspectRatio", "1.333"},
        {"Language", ""},
    };
    EXPECT_EQ(info, expected);
    EXPECT_EQ(media_info(out, "Video", {"colour_primaries_Source"}),
              (std::map<std::string, std::string>{{"colour_primaries_Source", "Container / Stream"}}));
}

}  // namespace
