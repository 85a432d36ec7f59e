// The entry point in process: COM and Media Foundation come up around exactly one
// command and go down after it, in order, whatever the command's outcome.
#include <gtest/gtest.h>

#include "platform/ffmpeg/core/fault_control.h"
#include "platform/os.h"
#include "support/capture.h"
#include "support/document.h"

namespace {

mfx::LifetimeCounts counts_after(const std::vector<std::wstring>& args, Captured* captured = nullptr) {
    mfx::LifetimeCounts before = mfx::lifetime_counts();
    Captured run = capture_stdout([&] { return program_entry(args); });
    if (captured) *captured = run;
    mfx::LifetimeCounts after = mfx::lifetime_counts();
    return {after.co_initialize - before.co_initialize, after.co_uninitialize - before.co_uninitialize,
            after.mf_startup - before.mf_startup, after.mf_shutdown - before.mf_shutdown};
}

TEST(Entry, OneStartupAndOneShutdownAroundEachCommand) {
    mfx::ScopedFaults faults;
    for (const std::vector<std::wstring>& args :
         {std::vector<std::wstring>{L"check"}, {L"Check"}, {L""}, {L"probe"}, {L"check", L"--version"}}) {
        mfx::LifetimeCounts counts = counts_after(args);
        EXPECT_EQ(counts.co_initialize, 1);
        EXPECT_EQ(counts.mf_startup, 1);
        EXPECT_EQ(counts.mf_shutdown, 1);
        EXPECT_EQ(counts.co_uninitialize, 1);
    }
}

TEST(Entry, VersionQueryTouchesNothing) {
    mfx::ScopedFaults faults;
    Captured run;
    mfx::LifetimeCounts counts = counts_after({L"--version", L"check"}, &run);
    EXPECT_EQ(run.output, "{\"ok\": true, \"version\": \"1.4.0\"}\n");
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(counts.co_initialize + counts.mf_startup + counts.mf_shutdown + counts.co_uninitialize, 0);
}

// The counts around a `check` whose `operation` fails with `status`.
mfx::LifetimeCounts counts_when_failing(const char* operation, std::uint32_t status, Captured& run) {
    mfx::ScopedFaults faults;
    mfx::inject_fault(operation, static_cast<HRESULT>(status));
    return counts_after({L"check"}, &run);
}

TEST(Entry, ComFailureIsReportedWithoutParentheses) {
    Captured run;
    mfx::LifetimeCounts counts = counts_when_failing("CoInitializeEx", 0x80010106u, run);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.output, failure_line("COM initialisation failed 0x80010106"));
    EXPECT_EQ(counts.co_uninitialize, 0);
    EXPECT_EQ(counts.mf_startup, 0);
}

TEST(Entry, MediaFoundationFailureUndoesCom) {
    Captured run;
    mfx::LifetimeCounts counts = counts_when_failing("MFStartup", 0xC00D36E3u, run);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.output,
              failure_line("Media Foundation is not available on this Windows (0xc00d36e3); Windows N editions need "
                           "the Media Feature Pack"));
    EXPECT_EQ(counts.co_initialize, 1);
    EXPECT_EQ(counts.co_uninitialize, 1);
    EXPECT_EQ(counts.mf_shutdown, 0);
}

}  // namespace
