#include <gtest/gtest.h>

#include <utility>

#include "base/result.h"
#include "support/capture.h"

namespace {

struct EscapeCase {
    std::string input;
    std::string expected;
};

class JsonEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscape, EscapesByTheTable) {
    EXPECT_EQ(json_escape(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, JsonEscape,
                         ::testing::Values(EscapeCase{"", ""}, EscapeCase{"plain text / slash", "plain text / slash"},
                                           EscapeCase{"\"", "\\\""}, EscapeCase{"\\", "\\\\"}, EscapeCase{"\n", "\\n"},
                                           EscapeCase{"\r", "\\r"}, EscapeCase{"\t", "\\t"},
                                           EscapeCase{"a\"b\\c\td\re\nf", "a\\\"b\\\\c\\td\\re\\nf"},
                                           EscapeCase{"\x01\x08\x0c\x1b\x1f", "\\u0001\\u0008\\u000c\\u001b\\u001f"},
                                           EscapeCase{std::string("x\0y", 3), "x\\u0000y"}, EscapeCase{"\x7f", "\x7f"},
                                           EscapeCase{"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},
                                           EscapeCase{" ", " "}));

TEST(JsonEscape, NeverLeavesAControlByte) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    for (char c : json_escape(all)) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
}

TEST(HresultText, TenCharactersOfTheBitPattern) {
    const std::pair<std::int32_t, const char*> cases[] = {
        {0, "0x00000000"},
        {1, "0x00000001"},
        {static_cast<std::int32_t>(0x80070002u), "0x80070002"},
        {static_cast<std::int32_t>(0xC00D36E6u), "0xc00d36e6"},
        {-1, "0xffffffff"},
        {0x7fffffff, "0x7fffffff"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(hresult_text(status), text) << status;
}

// A memory failure's message ends in "out of memory" whatever the step; every other
// status leaves the step's message as it is.
TEST(FailureWithStatus, MemoryFailuresSaySo) {
    EXPECT_EQ(failure_with_status("BeginWriting failed", static_cast<std::int32_t>(0x8007000Eu)),
              "BeginWriting failed (0x8007000e): out of memory");
    EXPECT_EQ(failure_with_status("BeginWriting failed", static_cast<std::int32_t>(0x80004005u)),
              "BeginWriting failed (0x80004005)");
}

// What the output volume said ends the message too, whatever the step; the codes
// beside them leave it as it is.
TEST(FailureWithStatus, VolumeFailuresSaySo) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0x80070070u, "step (0x80070070): the disk is full"},
        {0x80070027u, "step (0x80070027): the disk is full"},
        {0x800700DFu, "step (0x800700df): the file is too large for its volume"},
        {0x80070718u, "step (0x80070718): the disk quota is exceeded"},
        {0x80070071u, "step (0x80070071)"},
        {0x800700DEu, "step (0x800700de)"},
        {0x80070717u, "step (0x80070717)"},
        {0x00000070u, "step (0x00000070)"},
    };
    for (const auto& [status, message] : cases)
        EXPECT_EQ(failure_with_status("step", static_cast<std::int32_t>(status)), message);
}

TEST(ReportFailure, WritesTheFailureDocumentAndReturnsOne) {
    Captured run = capture_stdout([] { return report_failure("bad \"thing\"\n"); });
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.output, "{\"ok\": false, \"error\": \"bad \\\"thing\\\"\\n\"}\n");
    run = capture_stdout([] { return report_failure(""); });
    EXPECT_EQ(run.output, "{\"ok\": false, \"error\": \"\"}\n");
}

}  // namespace
