// `check` in process, with the enumeration shaped through the work-alike's test
// controls.
#include <gtest/gtest.h>

#include "inventory/check.h"
#include "main/commands.h"
#include "platform/ffmpeg/core/fault_control.h"
#include "support/capture.h"

namespace {

const std::string no_encoder_error =
    "Windows has no H.264 / AAC encoder (Windows N edition without the Media Feature Pack?)";

TEST(Check, ListsTheMachinesEncoders) {
    mfx::ScopedFaults faults;
    Captured run = capture_stdout([] { return run_command({L"check"}); });
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.output.rfind("{\"ok\": true, \"version\": \"1.4.0\", \"error\": \"\", \"h264\": [{\"name\": \"", 0),
              0u)
        << run.output;
    EXPECT_NE(run.output.find("libx264"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("\"aac\": [{\"name\": \"AAC (Advanced Audio Coding)\", \"hardware\": false}], "
                              "\"hevc\": [{\"name\": \"libx265"),
              std::string::npos)
        << run.output;
    // The AV1 encoders end the line, the faster one first.
    EXPECT_NE(run.output.find("\"av1\": [{\"name\": \"SVT-AV1"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.substr(run.output.size() - 3), "]}\n") << run.output;
}

TEST(Check, FailedEnumerationGivesEmptyArrays) {
    mfx::ScopedFaults faults;
    mfx::inject_fault("MFTEnumEx", static_cast<HRESULT>(0x80004005u), 1, 0);
    Captured run = capture_stdout([] { return run_command({L"check"}); });
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.output, "{\"ok\": false, \"version\": \"1.4.0\", \"error\": \"" + no_encoder_error +
                              "\", \"h264\": [], \"aac\": [], \"hevc\": [], \"av1\": []}\n");
}

TEST(Check, OnlyTheAacEnumerationFailing) {
    mfx::ScopedFaults faults;
    mfx::inject_fault("MFTEnumEx", static_cast<HRESULT>(0x80004005u), 2);
    Captured run = capture_stdout([] { return run_command({L"check"}); });
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.output.find("\"error\": \"" + no_encoder_error + "\", \"h264\": [{"), std::string::npos);
    EXPECT_NE(run.output.find("\"aac\": [], \"hevc\": [{"), std::string::npos) << run.output;
}

TEST(Check, NamesAreEscapedMissingNamesReadAsQuestionMark) {
    mfx::ScopedFaults faults;
    mfx::hide_real_encoders(true);
    mfx::add_extra_encoder(MFT_CATEGORY_VIDEO_ENCODER, L"Quote \" and \\ back", true, MFT_ENUM_FLAG_HARDWARE);
    mfx::add_extra_encoder(MFT_CATEGORY_VIDEO_ENCODER, nullptr, false, 0);
    mfx::add_extra_encoder(MFT_CATEGORY_AUDIO_ENCODER, L"caf\u00e9", true, MFT_ENUM_FLAG_SYNCMFT);
    mfx::add_extra_encoder(MFT_CATEGORY_AUDIO_ENCODER, L"", true, MFT_ENUM_FLAG_ALL);
    Captured run = capture_stdout([] { return run_command({L"check"}); });
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.output,
              "{\"ok\": true, \"version\": \"1.4.0\", \"error\": \"\", \"h264\": [{\"name\": \"Quote \\\" and \\\\ "
              "back\", \"hardware\": true}, {\"name\": \"?\", \"hardware\": false}], \"aac\": [{\"name\": "
              "\"caf\xc3\xa9\", \"hardware\": false}, {\"name\": \"\", \"hardware\": true}], \"hevc\": [], \"av1\": []}\n");
}

TEST(Check, NoAacEncoder) {
    mfx::ScopedFaults faults;
    mfx::hide_real_encoders(true);
    mfx::add_extra_encoder(MFT_CATEGORY_VIDEO_ENCODER, L"one", true, 0);
    Captured run = capture_stdout([] { return run_command({L"check"}); });
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.output, "{\"ok\": false, \"version\": \"1.4.0\", \"error\": \"" + no_encoder_error +
                              "\", \"h264\": [{\"name\": \"one\", \"hardware\": false}], \"aac\": [], \"hevc\": [], "
                              "\"av1\": []}\n");
}

}  // namespace
