/*
 * Pins down how option values are looked up in an argument list, as a number and as text. Both
 * lookups take the element after the first match and fall back to the caller's default, but they
 * part on an empty value: the number falls back, the text is returned empty.
 */
#include <gtest/gtest.h>

#include "base/options.h"

namespace {

struct IntCase {
    ArgList args;
    std::int64_t expected;
};

class OptionInt : public ::testing::TestWithParam<IntCase> {};

TEST_P(OptionInt, ReadsTheFirstOccurrenceLikeWcstoll) {
    // With a default of 0, a row expecting 0 cannot tell a fallback from a parsed zero; the
    // nonzero defaults in the next test do.
    EXPECT_EQ(option_int(GetParam().args, L"--width", 0), GetParam().expected);
}

// Digits are read as decimal up to the first other character, so 0x100 gives 0, and overflow
// clamps. In the last row the value of --out itself matches --width, so the text after it is
// parsed and gives 0, not 640.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionInt,
    ::testing::Values(IntCase{{L"encode", L"--width", L"640", L"--width", L"1280"}, 640},  // first wins
                      IntCase{{L"encode", L"--width"}, 0},                                 // last is no name
                      IntCase{{L"encode", L"--width", L""}, 0},                            // empty: default
                      IntCase{{L"encode", L"--width", L"640px"}, 640}, IntCase{{L"encode", L"--width", L"0x100"}, 0},
                      IntCase{{L"encode", L"--width", L"abc"}, 0}, IntCase{{L"encode", L"--width", L"-2"}, -2},
                      IntCase{{L"encode", L"--width", L"+8"}, 8}, IntCase{{L"encode", L"--width", L"  16"}, 16},
                      IntCase{{L"encode", L"--width", L"99999999999999999999"}, INT64_MAX},
                      IntCase{{L"encode", L"--width", L"-99999999999999999999"}, INT64_MIN},
                      IntCase{{L"encode", L"--WIDTH", L"640"}, 0},  // case-sensitive
                      IntCase{{L"encode", L"--width=640"}, 0},      // no joined form
                      IntCase{{L"encode", L"--out", L"--width", L"--width", L"640"}, 0}));

TEST(OptionInt, DefaultOnlyWhenAbsentOrEmpty) {
    EXPECT_EQ(option_int({L"encode"}, L"--hw", 1), 1);
    EXPECT_EQ(option_int({L"encode", L"--hw", L""}, L"--hw", 1), 1);
    // A value without digits still counts as present, so it switches a default of 1 off.
    EXPECT_EQ(option_int({L"encode", L"--hw", L"no"}, L"--hw", 1), 0);
    EXPECT_EQ(option_int({L"encode", L"--hw", L"00"}, L"--hw", 1), 0);
    EXPECT_EQ(option_int({}, L"--hw", 7), 7);
}

TEST(OptionText, ValueTakenUnchanged) {
    ArgList args{L"encode", L"--out", L"--width", L"--width", L"640", L"--input", L""};
    EXPECT_EQ(option_text(args, L"--out", L"x"), L"--width");
    EXPECT_EQ(option_text(args, L"--input", L"rgba"), L"");
    EXPECT_EQ(option_text(args, L"--audio", L"none"), L"none");
    // A name in last place has no value after it, so the default applies.
    EXPECT_EQ(option_text({L"--out"}, L"--out", L"d"), L"d");
    // The command word takes part in the scan.
    EXPECT_EQ(option_text({L"--out", L"x.mp4"}, L"--out", L""), L"x.mp4");
}

}  // namespace
