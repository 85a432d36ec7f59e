// `probe` as a host sees it, checked against ffprobe and ffmpeg: stream figures, frame
// counts and times, luma lists, failures, and files that try to make the program open
// something else. Onsets on lossless input are in probe_onsets_contract_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>

#include "support/document.h"
#include "support/ffmpeg_tools.h"
#include "support/files.h"
#include "support/host.h"
#include "support/schema.h"
#include "support/shared_clips.h"
#include "support/wav.h"

namespace {

// Keeps only the lines that are a number from end to end. A line such as "N/A" is dropped, not
// read as 0, so the result can be shorter than the input, and callers check for emptiness or
// compare sizes before they rely on it.
std::vector<double> numbers(const std::vector<std::string>& lines) {
    std::vector<double> values;
    for (const std::string& line : lines) {
        char* end = nullptr;
        double value = std::strtod(line.c_str(), &end);
        // Both tests are needed: on an empty line strtod leaves `end` at the start, where the
        // terminator also stands, so the second test alone would let it in as 0.
        if (end != line.c_str() && *end == '\0') values.push_back(value);
    }
    return values;
}

// Unlike numbers(), this takes any text: one without a leading number gives 0, and whatever
// follows the number is ignored.
double as_double(const std::string& text) {
    return std::strtod(text.c_str(), nullptr);
}

// A picture whose luma changes from frame to frame, so that each entry of a luma
// list is its own figure.
const std::string moving_pattern =
    "color=c=black:size=160x120:rate=30000/1001,format=yuv420p,"
    "geq=lum='mod(X*3+Y*5+N*11\\,256)':cb=128:cr=128";

// One row drives a whole comparison: the two codec names choose, stream by stream, between the
// detailed checks and the check for an empty object.
struct MediaCase {
    std::string name;  // file name, which also names the case
    // Arguments only, without the program's name or an output path; media_file() hands them to
    // shared_clip together with the name.
    std::string ffmpeg;
    std::string video_codec;  // what the document must name; empty: no video stream
    // Follows the same convention as video_codec. In both fields "other" is the expected name for
    // a codec the document does not tell apart, as in the MPEG-4 and FLAC row.
    std::string audio_codec;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MediaCase. Failure messages then show the file name.
void PrintTo(const MediaCase& c, std::ostream* out) {
    *out << c.name;
}

const std::vector<MediaCase>& media_cases() {
    // Built on the first call and constant from then on, so the references that media_case() hands
    // out stay valid until the program ends.
    static const std::vector<MediaCase> cases = {
        {"h264_aac44_mono.mp4",
         "-f lavfi -i \"" + moving_pattern +
             "\" -f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 -c:v libx264 -bf 0 -c:a aac -ac 1",
         "h264", "aac"},
        {"h264_bframes_aac48_stereo.mp4",
         "-f lavfi -i \"" + moving_pattern +
             "\" -f lavfi -i sine=frequency=300:sample_rate=48000 -t 2 -c:v libx264 -bf 3 -c:a aac -ac 2",
         "h264", "aac"},
        {"audio_only.mp3", "-f lavfi -i sine=frequency=500:sample_rate=44100 -t 1.5 -af volume=3 -ac 2 -c:a libmp3lame",
         "", "mp3"},
        {"audio_only.m4a", "-f lavfi -i sine=frequency=700:sample_rate=48000 -t 1.2 -ac 1 -c:a aac", "", "aac"},
        {"video_only.mp4", "-f lavfi -i \"" + moving_pattern + "\" -t 1 -c:v libx264", "h264", ""},
        {"mpeg4_odd_size.mkv",
         "-f lavfi -i \"color=c=black:size=161x121:rate=25,format=yuv420p,geq=lum='mod(X*7+Y+N*13\\,256)':cb=128:"
         "cr=128\" -f lavfi -i sine=sample_rate=22050 -t 1 -c:v mpeg4 -c:a flac",
         "other", "other"},
        {"h264_aac.ts",
         "-f lavfi -i \"" + moving_pattern +
             "\" -f lavfi -i sine=frequency=440:sample_rate=48000 -t 1.5 -c:v libx264 -c:a aac -ac 2",
         "h264", "aac"},
        {"hevc_aac.mp4",
         "-f lavfi -i \"" + moving_pattern +
             "\" -f lavfi -i sine=sample_rate=48000 -t 1 -c:v libx265 -x265-params log-level=none -tag:v hvc1 "
             "-c:a aac",
         "hevc", "aac"},
        {"pcm_stereo.wav", "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -ac 2 -c:a pcm_s16le", "", "pcm"},
    };
    return cases;
}

// The media are made once for the whole program.
std::string media_file(const MediaCase& c) {
    // An empty result means that the clip could not be made; the tests assert on that before they
    // use the path.
    return shared_clip(c.name, c.ffmpeg);
}

// Looks a row up by its exact file name. Tests further down refer to rows by these names, so
// renaming a row means changing them as well.
const MediaCase& media_case(const std::string& name) {
    for (const MediaCase& c : media_cases())
        if (c.name == name) return c;
    // There is no row to return a reference to, so an unknown name ends the whole test program
    // instead of failing one test.
    std::abort();
}

class ProbeAgainstFfprobe : public ::testing::TestWithParam<MediaCase> {};

// Figures that both programs print alike are compared as text, while times and lengths are
// compared as numbers with a small tolerance.
TEST_P(ProbeAgainstFfprobe, ReportsWhatFfprobeReports) {
    const MediaCase& c = GetParam();
    // media_file() returns by value; binding the result to a const reference keeps that string
    // alive until the end of the test.
    const std::string& path = media_file(c);
    ASSERT_FALSE(path.empty()) << "ffmpeg could not make " << c.name;
    HostRun run = run_program({"probe", path});
    expect_one_quiet_line(run);
    // Stops here on a failure, since an error line has none of the members compared below.
    ASSERT_EQ(run.exit_code, 0) << run.out;
    const std::string& doc = run.out;

    EXPECT_EQ(json_member(doc, "", "duration"), ffprobe_value(path, "-show_entries format=duration"));

    if (c.video_codec.empty()) {
        EXPECT_EQ(json_member(doc, "", "video"), "{}");
    } else {
        EXPECT_EQ(json_member(doc, "video", "codec"), c.video_codec);
        EXPECT_EQ(json_member(doc, "video", "width"),
                  ffprobe_value(path, "-select_streams v:0 -show_entries stream=width"));
        EXPECT_EQ(json_member(doc, "video", "height"),
                  ffprobe_value(path, "-select_streams v:0 -show_entries stream=height"));
        std::string rate = ffprobe_value(path, "-select_streams v:0 -show_entries stream=avg_frame_rate");
        // ffprobe writes 0/0 when it has no average rate; the expected value is then the stream's
        // r_frame_rate.
        if (rate == "0/0") rate = ffprobe_value(path, "-select_streams v:0 -show_entries stream=r_frame_rate");
        // The rate is compared as a fraction in text form, so an equal value written with other
        // terms would not pass.
        EXPECT_EQ(json_member(doc, "video", "fps"), rate);
        // With -count_frames ffprobe decodes the stream and counts what comes out, so the expected
        // number does not rest on a count stored in the container.
        EXPECT_EQ(json_member(doc, "video", "frames"),
                  ffprobe_value(path, "-select_streams v:0 -count_frames -show_entries stream=nb_read_frames"));
        std::vector<double> times =
            numbers(ffprobe_values(path, "-select_streams v:0 -show_entries frame=best_effort_timestamp_time"));
        ASSERT_FALSE(times.empty());
        // ffprobe prints six decimals, so the tolerance forgives a difference of one in the last
        // digit but not of two: 1.001000 matches 1.001001 and not 1.001002.
        EXPECT_NEAR(as_double(json_member(doc, "video", "first_time")), times.front(), 1.5e-6);
        EXPECT_NEAR(as_double(json_member(doc, "video", "last_time")), times.back(), 1.5e-6);
    }

    if (c.audio_codec.empty()) {
        EXPECT_EQ(json_member(doc, "", "audio"), "{}");
    } else {
        EXPECT_EQ(json_member(doc, "audio", "codec"), c.audio_codec);
        std::string rate = ffprobe_value(path, "-select_streams a:0 -show_entries stream=sample_rate");
        EXPECT_EQ(json_member(doc, "audio", "sample_rate"), rate);
        EXPECT_EQ(json_member(doc, "audio", "channels"),
                  ffprobe_value(path, "-select_streams a:0 -show_entries stream=channels"));
        // nb_samples counts samples per channel, so the sum over the frames divided by the rate
        // gives seconds whatever the channel count. For example, 47 frames of 1024 samples are
        // 48128 samples, which at 48000 Hz make 1.002667 seconds.
        double decoded = 0;
        for (double n : numbers(ffprobe_values(path, "-select_streams a:0 -show_entries frame=nb_samples")))
            decoded += n;
        EXPECT_NEAR(as_double(json_member(doc, "audio", "decoded_seconds")), decoded / as_double(rate), 1.5e-6);
        std::vector<double> times =
            numbers(ffprobe_values(path, "-select_streams a:0 -show_entries frame=best_effort_timestamp_time"));
        ASSERT_FALSE(times.empty());
        EXPECT_NEAR(as_double(json_member(doc, "audio", "first_time")), times.front(), 1.5e-6);
    }
    // Without the two flags the document has exactly its five members.
    EXPECT_EQ(json_member(doc, "", "luma"), "");
    // json_member gives an empty string for a member that is absent, which differs from the "[]"
    // of a list that is present but empty.
    EXPECT_EQ(json_member(doc, "", "audio_onsets"), "");
}

INSTANTIATE_TEST_SUITE_P(Media, ProbeAgainstFfprobe, ::testing::ValuesIn(media_cases()),
                         [](const ::testing::TestParamInfo<MediaCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // "audio_only.mp3" becomes "audio_only_mp3". Names must still differ
                             // after this replacement. The cast matters because std::isalnum is
                             // undefined for negative values.
                             std::string name;
                             for (char ch : info.param.name)
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// Each entry against the frame as ffmpeg decodes it: the mean of the Y samples at
// even rows and columns, and the frame's time.
class LumaAgainstFfmpeg : public ::testing::TestWithParam<std::string> {};

// Builds the complete expected list as text and compares it in one go, so separators, rounding,
// order and number of entries all have to agree.
TEST_P(LumaAgainstFfmpeg, EveryEntryIsTheGridMeanOfTheDecodedFrame) {
    const std::string& path = media_file(media_case(GetParam()));
    ASSERT_FALSE(path.empty());
    // If ffprobe gives no number, atoi yields 0; the check on frame_bytes then stops the test
    // before anything is divided by it.
    int width = std::atoi(ffprobe_value(path, "-select_streams v:0 -show_entries stream=width").c_str());
    int height = std::atoi(ffprobe_value(path, "-select_streams v:0 -show_entries stream=height").c_str());
    TempDir scratch;
    std::string raw = scratch.file("frames.gray");
    // NV12 as ffmpeg makes it from the decoded picture: the Y plane untouched.
    ASSERT_TRUE(run_ffmpeg("-i " + shell_quote(path) + " -map 0:v:0 -vsync passthrough -f rawvideo -pix_fmt nv12 " +
                           shell_quote(raw)));
    std::string frames = read_file(raw);
    // Chroma planes round up for odd sizes. At 161x121 the Y plane has 19481 bytes and the chroma
    // 2 * 81 * 61 = 9882, together 29363. Rounding down would shift each frame after the first.
    std::size_t frame_bytes =
        static_cast<std::size_t>(width) * height + 2 * static_cast<std::size_t>((width + 1) / 2) * ((height + 1) / 2);
    ASSERT_GT(frame_bytes, 0u);
    ASSERT_EQ(frames.size() % frame_bytes, 0u);
    std::vector<double> times =
        numbers(ffprobe_values(path, "-select_streams v:0 -show_entries frame=best_effort_timestamp_time"));
    // Frame f is paired with time f by position alone, so the counts must agree. Passthrough above
    // keeps ffmpeg from repeating or dropping pictures to even out the rate.
    ASSERT_EQ(times.size(), frames.size() / frame_bytes);

    std::string expected = "[";
    for (std::size_t f = 0; f < times.size(); ++f) {
        // Read as unsigned bytes, because plain char may be signed and luma above 127 would then
        // count as negative.
        const unsigned char* frame = reinterpret_cast<const unsigned char*>(frames.data()) + f * frame_bytes;
        std::uint64_t sum = 0;
        for (int y = 0; y < height; y += 2)
            for (int x = 0; x < width; x += 2) sum += frame[static_cast<std::size_t>(y) * width + x];
        // The divisor is the number of even rows times even columns, rounded up as the loops visit
        // them: 80 * 60 = 4800 for 160x120 and 81 * 61 = 4941 for 161x121. The cast keeps the
        // division from being done in integers.
        double mean = static_cast<double>(sum) / (((width + 1) / 2) * ((height + 1) / 2));
        if (f) expected += ", ";
        expected += '[';
        // Times have four decimals and means one, so the second frame of a 25 fps clip starts with
        // "[0.0400, ".
        expected += format_double("%.4f", times[f]) + ", " + format_double("%.1f", mean) + "]";
    }
    expected += "]";

    HostRun run = run_program({"probe", path, "--luma"});
    expect_one_quiet_line(run);
    EXPECT_EQ(json_member(run.out, "", "luma"), expected);
    // The frame count must equal the number of luma entries.
    EXPECT_EQ(json_member(run.out, "video", "frames"), std::to_string(times.size()));
}

INSTANTIATE_TEST_SUITE_P(Media, LumaAgainstFfmpeg,
                         ::testing::Values("h264_bframes_aac48_stereo.mp4", "mpeg4_odd_size.mkv", "h264_aac.ts",
                                           "hevc_aac.mp4"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // The dots have to go here too: "h264_aac.ts" becomes "h264_aac_ts".
                             std::string name;
                             for (char ch : info.param) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// The flags are given in the reverse of the expected output order, with an unknown one between
// them that must neither fail the run nor hide the flag after it.
TEST(ProbeDocument, FlagsStandAnywhereAndLumaComesFirst) {
    const std::string& path = media_file(media_case("h264_aac44_mono.mp4"));
    ASSERT_FALSE(path.empty());
    HostRun run = run_program({"probe", path, "--audio-onsets", "--bogus", "--luma"});
    expect_one_quiet_line(run);
    // The search text includes the second bracket, so an empty luma list would not be found.
    std::size_t luma = run.out.find(", \"luma\": [[");
    std::size_t onsets = run.out.find(", \"audio_onsets\": [");
    ASSERT_NE(luma, std::string::npos) << run.out;
    ASSERT_NE(onsets, std::string::npos) << run.out;
    EXPECT_LT(luma, onsets);
    // The assertions above have shown that the output is long enough for this subtraction not to
    // wrap.
    EXPECT_EQ(run.out.substr(run.out.size() - 2), "}\n");

    // Flags are case-sensitive: this spelling is passed over like an unknown flag, and the member
    // stays absent.
    HostRun upper = run_program({"probe", path, "--LUMA"});
    expect_one_quiet_line(upper);
    EXPECT_EQ(json_member(upper.out, "", "luma"), "");
}

// A flag whose stream is missing still adds its member, as an empty list, so a host can tell
// "asked for, nothing there" from "not asked for".
TEST(ProbeDocument, MissingStreamsGiveEmptyObjectsAndLists) {
    const std::string& audio = media_file(media_case("audio_only.mp3"));
    const std::string& video = media_file(media_case("video_only.mp4"));
    ASSERT_FALSE(audio.empty());
    ASSERT_FALSE(video.empty());
    HostRun a = run_program({"probe", audio, "--luma", "--audio-onsets"});
    expect_one_quiet_line(a);
    EXPECT_EQ(json_member(a.out, "", "video"), "{}");
    EXPECT_EQ(json_member(a.out, "", "luma"), "[]");
    EXPECT_NE(json_member(a.out, "", "audio_onsets"), "[]");  // a sine tone starts loud
    HostRun v = run_program({"probe", video, "--luma", "--audio-onsets"});
    expect_one_quiet_line(v);
    EXPECT_EQ(json_member(v.out, "", "audio"), "{}");
    EXPECT_EQ(json_member(v.out, "", "audio_onsets"), "[]");
    EXPECT_EQ(json_member(v.out, "", "luma").substr(0, 2), "[[");
}

// The attached_pic disposition marks the PNG as a cover. It must not show up as video or produce a
// luma entry, and the audio is still described.
TEST(ProbeDocument, CoverArtIsNoVideoStream) {
    TempDir dir;
    std::string path = dir.file("cover.mp3");
    ASSERT_TRUE(
        run_ffmpeg("-f lavfi -i sine=sample_rate=44100 -f lavfi -i color=c=red:size=64x64 -frames:v 1 "
                   "-map 0:a -map 1:v -t 1 -c:a libmp3lame -c:v png -disposition:v attached_pic "
                   "-id3v2_version 3 " +
                   shell_quote(path)));
    HostRun run = run_program({"probe", path, "--luma"});
    expect_one_quiet_line(run);
    EXPECT_EQ(json_member(run.out, "", "video"), "{}");
    EXPECT_EQ(json_member(run.out, "", "luma"), "[]");
    EXPECT_EQ(json_member(run.out, "audio", "codec"), "mp3");
}

// ---- failures ----

void expect_failure(const HostRun& run, const std::string& prefix) {
    expect_one_quiet_line(run);
    EXPECT_EQ(run.exit_code, 1);
    // An output without an "error" member gives an empty string here, which fails the prefix
    // check.
    std::string error = json_member(run.out, "", "error");
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << run.out;
    // The message ends in the status as 0x and eight lower-case hexadecimal digits.
    ASSERT_EQ(error.size(), prefix.size() + 11) << run.out;
    // The size was asserted first because substr throws when it starts past the end. The 11
    // characters after the prefix are "0x", eight digits and the closing bracket, as in
    // "0x80070002)".
    EXPECT_EQ(error.substr(prefix.size(), 2), "0x");
    // The first character after "0x" that is not a lower-case hexadecimal digit has to be the
    // closing bracket, eight places on.
    EXPECT_EQ(error.find_first_not_of("0123456789abcdef", prefix.size() + 2), prefix.size() + 10) << run.out;
    EXPECT_EQ(error.back(), ')');
    // Rebuilding the line from the message alone shows that the output holds nothing besides the
    // error.
    EXPECT_EQ(run.out, failure_line(error));
}

// The open bracket belongs to the prefix: expect_failure() expects the status to begin right after
// it.
const std::string cannot_open = "Media Foundation cannot open the file (";

TEST(ProbeFailures, FilesThatAreNotMedia) {
    TempDir dir;
    write_file(dir.file("notes.mp4"), "these are notes, not a movie\n");
    write_file(dir.file("empty.mp4"), "");
    // The last entry is the directory itself, which exists but is no file.
    for (std::string path : {dir.file("missing.mp4"), dir.file("notes.mp4"), dir.file("empty.mp4"), dir.path()}) {
        SCOPED_TRACE(path);
        expect_failure(run_program({"probe", path}), cannot_open);
    }
    // Only the missing file has its exact status fixed; for the others the form of the message is
    // enough.
    EXPECT_EQ(run_program({"probe", dir.file("missing.mp4")}).out,
              failure_line("Media Foundation cannot open the file (0x80070002)"));
}

// The sample entry's format code replaced by one no decoder knows.
std::string with_unknown_codec(const std::string& bytes, const std::string& fourcc) {
    std::string patched = bytes;
    // Replaces every occurrence, wherever it stands. The code must have four characters, like its
    // replacement: the file then keeps its length, and the sizes and offsets stored in it still
    // hold.
    for (std::size_t at = patched.find(fourcc); at != std::string::npos; at = patched.find(fourcc, at + 4))
        patched.replace(at, 4, "zzzz");
    return patched;
}

TEST(ProbeFailures, StreamsWithoutADecoder) {
    const std::string& path = media_file(media_case("h264_aac44_mono.mp4"));
    ASSERT_FALSE(path.empty());
    TempDir dir;
    std::string bytes = read_file(path);
    write_file(dir.file("video.mp4"), with_unknown_codec(bytes, "avc1"));
    // Both the format code and the name of the box that carries the AAC configuration are
    // replaced, while the video stays as it was, so the error must come from the audio.
    write_file(dir.file("audio.mp4"), with_unknown_codec(with_unknown_codec(bytes, "mp4a"), "esds"));
    // Without either flag the passes still decode, so both fail.
    expect_failure(run_program({"probe", dir.file("video.mp4")}), "no H.264 decoder for this file (");
    expect_failure(run_program({"probe", dir.file("audio.mp4")}), "no AAC decoder for this file (");
}

TEST(ProbeFailures, DamagedFilesGiveOneLineAndNoCrash) {
    const std::string& path = media_file(media_case("h264_bframes_aac48_stereo.mp4"));
    ASSERT_FALSE(path.empty());
    std::string bytes = read_file(path);
    TempDir dir;
    // Cut short: fewer frames, still a document.
    write_file(dir.file("cut.mp4"), bytes.substr(0, bytes.size() * 2 / 3));
    // The exit code is left open here; what is checked is that the program still answers with one
    // line.
    HostRun cut = run_program({"probe", dir.file("cut.mp4"), "--luma", "--audio-onsets"});
    expect_one_quiet_line(cut);
    // Garbage across the middle of the coded data.
    std::string damaged = bytes;
    // Overwrites up to 2000 bytes from one third of the way in, and the second condition stops at
    // the end of a shorter file. The values depend only on the position, so each run damages the
    // same file in the same way.
    for (std::size_t i = damaged.size() / 3; i < damaged.size() / 3 + 2000 && i < damaged.size(); ++i)
        damaged[i] = static_cast<char>(i * 37);
    write_file(dir.file("damaged.mp4"), damaged);
    HostRun garbage = run_program({"probe", dir.file("damaged.mp4"), "--luma"});
    expect_one_quiet_line(garbage);
    // Either outcome is accepted, but a failure has to say at which frame decoding stopped.
    if (garbage.exit_code != 0) {
        EXPECT_EQ(json_member(garbage.out, "", "error").rfind("decoding failed at frame ", 0), 0u);
    }
}

// ---- the path is a path ----

class HostileInputs : public ::testing::Test {
protected:
    // Puts a playable real.mp4 beside the test inputs. Following a reference to it would succeed,
    // so a failed probe shows that the reference was not followed. A fatal failure here keeps the
    // test body from running.
    void SetUp() override {
        const std::string& source = media_file(media_case("video_only.mp4"));
        ASSERT_FALSE(source.empty());
        write_file(dir.file("real.mp4"), read_file(source));
    }
    // Runs the program with the test directory as its working directory, so that relative names
    // could resolve to real.mp4. Because of exec the program replaces the shell, and the exit code
    // and output are its own.
    HostRun probe_in_dir(const std::string& relative_path) {
        HostRun run =
            run_command("/bin/sh", {"-c", "cd " + shell_quote(dir.path()) + " && exec " + shell_quote(program_path()) +
                                              " probe " + shell_quote(relative_path)});
        expect_conforming_line({"probe", relative_path}, run.out);
        return run;
    }
    // GoogleTest creates a new fixture object for each test, so no test sees files written by
    // another.
    TempDir dir;
};

TEST_F(HostileInputs, PlaylistsAndListsNamingARealFileAreRefused) {
    // Names the real file both relatively and by full path, so a refusal cannot be put down to a
    // reference that does not resolve.
    const std::string hls =
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.0,\nreal.mp4\n"
        "#EXTINF:1.0,\n" +
        dir.file("real.mp4") + "\n#EXT-X-ENDLIST\n";
    const std::string concat = "ffconcat version 1.0\nfile 'real.mp4'\nfile '" + dir.file("real.mp4") + "'\n";
    // Each text is stored under its usual extension and again as .mp4, which covers recognition by
    // name as well as by content.
    for (auto [name, text] : {std::pair{"list.m3u8", hls}, std::pair{"list_m3u8.mp4", hls},
                              std::pair{"list.ffconcat", concat}, std::pair{"list_concat.mp4", concat}}) {
        SCOPED_TRACE(name);
        write_file(dir.file(name), text);
        expect_failure(run_program({"probe", dir.file(name)}), cannot_open);
        // Repeated from inside the directory, where the relative entries of the list would find
        // real.mp4.
        expect_failure(probe_in_dir(name), cannot_open);
    }
}

TEST_F(HostileInputs, ProtocolPrefixesAreFileNames) {
    // Read as protocols, these would lead to real.mp4, to standard input or to a network
    // connection. Read as file names, they match nothing in the directory and must fail like any
    // missing file.
    for (std::string path : {"concat:real.mp4|real.mp4", "subfile,,start,0,end,0,,:real.mp4", "pipe:0", "file:real.mp4",
                             "http://127.0.0.1:9/real.mp4"}) {
        SCOPED_TRACE(path);
        expect_failure(probe_in_dir(path), cannot_open);
    }
    HostOptions fed;
    // Supplies a valid movie on standard input, so "pipe:0" would succeed if it were taken to mean
    // that stream.
    fed.input = read_file(dir.file("real.mp4"));
    expect_failure(run_program({"probe", "pipe:0"}, fed), cannot_open);
    // A file that really has such a name is read like any other.
    write_file(dir.file("concat:a|b"), read_file(dir.file("real.mp4")));
    // The counterpart to the failures above: a colon or a bar in a name is no reason for refusal
    // when the file exists.
    write_file(dir.file("http:x.mp4"), read_file(dir.file("real.mp4")));
    for (std::string name : {"concat:a|b", "http:x.mp4"}) {
        SCOPED_TRACE(name);
        HostRun run = probe_in_dir(name);
        expect_one_quiet_line(run);
        EXPECT_EQ(run.exit_code, 0) << run.out;
        EXPECT_EQ(json_member(run.out, "video", "codec"), "h264");
    }
}

}  // namespace
