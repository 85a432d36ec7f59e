// `probe --audio-onsets` as a host sees it, on lossless input whose onsets are known
// to the sample: one line, exit code 0, exactly the listed onsets.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/document.h"
#include "support/files.h"
#include "support/host.h"
#include "support/wav.h"

namespace {

// ---- onsets on lossless input ----

constexpr std::int16_t loud = 3000;

// `build` is a plain function pointer, so the lambdas in the table cannot capture anything; what
// they need arrives as `rate`. They report onsets as frame indices, not seconds and not positions
// in the interleaved samples.
struct OnsetCase {
    std::string name;
    std::uint32_t rate;
    std::uint16_t channels;
    // Builds the samples and returns the onset frame indices the detector must find.
    std::vector<std::int16_t> (*build)(std::uint32_t rate, std::vector<std::int64_t>& onsets);
};

// Mono: loud frames at the given indices inside `frames` of silence.
std::vector<std::int16_t> mono_with(std::size_t frames, const std::vector<std::pair<std::size_t, std::int16_t>>& hits) {
    std::vector<std::int16_t> samples(frames, 0);
    // Each index must be below `frames`, as nothing checks it here; a repeated index keeps the
    // last value.
    for (auto [at, value] : hits) samples[at] = value;
    return samples;
}

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// `OnsetCase`.
void PrintTo(const OnsetCase& c, std::ostream* out) {
    *out << c.name;
}

const std::vector<OnsetCase>& onset_cases() {
    static const std::vector<OnsetCase> cases = {
        {"gap_of_rate_over_20_is_one_onset", 48000, 1,
         [](std::uint32_t rate, std::vector<std::int64_t>& onsets) {
             // At 48000 the second hit lands on 7201, leaving 2400 quiet frames (4801 to 7200).
             // Re-arming takes more than that, so only 4800 is listed.
             std::size_t first = 4800, second = first + 1 + rate / 20;  // exactly rate / 20 quiet frames between
             onsets = {static_cast<std::int64_t>(first)};
             return mono_with(24000, {{first, loud}, {second, loud}});
         }},
        {"gap_of_rate_over_20_plus_one_is_two", 48000, 1,
         [](std::uint32_t rate, std::vector<std::int64_t>& onsets) {
             // One frame later, at 7202, the gap is 2401 and the second hit counts.
             std::size_t first = 4800, second = first + 2 + rate / 20;
             onsets = {static_cast<std::int64_t>(first), static_cast<std::int64_t>(second)};
             return mono_with(24000, {{first, loud}, {second, loud}});
         }},
        {"gaps_at_44100", 44100, 1,
         [](std::uint32_t rate, std::vector<std::int64_t>& onsets) {
             // 2205 quiet frames re-arm nothing; 2206 do.
             std::size_t a = 441, b = a + 1 + rate / 20, c = b + 2 + rate / 20;
             // The hits are at 441, 2647 and 4854; the middle one is too close to the first to be
             // listed.
             onsets = {static_cast<std::int64_t>(a), static_cast<std::int64_t>(c)};
             return mono_with(22050, {{a, loud}, {b, loud}, {c, loud}});
         }},
        {"threshold_is_3000_either_sign", 48000, 1,
         [](std::uint32_t, std::vector<std::int64_t>& onsets) {
             // Over 2400 quiet frames precede the two 2999 hits, so the detector is armed when
             // they arrive and only their level keeps them out.
             onsets = {9600, 28800};
             return mono_with(48000, {{9600, -3000}, {19200, 2999}, {24000, -2999}, {28800, 3000}});
         }},
        {"full_scale_negative_is_loud", 48000, 1,
         [](std::uint32_t, std::vector<std::int64_t>& onsets) {
             // The magnitude 32768 does not fit in 16 bits; negated in that width it would stay
             // negative and pass for quiet. The hit at 0 needs no silence before it.
             onsets = {0, 12000};
             return mono_with(24000, {{0, 4000}, {12000, -32768}});
         }},
        {"silence_has_none", 48000, 1,
         [](std::uint32_t, std::vector<std::int64_t>& onsets) {
             onsets = {};
             return mono_with(9600, {});
         }},
        {"stereo_loud_in_one_channel", 48000, 2,
         [](std::uint32_t, std::vector<std::int64_t>& onsets) {
             std::vector<std::int16_t> samples(2 * 24000, 0);
             samples[2 * 4800 + 1] = loud;   // right channel only
             samples[2 * 14400] = -loud;     // left channel only
             samples[2 * 19200 + 1] = 2999;  // quiet in both
             // The two channels add up to 3099, so a detector that summed them instead of taking
             // the larger magnitude would wrongly list frame 19200.
             samples[2 * 19200] = 100;
             // Frame indices again: sample 9601 belongs to frame 4800.
             onsets = {4800, 14400};
             return samples;
         }},
        {"more_than_200_are_cut_at_200", 48000, 1,
         [](std::uint32_t rate, std::vector<std::int64_t>& onsets) {
             // 250 bursts of 10 loud frames, 2400 frames apart from burst end to
             // the next start would be one; these are 4800 frames apart.
             std::size_t period = 4800, frames = 250 * period + 480;
             std::vector<std::int16_t> samples(frames, 0);
             onsets.clear();
             for (std::size_t b = 0; b < 250; ++b) {
                 // The sign alternates but the magnitude stays at 3000, so a burst is one onset,
                 // followed by 4790 quiet frames that re-arm the detector.
                 for (std::size_t k = 0; k < 10; ++k)
                     samples[b * period + 48 + k] = static_cast<std::int16_t>(k % 2 ? loud : -loud);
                 // The last 50 bursts are in the audio but not expected; the list ends with burst
                 // 199, at frame 955248.
                 if (onsets.size() < 200) onsets.push_back(static_cast<std::int64_t>(b * period + 48));
             }
             (void)rate;
             return samples;
         }},
    };
    return cases;
}

class OnsetsOnPcm : public ::testing::TestWithParam<OnsetCase> {};

TEST_P(OnsetsOnPcm, ListsExactlyTheKnownOnsets) {
    const OnsetCase& c = GetParam();
    std::vector<std::int64_t> onsets;
    // This call also fills `onsets`, so it must come before the expected text is built.
    std::vector<std::int16_t> samples = c.build(c.rate, onsets);
    TempDir dir;
    std::string path = dir.file("bursts.wav");
    ASSERT_TRUE(write_wav(path, static_cast<int>(c.rate), c.channels,
                          static_cast<std::int64_t>(samples.size() / c.channels),
                          [&](std::int64_t frame, int channel) { return samples[frame * c.channels + channel]; }));

    std::string expected = "[";
    for (std::size_t i = 0; i < onsets.size(); ++i) {
        if (i) expected += ", ";
        // The cast keeps the division fractional: 4800 at 48000 gives 0.100000, where integers
        // would give 0.
        expected += format_double("%.6f", static_cast<double>(onsets[i]) / c.rate);
    }
    expected += "]";
    HostRun run = run_program({"probe", path, "--audio-onsets"});
    expect_one_quiet_line(run);
    // The comparison is on text, so order, separators and digits must match as well as the times.
    EXPECT_EQ(json_member(run.out, "", "audio_onsets"), expected);
    // Stereo holds two samples per frame: 48000 samples are 24000 frames, or 0.500000 seconds.
    std::size_t frames = samples.size() / c.channels;
    EXPECT_EQ(json_member(run.out, "audio", "decoded_seconds"),
              format_double("%.6f", static_cast<double>(frames) / c.rate));
    EXPECT_EQ(json_member(run.out, "audio", "first_time"), "0.000000");
    EXPECT_EQ(json_member(run.out, "audio", "codec"), "pcm");
    EXPECT_EQ(json_member(run.out, "audio", "channels"), std::to_string(c.channels));
}

// The case names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Bursts, OnsetsOnPcm, ::testing::ValuesIn(onset_cases()),
                         [](const ::testing::TestParamInfo<OnsetCase>& info) { return info.param.name; });

}  // namespace
