// `probe` as a host sees it on media where the decoded format is not the stored one:
// HE-AAC (described by its core stream, measured at its decoded rate), a picture size
// that changes mid-stream, decoders without NV12 output, PCM of every width, and a
// video track without samples. Checked against ffprobe and ffmpeg's own decoding.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/document.h"
#include "support/ffmpeg_tools.h"
#include "support/files.h"
#include "support/host.h"
#include "support/reader_fixtures.h"
#include "support/shared_clips.h"

namespace {

HostRun probe(const std::vector<std::string>& args) {
    HostRun run = run_program(args);
    EXPECT_TRUE(is_one_line(run.out)) << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_code, 0) << run.out;
    return run;
}

double number(const std::string& text) {
    return std::strtod(text.c_str(), nullptr);
}

// The grid mean of every picture of `path` as ffmpeg decodes it at `width` x `height`:
// the mean of the Y samples at even rows and columns.
std::vector<double> grid_means(const std::string& path, int width, int height) {
    TempDir scratch;
    std::string raw = scratch.file("frames.nv12");
    EXPECT_TRUE(run_ffmpeg("-i " + shell_quote(path) + " -map 0:v:0 -vsync passthrough -f rawvideo -pix_fmt nv12 " +
                           shell_quote(raw)));
    std::string frames = read_file(raw);
    std::size_t frame_bytes = static_cast<std::size_t>(width) * height * 3 / 2;
    std::vector<double> means;
    for (std::size_t at = 0; at + frame_bytes <= frames.size(); at += frame_bytes) {
        const auto* y = reinterpret_cast<const unsigned char*>(frames.data()) + at;
        std::uint64_t sum = 0;
        for (int row = 0; row < height; row += 2)
            for (int x = 0; x < width; x += 2) sum += y[static_cast<std::size_t>(row) * width + x];
        means.push_back(static_cast<double>(sum) / (((width + 1) / 2) * ((height + 1) / 2)));
    }
    return means;
}

std::string luma_list(const std::vector<std::string>& times, const std::vector<double>& means) {
    std::string list = "[";
    for (std::size_t i = 0; i < times.size() && i < means.size(); ++i) {
        if (i) list += ", ";
        list += '[';
        list += format_double("%.4f", number(times[i])) + ", " + format_double("%.1f", means[i]) + "]";
    }
    return list + "]";
}

// ---- HE-AAC ----

class ProbeHeAac : public ::testing::TestWithParam<bool> {};

TEST_P(ProbeHeAac, DescribesTheCoreAndMeasuresTheDecodedAudio) {
    const bool parametric_stereo = GetParam();
    std::string path = he_aac_clip(parametric_stereo);
    ASSERT_FALSE(path.empty());
    // FFmpeg decodes it at the doubled rate (in stereo for parametric stereo): the
    // fixture is what it claims to be.
    ASSERT_EQ(ffprobe_value(path, "-select_streams a:0 -show_entries stream=sample_rate"), "44100");
    ASSERT_EQ(ffprobe_value(path, "-select_streams a:0 -show_entries stream=channels"), "2");

    HostRun run = probe({"probe", path, "--audio-onsets"});
    // The description is the native type's, which Windows gives for the core stream.
    EXPECT_EQ(json_member(run.out, "audio", "sample_rate"), "22050");
    EXPECT_EQ(json_member(run.out, "audio", "channels"), parametric_stereo ? "1" : "2");
    double samples = 0;
    for (const std::string& n : ffprobe_values(path, "-select_streams a:0 -show_entries frame=nb_samples"))
        samples += number(n);
    EXPECT_NEAR(number(json_member(run.out, "audio", "decoded_seconds")), samples / 44100, 1.5e-6);

    // The onsets are those of the same audio decoded to a WAV by ffmpeg.
    TempDir dir;
    std::string wav = dir.file("decoded.wav");
    ASSERT_TRUE(run_ffmpeg("-i " + shell_quote(path) + " -c:a pcm_s16le " + shell_quote(wav)));
    HostRun reference = probe({"probe", wav, "--audio-onsets"});
    std::string onsets = json_member(run.out, "", "audio_onsets");
    EXPECT_NE(onsets, "[]");
    EXPECT_EQ(onsets, json_member(reference.out, "", "audio_onsets"));
}

INSTANTIATE_TEST_SUITE_P(Signalling, ProbeHeAac, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "v2_parametric_stereo" : "v1_sbr");
});

// ---- a size change mid-stream ----

TEST(ProbeSizeChange, LumaUsesEachPictureInItsOwnSize) {
    TwoPartClip clip = size_change_clip();
    ASSERT_FALSE(clip.whole.empty());
    std::vector<double> means = grid_means(clip.first, 96, 64);
    std::vector<double> second = grid_means(clip.second, 160, 120);
    ASSERT_EQ(means.size(), 10u);
    ASSERT_EQ(second.size(), 10u);
    means.insert(means.end(), second.begin(), second.end());
    std::vector<std::string> times =
        ffprobe_values(clip.whole, "-select_streams v:0 -show_entries frame=best_effort_timestamp_time");
    ASSERT_EQ(times.size(), 20u);

    HostRun run = probe({"probe", clip.whole, "--luma"});
    EXPECT_EQ(json_member(run.out, "", "luma"), luma_list(times, means));
    EXPECT_EQ(json_member(run.out, "video", "frames"), "20");
    // The description stays the stream's native one.
    EXPECT_EQ(json_member(run.out, "video", "width"), "96");
}

TEST(ProbeRateChange, DecodedSecondsCountEachPartAtItsOwnRate) {
    TwoPartClip clip = rate_change_clip();
    ASSERT_FALSE(clip.whole.empty());
    auto samples = [](const std::string& path) {
        double sum = 0;
        for (const std::string& n : ffprobe_values(path, "-select_streams a:0 -show_entries frame=nb_samples"))
            sum += number(n);
        return sum;
    };
    HostRun run = probe({"probe", clip.whole});
    EXPECT_NEAR(number(json_member(run.out, "audio", "decoded_seconds")),
                samples(clip.first) / 44100 + samples(clip.second) / 48000, 1.5e-6);
    EXPECT_EQ(json_member(run.out, "audio", "sample_rate"), "44100");
}

// ---- decoders without NV12 output ----

struct PictureCase {
    std::string name;
    std::string ffmpeg;
    bool compare_luma;  // the Y plane reaches NV12 unchanged, so ffmpeg's figures must match
};

void PrintTo(const PictureCase& c, std::ostream* out) {
    *out << c.name;
}

class ProbeAnyPicture : public ::testing::TestWithParam<PictureCase> {};

TEST_P(ProbeAnyPicture, EveryFrameIsDecodedToNv12) {
    const PictureCase& c = GetParam();
    std::string path = shared_clip(c.name, c.ffmpeg);
    ASSERT_FALSE(path.empty());
    HostRun run = probe({"probe", path, "--luma"});
    std::string frames = ffprobe_value(path, "-select_streams v:0 -count_frames -show_entries stream=nb_read_frames");
    EXPECT_EQ(json_member(run.out, "video", "frames"), frames);
    std::string luma = json_member(run.out, "", "luma");
    EXPECT_EQ(std::count(luma.begin(), luma.end(), '['), std::atoi(frames.c_str()) + 1) << luma;
    if (c.compare_luma) {
        std::vector<std::string> times =
            ffprobe_values(path, "-select_streams v:0 -show_entries frame=best_effort_timestamp_time");
        EXPECT_EQ(luma, luma_list(times, grid_means(path, 160, 120)));
    }
}

const std::string moving_160x120 =
    "-f lavfi -i \"color=c=black:size=160x120:rate=25:duration=0.6,format=yuv444p,"
    "geq=lum='mod(X*3+Y*5+N*11\\,256)':cb='mod(X\\,256)':cr=128\" ";

INSTANTIATE_TEST_SUITE_P(
    Decoders, ProbeAnyPicture,
    ::testing::Values(PictureCase{"h264_444.mp4", moving_160x120 + "-pix_fmt yuv444p -c:v libx264", true},
                      PictureCase{"h264_10bit.mp4", moving_160x120 + "-pix_fmt yuv420p10le -c:v libx264", false},
                      PictureCase{"mjpeg_422.avi", moving_160x120 + "-pix_fmt yuvj422p -c:v mjpeg", false}),
    [](const ::testing::TestParamInfo<PictureCase>& info) {
        std::string name = info.param.name;
        return name.substr(0, name.find('.'));
    });

// ---- PCM of every width ----

class ProbePcmWidths : public ::testing::TestWithParam<std::pair<int, bool>> {};

TEST_P(ProbePcmWidths, MeasuresTheSecondAndFindsBothBursts) {
    auto [bits, is_float] = GetParam();
    std::string path = width_wav(bits, is_float);
    ASSERT_FALSE(path.empty());
    HostRun run = probe({"probe", path, "--audio-onsets"});
    EXPECT_EQ(json_member(run.out, "audio", "codec"), is_float ? "other" : "pcm");
    EXPECT_EQ(json_member(run.out, "audio", "sample_rate"), std::to_string(width_wav_rate));
    EXPECT_EQ(json_member(run.out, "audio", "channels"), "1");
    EXPECT_EQ(json_member(run.out, "audio", "decoded_seconds"), "1.000000");
    EXPECT_EQ(json_member(run.out, "", "audio_onsets"), "[0.250000, 0.750000]");
}

INSTANTIATE_TEST_SUITE_P(Wav, ProbePcmWidths,
                         ::testing::Values(std::pair{8, false}, std::pair{16, false}, std::pair{24, false},
                                           std::pair{32, false}, std::pair{32, true}),
                         [](const ::testing::TestParamInfo<std::pair<int, bool>>& info) {
                             return std::to_string(info.param.first) + (info.param.second ? "_float" : "_integer");
                         });

// ---- a track without samples ----

TEST(ProbeEmptyTrack, MissingFrameRateIsZeroOverOne) {
    std::string path = empty_video_track_clip();
    ASSERT_FALSE(path.empty());
    HostRun run = probe({"probe", path});
    EXPECT_EQ(json_member(run.out, "video", "fps"), "0/1");
    EXPECT_EQ(json_member(run.out, "video", "frames"), "0");
    EXPECT_EQ(json_member(run.out, "video", "width"), "64");
}

}  // namespace
