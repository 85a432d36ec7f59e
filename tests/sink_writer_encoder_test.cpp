// The work-alike's sink writer and its H.264 encoder: which encoder it picks, the
// settings that reach it through the encoding parameters and ICodecAPI, and how it
// reads the frames it is given.
#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include "base/com_ref.h"
#include "base/media_foundation.h"
#include "platform/ffmpeg/writer/encoder_catalog.h"
#include "platform/ffmpeg/writer/sink_writer.h"
#include "platform/os.h"
#include "sink_writer_calls.h"
#include "support/ffmpeg_tools.h"
#include "support/files.h"
#include "support/host.h"
#include "support/stop_request.h"

namespace {

using namespace sink_writer_calls;

struct Clip {
    std::string path;
    std::string bytes;
};

// An encoder setting, and what ICodecAPI::SetValue must answer when it goes there.
struct Setting {
    const GUID* property;
    UINT32 value;
    HRESULT answer = S_OK;
};
struct EncoderSetup {
    std::vector<Setting> parameters = {};  // SetInputMediaType's encoding parameters
    std::vector<Setting> codec_api = {};   // ICodecAPI::SetValue, after that
};

// Writes `frames` frames through an encoder set up with `setup`, returns the file.
Clip encode_clip(const TempDir& dir, const EncoderSetup& setup, int frames, std::string* friendly_name = nullptr,
                 bool* hardware_url = nullptr, UINT32 hardware = 0) {
    Clip clip{dir.file("clip.mp4"), {}};
    HRESULT status = S_OK;
    ComRef<IMFSinkWriter> writer = create_writer(clip.path, &status, hardware);
    DWORD stream = 0;
    EXPECT_EQ(writer->AddStream(video_type(MFVideoFormat_H264).get(), &stream), S_OK);
    ComRef<IMFAttributes> parameters;
    MFCreateAttributes(parameters.put(), 4);
    for (const Setting& setting : setup.parameters) parameters->SetUINT32(*setting.property, setting.value);
    EXPECT_EQ(writer->SetInputMediaType(stream, video_type(MFVideoFormat_NV12).get(), parameters.get()), S_OK);
    ComRef<ICodecAPI> api;
    EXPECT_EQ(writer->GetServiceForStream(stream, GUID_NULL, IID_ICodecAPI, api.put_void()), S_OK);
    for (const Setting& setting : setup.codec_api) {
        VARIANT value;
        VariantInit(&value);
        value.vt = VT_UI4;
        value.ulVal = setting.value;
        EXPECT_EQ(api->SetValue(setting.property, &value), setting.answer);
    }
    ComRef<IMFTransform> transform;
    EXPECT_EQ(writer->GetServiceForStream(stream, GUID_NULL, IID_IMFTransform, transform.put_void()), S_OK);
    ComRef<IMFAttributes> attributes;
    EXPECT_EQ(transform->GetAttributes(attributes.put()), S_OK);
    UINT32 length = 0;
    if (hardware_url) *hardware_url = SUCCEEDED(attributes->GetStringLength(MFT_ENUM_HARDWARE_URL_Attribute, &length));
    if (friendly_name) {
        wchar_t* name = nullptr;
        if (SUCCEEDED(attributes->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &name, &length))) {
            *friendly_name = os::utf16_to_utf8(name, length);
            CoTaskMemFree(name);
        }
    }
    EXPECT_EQ(writer->BeginWriting(), S_OK);
    for (int i = 0; i < frames; ++i) {
        LONGLONG time = i * 10000000LL / 24;
        EXPECT_EQ(writer->WriteSample(stream, sample_of(grey_nv12(i), time, (i + 1) * 10000000LL / 24 - time).get()),
                  S_OK);
    }
    EXPECT_EQ(writer->Finalize(), S_OK);
    clip.bytes = read_file(clip.path);
    return clip;
}

// libx264 writes its settings into the stream: "key=value" pairs after "options: ".
std::string x264_option(const std::string& bytes, const std::string& key) {
    std::size_t options = bytes.find("options: ");
    if (options == std::string::npos) return "?";
    std::size_t at = bytes.find(" " + key + "=", options);
    if (at == std::string::npos) return "";
    at += key.size() + 2;
    return bytes.substr(at, bytes.find(' ', at) - at);
}

bool uses_libx264() {
    std::vector<mfx::EncoderChoice> software = mfx::h264_encoders(false);
    return !software.empty() && software.front().friendly_name.find("x264") != std::string::npos;
}

// Key frames of a clip in presentation order: whether each is one, and its picture type.
std::vector<std::vector<std::string>> frame_types(const std::string& path) {
    return ffprobe_rows(path, "-select_streams v:0 -show_entries frame=key_frame,pict_type");
}

// The encoding parameters reach the encoder before its output type is set, which is
// when every setting counts.
TEST(SinkWriterEncoder, EncodingParametersReachTheEncoder) {
    if (!uses_libx264()) GTEST_SKIP() << "libx264 is not the software encoder here";
    TempDir dir;
    Clip clip = encode_clip(dir,
                            {.parameters = {{&CODECAPI_AVEncCommonRateControlMode, 2},
                                            {&CODECAPI_AVEncCommonMeanBitRate, 500000},
                                            {&CODECAPI_AVEncMPVGOPSize, 5},
                                            {&CODECAPI_AVEncCommonQualityVsSpeed, 70},
                                            {&CODECAPI_AVEncNumWorkerThreads, 3}}},
                            12);
    EXPECT_EQ(x264_option(clip.bytes, "keyint"), "5");
    EXPECT_EQ(x264_option(clip.bytes, "scenecut"), "0");
    EXPECT_EQ(x264_option(clip.bytes, "rc"), "abr");
    EXPECT_EQ(x264_option(clip.bytes, "bitrate"), "500");
    EXPECT_EQ(x264_option(clip.bytes, "subme"), "4");  // the "faster" preset
    EXPECT_EQ(x264_option(clip.bytes, "threads"), "3");
    auto frames = frame_types(clip.path);
    ASSERT_EQ(frames.size(), 12u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i][0], i % 5 == 0 ? "1" : "0") << i;
        EXPECT_EQ(frames[i][1] == "I", i % 5 == 0) << i;
    }
}

// Through ICodecAPI, once the output type is set, the mean bit rate and quality
// versus speed still count (the later value wins); the rate control mode and the GOP
// size are refused and change nothing.
TEST(SinkWriterEncoder, CodecApiTakesOnlyRateAndSpeedOnceTheTypeIsSet) {
    if (!uses_libx264()) GTEST_SKIP() << "libx264 is not the software encoder here";
    TempDir dir;
    Clip clip = encode_clip(
        dir,
        {.parameters = {{&CODECAPI_AVEncCommonMeanBitRate, 500000}, {&CODECAPI_AVEncCommonQualityVsSpeed, 70}},
         .codec_api = {{&CODECAPI_AVEncCommonRateControlMode, 0, MF_E_INVALIDREQUEST},
                       {&CODECAPI_AVEncCommonMeanBitRate, 700000},
                       {&CODECAPI_AVEncMPVGOPSize, 5, MF_E_INVALIDREQUEST},
                       {&CODECAPI_AVEncCommonQualityVsSpeed, 0},
                       {&CODECAPI_AVEncNumWorkerThreads, 2}}},
        12);
    EXPECT_EQ(x264_option(clip.bytes, "bitrate"), "700");
    EXPECT_EQ(x264_option(clip.bytes, "subme"), "0");       // "ultrafast"
    EXPECT_EQ(x264_option(clip.bytes, "vbv_maxrate"), "");  // not constant bit rate
    EXPECT_EQ(x264_option(clip.bytes, "keyint"), "250");    // x264's own
    EXPECT_EQ(x264_option(clip.bytes, "threads"), "2");
    auto frames = frame_types(clip.path);
    ASSERT_EQ(frames.size(), 12u);
    EXPECT_EQ(frames[5][0], "0");
}

TEST(SinkWriterEncoder, DefaultsAndConstantBitRate) {
    if (!uses_libx264()) GTEST_SKIP() << "libx264 is not the software encoder here";
    TempDir dir;
    // Nothing set: the type's bit rate, Media Foundation's default quality (50).
    Clip plain = encode_clip(dir, {}, 3);
    EXPECT_EQ(x264_option(plain.bytes, "bitrate"), "400");
    EXPECT_EQ(x264_option(plain.bytes, "subme"), "2");  // "veryfast"
    TempDir other;
    Clip cbr = encode_clip(
        other, {.parameters = {{&CODECAPI_AVEncCommonRateControlMode, 0}, {&CODECAPI_AVEncCommonQualityVsSpeed, 0}}},
        3);
    EXPECT_EQ(x264_option(cbr.bytes, "vbv_maxrate"), "400");
    EXPECT_EQ(x264_option(cbr.bytes, "subme"), "0");  // "ultrafast"
}

TEST(SinkWriterEncoder, QualityPresetTableRunsFromFastToSlow) {
    const std::vector<std::string> order = {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow"};
    std::size_t last = 0;
    for (UINT32 q = 0; q <= 100; ++q) {
        std::size_t at = std::find(order.begin(), order.end(), mfx::x264_preset_for_quality(q)) - order.begin();
        ASSERT_LT(at, order.size()) << q;
        EXPECT_GE(at, last) << q;
        last = at;
    }
    EXPECT_STREQ(mfx::x264_preset_for_quality(0), "ultrafast");
    EXPECT_STREQ(mfx::x264_preset_for_quality(70), "faster");
    EXPECT_STREQ(mfx::x264_preset_for_quality(100), "slow");
    EXPECT_STREQ(mfx::x264_preset_for_quality(4000), "slow");
}

TEST(SinkWriterEncoder, ChoiceFollowsTheHardwareAttribute) {
    for (UINT32 hardware : {0u, 1u}) {
        SCOPED_TRACE(hardware);
        std::vector<mfx::EncoderChoice> expected = mfx::h264_encoders(hardware != 0);
        ASSERT_FALSE(expected.empty());
        TempDir dir;
        std::string name;
        bool hardware_url = true;
        encode_clip(dir, {}, 1, &name, &hardware_url, hardware);
        EXPECT_EQ(name, expected.front().friendly_name);
        EXPECT_EQ(hardware_url, expected.front().hardware);
    }
}

TEST(SinkWriterEncoder, ServicesOnlyForEncodedStreams) {
    TempDir dir;
    DWORD stream = 0;
    ComRef<IMFSinkWriter> writer = h264_writer(dir.file("s.mp4"), &stream);
    ASSERT_TRUE(writer);
    ComRef<ICodecAPI> api;
    EXPECT_EQ(writer->GetServiceForStream(stream, GUID_NULL, IID_ICodecAPI, api.put_void()),
              MF_E_UNSUPPORTED_SERVICE);  // no encoder before the input type
    ASSERT_EQ(writer->SetInputMediaType(stream, video_type(MFVideoFormat_NV12).get(), nullptr), S_OK);
    EXPECT_EQ(writer->GetServiceForStream(stream, MF_MT_SUBTYPE, IID_ICodecAPI, api.put_void()),
              MF_E_UNSUPPORTED_SERVICE);
    EXPECT_EQ(writer->GetServiceForStream(stream, GUID_NULL, IID_ICodecAPI, api.put_void()), S_OK);
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_UI4;
    value.ulVal = 101;
    EXPECT_EQ(api->SetValue(&CODECAPI_AVEncCommonQualityVsSpeed, &value), E_INVALIDARG);
    value.vt = VT_I8;
    value.ulVal = 5;
    EXPECT_EQ(api->SetValue(&CODECAPI_AVEncMPVGOPSize, &value), E_INVALIDARG);
}

// The encoder reads the sample's own memory, and lets go of it at once: the next
// buffer of the same size reuses it, so a run touches the same few pages.
TEST(SinkWriterEncoder, FrameMemoryIsReusedAfterTheWrite) {
    TempDir dir;
    DWORD stream = 0;
    ComRef<IMFSinkWriter> writer = writing_h264_writer(dir.file("m.mp4"), &stream);
    ASSERT_TRUE(writer);
    std::vector<BYTE*> seen;
    for (int i = 0; i < 6; ++i) {
        ComRef<IMFSample> sample = sample_of(grey_nv12(i), i * 416666LL, 416666);
        ComRef<IMFMediaBuffer> buffer;
        sample->GetBufferByIndex(0, buffer.put());
        BYTE* data = nullptr;
        buffer->Lock(&data, nullptr, nullptr);
        buffer->Unlock();
        seen.push_back(data);
        ASSERT_EQ(writer->WriteSample(stream, sample.get()), S_OK);
    }
    for (std::size_t i = 2; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[1]) << i;
    EXPECT_EQ(writer->Finalize(), S_OK);
}

// Rows padded to a stride wider than the picture: the padding never reaches the
// picture.
TEST(SinkWriterEncoder, PaddedRowsFollowTheStride) {
    TempDir dir;
    const std::string path = dir.file("stride.mp4");
    const int stride = 80;
    HRESULT status = S_OK;
    ComRef<IMFSinkWriter> writer = create_writer(path, &status);
    DWORD stream = 0;
    ComRef<IMFMediaType> output = video_type(MFVideoFormat_H264);
    output->SetUINT32(MF_MT_AVG_BITRATE, 20000000);
    ASSERT_EQ(writer->AddStream(output.get(), &stream), S_OK);
    ComRef<IMFMediaType> input = video_type(MFVideoFormat_NV12);
    input->SetUINT32(MF_MT_DEFAULT_STRIDE, stride);
    ASSERT_EQ(writer->SetInputMediaType(stream, input.get(), nullptr), S_OK);
    ASSERT_EQ(writer->BeginWriting(), S_OK);
    const std::string picture = grey_nv12(0);
    std::string padded(static_cast<std::size_t>(stride) * height * 3 / 2, static_cast<char>(255));
    for (int row = 0; row < height * 3 / 2; ++row)
        padded.replace(static_cast<std::size_t>(row) * stride, width, picture, static_cast<std::size_t>(row) * width,
                       width);
    ASSERT_EQ(writer->WriteSample(stream, sample_of(padded, 0, 416666).get()), S_OK);
    ASSERT_EQ(writer->Finalize(), S_OK);
    writer.reset();
    std::string decoded;
    ASSERT_TRUE(run_ffmpeg("-i " + shell_quote(path) + " -f rawvideo -pix_fmt nv12 -", &decoded));
    ASSERT_EQ(decoded.size(), picture.size());
    double error = 0;
    for (std::size_t i = 0; i < picture.size(); ++i)
        error += std::abs(static_cast<std::uint8_t>(decoded[i]) - static_cast<std::uint8_t>(picture[i]));
    EXPECT_LT(error / picture.size(), 1.0);

    ComRef<IMFSinkWriter> narrow = create_writer(dir.file("narrow.mp4"), &status);
    ASSERT_EQ(narrow->AddStream(video_type(MFVideoFormat_H264).get(), &stream), S_OK);
    input->SetUINT32(MF_MT_DEFAULT_STRIDE, width - 2);
    EXPECT_EQ(narrow->SetInputMediaType(stream, input.get(), nullptr), MF_E_INVALIDMEDIATYPE);
}

}  // namespace

namespace {

// A stop while Finalize drains the encoder ends the drain: Finalize fails with
// ERROR_OPERATION_ABORTED's code and the command then removes its file. A real signal
// wakes the stop watcher thread: run under ThreadSanitizer too.
TEST(ThreadedSinkWriterStop, StopEndsTheDrainOfFinalize) {
    // Blocked before the encoder starts threads of its own, which would take it.
    os::harden_process();
    TempDir dir;
    DWORD stream = 0;
    ComRef<IMFSinkWriter> writer = h264_writer(dir.file("clip.mp4"), &stream);
    ASSERT_TRUE(writer);
    ASSERT_EQ(writer->SetInputMediaType(stream, video_type(MFVideoFormat_NV12).get(), nullptr), S_OK);
    ASSERT_EQ(writer->BeginWriting(), S_OK);
    for (int i = 0; i < 30; ++i) {
        LONGLONG time = i * 10000000LL / 24;
        ASSERT_EQ(writer->WriteSample(stream, sample_of(grey_nv12(i), time, (i + 1) * 10000000LL / 24 - time).get()),
                  S_OK);
    }
    StopRequest stop;
    EXPECT_EQ(writer->Finalize(), static_cast<HRESULT>(0x800703E3u));
}

}  // namespace

namespace {

struct ModesCase {
    const GUID* subtype;
    std::optional<UINT32> rate_control;  // in the encoding parameters
    const char* encoder;                 // a piece of the chosen encoder's name
    std::vector<UINT32> modes;           // GetParameterValues of the rate-control mode
    bool quality_level;                  // CODECAPI_AVEncCommonQuality, else CODECAPI_AVEncVideoEncodeQP
};

// Each encoder lists the rate-control modes it has and has the quality property its
// kind takes (HEVC a QP, as Windows' HEVC encoder; the others a level); a mode in the
// encoding parameters chooses an encoder that has it (AV1 at a constant rate: libaom).
TEST(SinkWriterEncoder, EachEncoderSaysWhichModesItHas) {
    for (const ModesCase& c : {ModesCase{&MFVideoFormat_H264, {}, "x264", {0, 1, 2, 3}, true},
                               ModesCase{&MFVideoFormat_HEVC, {}, "x265", {0, 1, 2, 3}, false},
                               ModesCase{&MFVideoFormat_AV1, {}, "SVT", {2, 3}, true},
                               ModesCase{&MFVideoFormat_AV1, 0, "libaom", {0, 2, 3}, true}}) {
        SCOPED_TRACE(c.encoder);
        TempDir dir;
        HRESULT status = S_OK;
        ComRef<IMFSinkWriter> writer = create_writer(dir.file("m.mp4"), &status, 0);
        DWORD stream = 0;
        ASSERT_EQ(writer->AddStream(video_type(*c.subtype).get(), &stream), S_OK);
        ComRef<IMFAttributes> parameters;
        MFCreateAttributes(parameters.put(), 1);
        if (c.rate_control) parameters->SetUINT32(CODECAPI_AVEncCommonRateControlMode, *c.rate_control);
        ASSERT_EQ(writer->SetInputMediaType(stream, video_type(MFVideoFormat_NV12).get(), parameters.get()), S_OK);
        ComRef<IMFTransform> transform;
        ComRef<IMFAttributes> attributes;
        ASSERT_EQ(writer->GetServiceForStream(stream, GUID_NULL, IID_IMFTransform, transform.put_void()), S_OK);
        ASSERT_EQ(transform->GetAttributes(attributes.put()), S_OK);
        wchar_t* name = nullptr;
        UINT32 length = 0;
        ASSERT_EQ(attributes->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &name, &length), S_OK);
        const std::string friendly = os::utf16_to_utf8(name, length);
        CoTaskMemFree(name);
        if (friendly.find(c.encoder) == std::string::npos) {
            ADD_FAILURE() << "chose " << friendly;
            continue;
        }
        ComRef<ICodecAPI> api;
        ASSERT_EQ(writer->GetServiceForStream(stream, GUID_NULL, IID_ICodecAPI, api.put_void()), S_OK);
        EXPECT_EQ(api->IsSupported(&CODECAPI_AVEncCommonRateControlMode), S_OK);
        VARIANT* values = nullptr;
        ULONG count = 0;
        ASSERT_EQ(api->GetParameterValues(&CODECAPI_AVEncCommonRateControlMode, &values, &count), S_OK);
        std::vector<UINT32> modes;
        for (ULONG i = 0; i < count; ++i) {
            EXPECT_EQ(values[i].vt, VT_UI4);
            modes.push_back(values[i].ulVal);
            VariantClear(&values[i]);
        }
        CoTaskMemFree(values);
        EXPECT_EQ(modes, c.modes);
        EXPECT_EQ(api->GetParameterValues(&CODECAPI_AVEncCommonMeanBitRate, &values, &count), E_NOTIMPL);
        EXPECT_EQ(api->IsSupported(&CODECAPI_AVEncCommonQuality), c.quality_level ? S_OK : E_NOTIMPL);
        EXPECT_EQ(api->IsSupported(&CODECAPI_AVEncVideoEncodeQP), c.quality_level ? E_NOTIMPL : S_OK);
        // The QP is a VT_UI8 of 0 to 51 in its low 16 bits.
        VARIANT value;
        VariantInit(&value);
        value.vt = VT_UI8;
        value.ullVal = 30;
        EXPECT_EQ(api->SetValue(&CODECAPI_AVEncVideoEncodeQP, &value), c.quality_level ? E_NOTIMPL : S_OK);
        value.ullVal = 52;
        EXPECT_EQ(api->SetValue(&CODECAPI_AVEncVideoEncodeQP, &value), c.quality_level ? E_NOTIMPL : E_INVALIDARG);
        value.vt = VT_UI4;
        value.ulVal = 30;
        EXPECT_EQ(api->SetValue(&CODECAPI_AVEncVideoEncodeQP, &value), c.quality_level ? E_NOTIMPL : E_INVALIDARG);
        value.ulVal = 101;
        EXPECT_EQ(api->SetValue(&CODECAPI_AVEncCommonQuality, &value), c.quality_level ? E_INVALIDARG : E_NOTIMPL);
    }
}

}  // namespace
