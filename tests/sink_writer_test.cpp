// The work-alike's sink writer through the Media Foundation calls: file creation and
// its error codes, the encoder it picks and the settings it applies, what it refuses,
// and compressed samples passed through unchanged.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/com_ref.h"
#include "base/media_foundation.h"
#include "mp4/writer.h"
#include "platform/ffmpeg/encoder_catalog.h"
#include "platform/ffmpeg/fault_control.h"
#include "platform/ffmpeg/sink_writer.h"
#include "platform/os.h"
#include "support/ffmpeg_tools.h"
#include "support/files.h"
#include "support/host.h"

namespace {

constexpr int width = 64, height = 48;

UINT64 pair(UINT32 upper, UINT32 lower) {
    return (UINT64{upper} << 32) | lower;
}

ComRef<IMFSinkWriter> create_writer(const std::string& path, HRESULT* status, UINT32 hardware = 0,
                                    bool container = true) {
    ComRef<IMFAttributes> attributes;
    MFCreateAttributes(attributes.put(), 4);
    attributes->SetUINT32(MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS, hardware);
    if (container) attributes->SetGUID(MF_TRANSCODE_CONTAINERTYPE, MFTranscodeContainerType_MPEG4);
    ComRef<IMFSinkWriter> writer;
    *status = MFCreateSinkWriterFromURL(os::utf8_to_wide(path).c_str(), nullptr, attributes.get(), writer.put());
    return writer;
}

ComRef<IMFMediaType> video_type(const GUID& subtype, int w = width, int h = height) {
    ComRef<IMFMediaType> type;
    MFCreateMediaType(type.put());
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    type->SetGUID(MF_MT_SUBTYPE, subtype);
    type->SetUINT32(MF_MT_AVG_BITRATE, 400000);
    type->SetUINT64(MF_MT_FRAME_SIZE, pair(w, h));
    type->SetUINT64(MF_MT_FRAME_RATE, pair(24, 1));
    return type;
}

// A writer on `path` with its H.264 stream added as `*stream`; empty, and the test
// failed, when either step fails.
ComRef<IMFSinkWriter> h264_writer(const std::string& path, DWORD* stream) {
    HRESULT status = S_OK;
    ComRef<IMFSinkWriter> writer = create_writer(path, &status);
    if (status == S_OK) status = writer->AddStream(video_type(MFVideoFormat_H264).get(), stream);
    if (status != S_OK) {
        ADD_FAILURE() << "no writer with an H.264 stream on " << path << " (0x" << std::hex
                      << static_cast<std::uint32_t>(status) << ")";
        return {};
    }
    return writer;
}

ComRef<IMFMediaType> audio_type(const GUID& subtype, UINT32 rate, UINT32 channels, UINT32 bits, UINT32 byte_rate) {
    ComRef<IMFMediaType> type;
    MFCreateMediaType(type.put());
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    type->SetGUID(MF_MT_SUBTYPE, subtype);
    type->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, bits);
    type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, rate);
    type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, channels);
    type->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, byte_rate);
    return type;
}

ComRef<IMFSample> sample_of(const std::string& bytes, LONGLONG time, LONGLONG duration) {
    ComRef<IMFMediaBuffer> buffer;
    MFCreateMemoryBuffer(static_cast<DWORD>(bytes.size()), buffer.put());
    BYTE* data = nullptr;
    buffer->Lock(&data, nullptr, nullptr);
    std::memcpy(data, bytes.data(), bytes.size());
    buffer->Unlock();
    buffer->SetCurrentLength(static_cast<DWORD>(bytes.size()));
    ComRef<IMFSample> sample;
    MFCreateSample(sample.put());
    sample->AddBuffer(buffer.get());
    sample->SetSampleTime(time);
    sample->SetSampleDuration(duration);
    return sample;
}

std::string grey_nv12(int frame) {
    std::string picture(width * height * 3 / 2, static_cast<char>(128));
    for (int i = 0; i < width * height; ++i) picture[i] = static_cast<char>(16 + (i + frame * 3) % 200);
    return picture;
}

// ---- file creation ----

TEST(SinkWriterErrors, ErrnoToHresult) {
    struct Row {
        int error;
        bool parent_exists;
        std::uint32_t expected;
    };
    for (Row row : {Row{ENOENT, true, 0x80070002u}, Row{ENOENT, false, 0x80070003u}, Row{ENOTDIR, true, 0x80070003u},
                    Row{EACCES, true, 0x80070005u}, Row{EPERM, true, 0x80070005u}, Row{EROFS, true, 0x80070005u},
                    Row{EISDIR, true, 0x80070005u}, Row{ENOSPC, true, 0x80070070u}, Row{EIO, true, 0x80004005u}}) {
        EXPECT_EQ(static_cast<std::uint32_t>(mfx::hresult_from_create_errno(row.error, row.parent_exists)),
                  row.expected)
            << std::strerror(row.error);
    }
}

TEST(SinkWriterErrors, RealCreationFailures) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir.file("plain"), "x"));
    std::filesystem::create_directory(dir.file("sub.mp4"));
    std::filesystem::create_symlink("/nonexistent_qm_dir/target.mp4", dir.file("dangling.mp4"));
    struct Row {
        std::string path;
        std::uint32_t expected;
    };
    for (const Row& row : {Row{dir.file("missing/out.mp4"), 0x80070003u}, Row{dir.file("plain/out.mp4"), 0x80070003u},
                           Row{dir.file("sub.mp4"), 0x80070005u}, Row{dir.file("dangling.mp4"), 0x80070002u}}) {
        HRESULT status = S_OK;
        ComRef<IMFSinkWriter> writer = create_writer(row.path, &status);
        EXPECT_EQ(static_cast<std::uint32_t>(status), row.expected) << row.path;
        EXPECT_FALSE(writer);
    }
    if (geteuid() != 0) {
        std::filesystem::create_directory(dir.file("locked"));
        chmod(dir.file("locked").c_str(), 0500);
        HRESULT status = S_OK;
        create_writer(dir.file("locked/out.mp4"), &status);
        EXPECT_EQ(static_cast<std::uint32_t>(status), 0x80070005u);
    }
}

TEST(SinkWriterErrors, OnlyMp4Containers) {
    TempDir dir;
    HRESULT status = S_OK;
    ComRef<IMFAttributes> attributes;
    MFCreateAttributes(attributes.put(), 1);
    attributes->SetGUID(MF_TRANSCODE_CONTAINERTYPE, MFMediaType_Audio);  // not a container type
    ComRef<IMFSinkWriter> writer;
    status =
        MFCreateSinkWriterFromURL(os::utf8_to_wide(dir.file("a.mp4")).c_str(), nullptr, attributes.get(), writer.put());
    EXPECT_EQ(status, MF_E_UNSUPPORTED_BYTESTREAM_TYPE);
    // Without a container type the name decides.
    create_writer(dir.file("b.mkv"), &status, 0, false);
    EXPECT_EQ(status, MF_E_UNSUPPORTED_BYTESTREAM_TYPE);
    EXPECT_FALSE(std::filesystem::exists(dir.file("b.mkv")));
    writer = create_writer(dir.file("c.MP4"), &status, 0, false);
    EXPECT_EQ(status, S_OK);
}

// The file exists as soon as the writer does; a writer released without Finalize
// closes it and leaves it for the caller to delete.
TEST(SinkWriterLifetime, FileCreatedAtOnceAndLeftOnRelease) {
    TempDir dir;
    const std::string path = dir.file("early.mp4");
    HRESULT status = S_OK;
    ComRef<IMFSinkWriter> writer = create_writer(path, &status);
    ASSERT_EQ(status, S_OK);
    EXPECT_TRUE(std::filesystem::exists(path));
    DWORD stream = 0;
    ASSERT_EQ(writer->AddStream(video_type(MFVideoFormat_H264).get(), &stream), S_OK);
    ASSERT_EQ(writer->SetInputMediaType(stream, video_type(MFVideoFormat_NV12).get(), nullptr), S_OK);
    ASSERT_EQ(writer->BeginWriting(), S_OK);
    ASSERT_EQ(writer->WriteSample(stream, sample_of(grey_nv12(0), 0, 416666).get()), S_OK);
    writer.reset();
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_TRUE(os::delete_file(os::utf8_to_wide(path)));
}

ComRef<IMFMediaSink> media_sink_of(IMFSinkWriter* writer) {
    ComRef<IMFMediaSink> sink;
    EXPECT_EQ(writer->GetServiceForStream(MF_SINK_WRITER_MEDIASINK, GUID_NULL, IID_IMFMediaSink, sink.put_void()),
              S_OK);
    return sink;
}

// The media sink shares the writer's file: while it is held the file stays open and
// cannot be deleted, as on Windows; its shut-down closes the file and ends the writer.
TEST(SinkWriterLifetime, MediaSinkHoldsTheFileUntilShutDown) {
    TempDir dir;
    const std::string path = dir.file("held.mp4");
    DWORD stream = 0;
    ComRef<IMFSinkWriter> writer = h264_writer(path, &stream);
    ASSERT_TRUE(writer);
    ASSERT_EQ(writer->SetInputMediaType(stream, video_type(MFVideoFormat_NV12).get(), nullptr), S_OK);
    ASSERT_EQ(writer->BeginWriting(), S_OK);
    ComRef<IMFMediaSink> sink = media_sink_of(writer.get());
    ASSERT_TRUE(sink);
    ComRef<IUnknown> other;
    EXPECT_EQ(writer->GetServiceForStream(MF_SINK_WRITER_MEDIASINK, GUID_NULL, IID_ICodecAPI, other.put_void()),
              E_NOINTERFACE);
    EXPECT_EQ(writer->GetServiceForStream(MF_SINK_WRITER_MEDIASINK, MF_MT_SUBTYPE, IID_IMFMediaSink, other.put_void()),
              MF_E_UNSUPPORTED_SERVICE);

    writer.reset();
    EXPECT_FALSE(os::delete_file(os::utf8_to_wide(path))) << "the media sink still holds the file";
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(sink->Shutdown(), S_OK);
    EXPECT_EQ(sink->Shutdown(), MF_E_SHUTDOWN);
    EXPECT_TRUE(os::delete_file(os::utf8_to_wide(path)));
}

TEST(SinkWriterLifetime, WriterAfterShutDownRefusesEveryCall) {
    TempDir dir;
    DWORD stream = 0;
    ComRef<IMFSinkWriter> writer = h264_writer(dir.file("shut.mp4"), &stream);
    ASSERT_TRUE(writer);
    ASSERT_EQ(writer->SetInputMediaType(stream, video_type(MFVideoFormat_NV12).get(), nullptr), S_OK);
    ASSERT_EQ(writer->BeginWriting(), S_OK);
    ASSERT_EQ(media_sink_of(writer.get())->Shutdown(), S_OK);
    EXPECT_EQ(writer->WriteSample(stream, sample_of(grey_nv12(0), 0, 416666).get()), MF_E_SHUTDOWN);
    EXPECT_EQ(writer->Finalize(), MF_E_SHUTDOWN);
    ComRef<IMFMediaSink> again;
    EXPECT_EQ(writer->GetServiceForStream(MF_SINK_WRITER_MEDIASINK, GUID_NULL, IID_IMFMediaSink, again.put_void()),
              MF_E_SHUTDOWN);
    writer.reset();
    EXPECT_TRUE(os::delete_file(os::utf8_to_wide(dir.file("shut.mp4"))));
}

// The clean-up that encode, mux and the hardware retry share shuts the media sink
// down before it deletes: with the writer held elsewhere too, the file still goes.
TEST(SinkWriterLifetime, DiscardDeletesAFileHeldThroughTheMediaSink) {
    TempDir dir;
    const std::string path = dir.file("discarded.mp4");
    Mp4Writer writer;
    writer.sink_writer = h264_writer(path, &writer.video_stream);
    ASSERT_TRUE(writer.sink_writer);
    ASSERT_EQ(writer.sink_writer->SetInputMediaType(writer.video_stream, video_type(MFVideoFormat_NV12).get(), nullptr),
              S_OK);
    ASSERT_EQ(writer.sink_writer->BeginWriting(), S_OK);
    ComRef<IMFMediaSink> held_elsewhere = media_sink_of(writer.sink_writer.get());
    discard_output(writer, os::utf8_to_wide(path));
    EXPECT_FALSE(writer.sink_writer);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// ---- what it refuses ----

TEST(SinkWriterRefusals, TypesItCannotEncode) {
    TempDir dir;
    DWORD video = 0, audio = 0;
    ComRef<IMFSinkWriter> writer = h264_writer(dir.file("r.mp4"), &video);
    ASSERT_TRUE(writer);
    EXPECT_EQ(writer->SetInputMediaType(video, video_type(MFVideoFormat_NV12, 32, 32).get(), nullptr),
              MF_E_INVALIDMEDIATYPE);  // no scaling
    EXPECT_EQ(writer->SetInputMediaType(7, video_type(MFVideoFormat_NV12).get(), nullptr), MF_E_INVALIDSTREAMNUMBER);
    ASSERT_EQ(writer->AddStream(audio_type(MFAudioFormat_AAC, 48000, 2, 16, 20000).get(), &audio), S_OK);
    EXPECT_EQ(audio, 1u);
    EXPECT_EQ(writer->SetInputMediaType(audio, audio_type(MFAudioFormat_PCM, 22050, 2, 16, 88200).get(), nullptr),
              MF_E_INVALIDMEDIATYPE);  // rate differs
    EXPECT_EQ(writer->SetInputMediaType(audio, audio_type(MFAudioFormat_PCM, 48000, 2, 8, 96000).get(), nullptr),
              MF_E_INVALIDMEDIATYPE);  // 8-bit
    EXPECT_EQ(writer->SetInputMediaType(audio, audio_type(MFAudioFormat_Float, 48000, 2, 32, 384000).get(), nullptr),
              MF_E_TOPO_CODEC_NOT_FOUND);
    ComRef<IMFMediaType> misaligned = audio_type(MFAudioFormat_PCM, 48000, 2, 16, 192000);
    misaligned->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, 2);  // a stereo frame is 4 bytes
    EXPECT_EQ(writer->SetInputMediaType(audio, misaligned.get(), nullptr), MF_E_INVALIDMEDIATYPE);
    ComRef<IMFMediaType> video_as_audio = video_type(MFVideoFormat_NV12);
    EXPECT_EQ(writer->SetInputMediaType(audio, video_as_audio.get(), nullptr), MF_E_INVALIDMEDIATYPE);
    ComRef<IMFMediaType> odd_rate = audio_type(MFAudioFormat_AAC, 48000, 2, 16, 15000);
    DWORD third = 0;
    ASSERT_EQ(writer->AddStream(odd_rate.get(), &third), S_OK);
    EXPECT_EQ(writer->SetInputMediaType(third, audio_type(MFAudioFormat_PCM, 48000, 2, 16, 192000).get(), nullptr),
              MF_E_INVALIDMEDIATYPE);  // not one of the AAC byte rates
    EXPECT_EQ(writer->AddStream(audio_type(MFAudioFormat_PCM, 48000, 2, 16, 192000).get(), &third),
              MF_E_INVALIDMEDIATYPE);  // MP4 holds no PCM
}

// Windows' H.264 encoder takes up to 36864 macroblocks (level 5.2) and sides up to
// 4096, and refuses more when the sink writer sets its type.
TEST(SinkWriterRefusals, PicturesLargerThanTheEncoderTakes) {
    struct Row {
        int width, height;
        HRESULT expected;
    };
    for (Row row : {Row{4096, 2304, S_OK}, Row{2304, 4096, S_OK}, Row{4096, 4096, MF_E_INVALIDMEDIATYPE},
                    Row{4096, 2320, MF_E_INVALIDMEDIATYPE},  // one row of macroblocks too many
                    Row{4080, 2312, MF_E_INVALIDMEDIATYPE},  // fewer pixels than 4096x2304, more macroblocks
                    Row{4112, 16, MF_E_INVALIDMEDIATYPE}}) {
        SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
        TempDir dir;
        HRESULT status = S_OK;
        ComRef<IMFSinkWriter> writer = create_writer(dir.file("big.mp4"), &status);
        DWORD stream = 0;
        ASSERT_EQ(writer->AddStream(video_type(MFVideoFormat_H264, row.width, row.height).get(), &stream), S_OK);
        EXPECT_EQ(
            writer->SetInputMediaType(stream, video_type(MFVideoFormat_NV12, row.width, row.height).get(), nullptr),
            row.expected);
    }
}

TEST(SinkWriterRefusals, CallsOutOfOrder) {
    TempDir dir;
    HRESULT status = S_OK;
    ComRef<IMFSinkWriter> writer = create_writer(dir.file("o.mp4"), &status);
    EXPECT_EQ(writer->BeginWriting(), MF_E_SINK_NO_STREAMS);
    DWORD stream = 0;
    ASSERT_EQ(writer->AddStream(video_type(MFVideoFormat_H264).get(), &stream), S_OK);
    ASSERT_EQ(writer->SetInputMediaType(stream, video_type(MFVideoFormat_NV12).get(), nullptr), S_OK);
    EXPECT_EQ(writer->WriteSample(stream, sample_of(grey_nv12(0), 0, 1).get()), MF_E_INVALIDREQUEST);
    EXPECT_EQ(writer->Finalize(), MF_E_INVALIDREQUEST);
    ASSERT_EQ(writer->BeginWriting(), S_OK);
    EXPECT_EQ(writer->BeginWriting(), MF_E_INVALIDREQUEST);
    EXPECT_EQ(writer->AddStream(video_type(MFVideoFormat_H264).get(), &stream), MF_E_INVALIDREQUEST);
    EXPECT_EQ(writer->WriteSample(5, sample_of(grey_nv12(0), 0, 1).get()), MF_E_INVALIDSTREAMNUMBER);
    ComRef<IMFSample> untimed;
    MFCreateSample(untimed.put());
    EXPECT_EQ(writer->WriteSample(stream, untimed.get()), MF_E_NO_SAMPLE_TIMESTAMP);
    EXPECT_EQ(writer->WriteSample(stream, sample_of("short", 0, 1).get()), MF_E_BUFFERTOOSMALL);
    // A failed write leaves the writer failed, as Media Foundation's does.
    EXPECT_EQ(writer->Finalize(), MF_E_BUFFERTOOSMALL);
}

// ---- encoder choice and settings ----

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
                                            {&CODECAPI_AVEncCommonQualityVsSpeed, 70}}},
                            12);
    EXPECT_EQ(x264_option(clip.bytes, "keyint"), "5");
    EXPECT_EQ(x264_option(clip.bytes, "scenecut"), "0");
    EXPECT_EQ(x264_option(clip.bytes, "rc"), "abr");
    EXPECT_EQ(x264_option(clip.bytes, "bitrate"), "500");
    EXPECT_EQ(x264_option(clip.bytes, "subme"), "4");  // the "faster" preset
    EXPECT_LE(std::stoi(x264_option(clip.bytes, "threads")), mfx::max_x264_threads);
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
                       {&CODECAPI_AVEncCommonQualityVsSpeed, 0}}},
        12);
    EXPECT_EQ(x264_option(clip.bytes, "bitrate"), "700");
    EXPECT_EQ(x264_option(clip.bytes, "subme"), "0");       // "ultrafast"
    EXPECT_EQ(x264_option(clip.bytes, "vbv_maxrate"), "");  // not constant bit rate
    EXPECT_EQ(x264_option(clip.bytes, "keyint"), "250");    // x264's own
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
    ComRef<IMFSinkWriter> writer = h264_writer(dir.file("m.mp4"), &stream);
    ASSERT_TRUE(writer);
    ASSERT_EQ(writer->SetInputMediaType(stream, video_type(MFVideoFormat_NV12).get(), nullptr), S_OK);
    ASSERT_EQ(writer->BeginWriting(), S_OK);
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

// ---- pass-through ----

// Access units of an Annex B stream, split at its access unit delimiters.
std::vector<std::string> access_units(const std::string& stream) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 4 < stream.size(); ++i) {
        if (stream.compare(i, 4, std::string("\0\0\0\1", 4)) == 0 && (stream[i + 4] & 0x1F) == 9) starts.push_back(i);
    }
    std::vector<std::string> units;
    for (std::size_t k = 0; k < starts.size(); ++k)
        units.push_back(stream.substr(starts[k], (k + 1 < starts.size() ? starts[k + 1] : stream.size()) - starts[k]));
    return units;
}

TEST(SinkWriterPassthrough, CompressedSamplesAreCopiedUnchanged) {
    TempDir dir;
    const std::string source = dir.file("source.h264");
    ASSERT_TRUE(
        run_ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 10 -c:v libx264 -bf 0 -g 4 -x264-params aud=1 "
                   "-f h264 " +
                   shell_quote(source)));
    std::vector<std::string> units = access_units(read_file(source));
    ASSERT_EQ(units.size(), 10u);

    const std::string out = dir.file("copy.mp4");
    HRESULT status = S_OK;
    ComRef<IMFSinkWriter> writer = create_writer(out, &status);
    ComRef<IMFMediaType> type = video_type(MFVideoFormat_H264);
    type->SetUINT64(MF_MT_FRAME_RATE, pair(25, 1));
    // The parameter sets of the first access unit as the sequence header.
    std::string first = units.front();
    std::size_t sps = first.find(std::string("\0\0\0\1\x67", 5));
    std::size_t idr = first.find(std::string("\0\0\0\1\x65", 5));
    ASSERT_NE(sps, std::string::npos);
    std::string header = first.substr(sps, idr == std::string::npos ? std::string::npos : idr - sps);
    type->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, reinterpret_cast<const UINT8*>(header.data()),
                  static_cast<UINT32>(header.size()));
    DWORD stream = 0;
    ASSERT_EQ(writer->AddStream(type.get(), &stream), S_OK);
    ASSERT_EQ(writer->SetInputMediaType(stream, type.get(), nullptr), S_OK);
    ASSERT_EQ(writer->BeginWriting(), S_OK);
    for (std::size_t i = 0; i < units.size(); ++i) {
        ComRef<IMFSample> sample = sample_of(units[i], static_cast<LONGLONG>(i) * 400000, 400000);
        sample->SetUINT32(MFSampleExtension_CleanPoint, i % 4 == 0 ? 1 : 0);
        sample->SetUINT64(MFSampleExtension_DecodeTimestamp, static_cast<UINT64>(i) * 400000);
        ASSERT_EQ(writer->WriteSample(stream, sample.get()), S_OK);
    }
    ASSERT_EQ(writer->Finalize(), S_OK);
    writer.reset();

    auto video = ffprobe_fields(out, "-count_frames -select_streams v:0 -show_streams");
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["nb_read_frames"], "10");
    auto packets = ffprobe_rows(out, "-select_streams v:0 -show_entries packet=pts_time,flags");
    ASSERT_EQ(packets.size(), 10u);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_NEAR(std::stod(packets[i][0]), i * 0.04, 1e-9);
        EXPECT_EQ(packets[i][1][0] == 'K', i % 4 == 0) << i;
    }
    // The same pictures as the source decodes to.
    auto md5s = [](const std::string& path) {
        std::string out;
        EXPECT_TRUE(run_ffmpeg("-i " + shell_quote(path) + " -f framemd5 -", &out)) << path;
        std::vector<std::string> sums;
        for (const std::string& line : lines_of(out))
            if (line[0] != '#') sums.push_back(line.substr(line.rfind(',') + 1));
        return sums;
    };
    EXPECT_EQ(md5s(out), md5s(source));
    EXPECT_EQ(md5s(out).size(), 10u);
}

}  // namespace
