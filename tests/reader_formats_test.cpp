// The work-alike's source reader on what Windows' reader does differently from
// FFmpeg's view of a file: HE-AAC described by its core stream, decoded formats that
// change mid-stream, PCM of every width asked for as 16-bit, decode times for
// containers that store none, streams without a frame rate, and the error flag.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/com_ref.h"
#include "base/media_foundation.h"
#include "platform/ffmpeg/core/aac_config.h"
#include "platform/ffmpeg/reader/decode_timeline.h"
#include "platform/ffmpeg/core/fault_control.h"
#include "platform/os.h"
#include "support/reader_fixtures.h"

namespace {

// A reader as the commands open one: the file as a byte stream, the reader on it.
ComRef<IMFSourceReader> open_reader(const std::string& path) {
    // The checks here do not stop the test, since a gtest assertion that returns early cannot be
    // used in a function that returns a value. After a failed open, the reader comes back empty
    // and the caller's ASSERT_TRUE(reader) ends the test.
    ComRef<IMFByteStream> stream;
    ComRef<IMFSourceReader> reader;
    EXPECT_EQ(MFCreateFile(MF_ACCESSMODE_READ, MF_OPENMODE_FAIL_IF_NOT_EXIST, MF_FILEFLAGS_NONE,
                           os::utf8_to_wide(path).c_str(), stream.put()),
              S_OK)
        << path;
    if (stream) {
        EXPECT_EQ(MFCreateSourceReaderFromByteStream(stream.get(), nullptr, reader.put()), S_OK) << path;
    }
    return reader;
}

// The stream given as `subtype` (16-bit for PCM), the others deselected.
HRESULT decode_as(IMFSourceReader* reader, DWORD stream, const GUID& subtype) {
    // Everything is deselected before the one stream is selected; the other order would switch
    // that stream off again. The results of these set-up calls are dropped, and only the answer to
    // SetCurrentMediaType reaches the caller.
    reader->SetStreamSelection(MF_SOURCE_READER_ALL_STREAMS, FALSE);
    reader->SetStreamSelection(stream, TRUE);
    ComRef<IMFMediaType> type;
    MFCreateMediaType(type.put());
    // Only the first-video-stream constant gives a video type; every other stream value is asked
    // for as audio.
    type->SetGUID(MF_MT_MAJOR_TYPE,
                  stream == MF_SOURCE_READER_FIRST_VIDEO_STREAM ? MFMediaType_Video : MFMediaType_Audio);
    type->SetGUID(MF_MT_SUBTYPE, subtype);
    if (subtype == MFAudioFormat_PCM) type->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
    return reader->SetCurrentMediaType(stream, nullptr, type.get());
}

// A missing attribute is recorded as a failure here and read as 0, so the caller goes on and its
// own comparison shows which value was absent.
UINT32 uint32_of(IMFMediaType* type, const GUID& key) {
    UINT32 value = 0;
    EXPECT_EQ(type->GetUINT32(key, &value), S_OK);
    return value;
}

// Index 0 asks for the first type the stream offers in its stored form, before any decoding is
// requested.
ComRef<IMFMediaType> native_type(IMFSourceReader* reader, DWORD stream) {
    ComRef<IMFMediaType> type;
    EXPECT_EQ(reader->GetNativeMediaType(stream, 0, type.put()), S_OK);
    return type;
}

// The type in force at the time of the call. After a read that reports a type change it has to be
// fetched again, because the earlier one describes the samples before the change.
ComRef<IMFMediaType> current_type(IMFSourceReader* reader, DWORD stream) {
    ComRef<IMFMediaType> type;
    EXPECT_EQ(reader->GetCurrentMediaType(stream, type.put()), S_OK);
    return type;
}

// A status of S_OK does not promise a sample: the end of the stream and the error flag both arrive
// with a successful status. Callers therefore look at all three fields.
struct ReadOutcome {
    HRESULT status = E_FAIL;
    DWORD flags = 0;
    ComRef<IMFSample> sample;
};

ReadOutcome read_one(IMFSourceReader* reader, DWORD stream) {
    ReadOutcome out;
    LONGLONG time = 0;
    out.status = reader->ReadSample(stream, 0, nullptr, &out.flags, &time, out.sample.put());
    return out;
}

// A sample that cannot be flattened or locked counts as 0 bytes, so it shows up as a wrong size or
// total in the calling test. The length is copied out by Lock, so it stays usable after Unlock.
DWORD sample_bytes(IMFSample* sample) {
    ComRef<IMFMediaBuffer> buffer;
    if (FAILED(sample->ConvertToContiguousBuffer(buffer.put()))) return 0;
    BYTE* data = nullptr;
    DWORD length = 0;
    if (FAILED(buffer->Lock(&data, nullptr, &length))) return 0;
    buffer->Unlock();
    return length;
}

// ---- HE-AAC ----

struct HeAacCase {
    const char* name;
    bool parametric_stereo;
    // With parametric stereo the core holds one channel and the decoder makes two from it, so this
    // is 1 while the decoded output still has 2.
    UINT32 native_channels;
};

class HeAacTypes : public ::testing::TestWithParam<HeAacCase> {};

// Natively the core stream, as Windows gives it; decoded, the full rate and channels.
TEST_P(HeAacTypes, NativeTypeIsTheCoreAndPcmTheDecodedOutput) {
    const HeAacCase& c = GetParam();
    std::string path = he_aac_clip(c.parametric_stereo);
    ASSERT_FALSE(path.empty());
    ComRef<IMFSourceReader> reader = open_reader(path);
    ASSERT_TRUE(reader);
    ComRef<IMFMediaType> native = native_type(reader.get(), MF_SOURCE_READER_FIRST_AUDIO_STREAM);
    // Spectral band replication doubles the rate in decoding: a core at 22050 Hz comes out at
    // 44100 Hz, which is checked once the clip has been read.
    EXPECT_EQ(uint32_of(native.get(), MF_MT_AUDIO_SAMPLES_PER_SECOND), 22050u);
    EXPECT_EQ(uint32_of(native.get(), MF_MT_AUDIO_NUM_CHANNELS), c.native_channels);

    ASSERT_EQ(decode_as(reader.get(), MF_SOURCE_READER_FIRST_AUDIO_STREAM, MFAudioFormat_PCM), S_OK);
    DWORD bytes = 0;
    // The guard bounds the loop if the end flag never comes. The sample is counted before the flag
    // is tested, so data delivered together with the end flag is not lost from the total.
    for (int guard = 0; guard < 1000; ++guard) {
        ReadOutcome read = read_one(reader.get(), MF_SOURCE_READER_FIRST_AUDIO_STREAM);
        ASSERT_EQ(read.status, S_OK);
        if (read.sample) bytes += sample_bytes(read.sample.get());
        if (read.flags & MF_SOURCE_READERF_ENDOFSTREAM) break;
    }
    ComRef<IMFMediaType> current = current_type(reader.get(), MF_SOURCE_READER_FIRST_AUDIO_STREAM);
    EXPECT_EQ(uint32_of(current.get(), MF_MT_AUDIO_SAMPLES_PER_SECOND), 44100u);
    EXPECT_EQ(uint32_of(current.get(), MF_MT_AUDIO_NUM_CHANNELS), 2u);
    // About a second of 16-bit stereo at the decoded rate.
    EXPECT_NEAR(bytes / 4.0 / 44100, 1.0, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Signalling, HeAacTypes,
                         ::testing::Values(HeAacCase{"sbr_stereo", false, 2}, HeAacCase{"ps_mono_core", true, 1}),
                         [](const ::testing::TestParamInfo<HeAacCase>& info) { return info.param.name; });

TEST(AacConfig, FindsTheCoreOfEverySbrSignalling) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> config;
        // The expected return value. The rate and channels below are compared only when it is
        // true, so the zeros in the other rows are fillers and not expected results.
        bool sbr;
        int rate, channels;
    };
    const Case cases[] = {
        {"lc_with_sync_extension_sbr_off", {0x13, 0x88, 0x56, 0xE5, 0x00}, false, 0, 0},  // FFmpeg's own
        {"lc_plain", {0x12, 0x10}, false, 0, 0},
        {"hierarchical_sbr_stereo", {0x2B, 0x92, 0x08, 0x00}, true, 22050, 2},
        {"hierarchical_ps_mono", {0xEB, 0x8A, 0x08, 0x00}, true, 22050, 1},
        // AAC-LC 24000 Hz stereo, then sync extension 0x2b7, object type 5, SBR present, 48000 Hz.
        {"backward_compatible_sbr", {0x13, 0x10, 0x56, 0xE5, 0x98}, true, 24000, 2},
        {"too_short", {0x2B}, false, 0, 0},
        {"empty", {}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mfx::AacCoreFormat core;
        // For the empty row data() may be null, so the size has to decide before a byte is read.
        EXPECT_EQ(mfx::aac_core_format(c.config.data(), c.config.size(), core), c.sbr);
        if (!c.sbr) continue;
        EXPECT_EQ(core.sample_rate, c.rate);
        EXPECT_EQ(core.channels, c.channels);
    }
}

// ---- a size change mid-stream ----

TEST(ReaderTypeChanges, NewPictureSizeComesWithTheFlagOnItsFirstSample) {
    TwoPartClip clip = size_change_clip();
    ASSERT_FALSE(clip.whole.empty());
    ComRef<IMFSourceReader> reader = open_reader(clip.whole);
    ASSERT_TRUE(reader);
    ASSERT_EQ(decode_as(reader.get(), MF_SOURCE_READER_FIRST_VIDEO_STREAM, MFVideoFormat_NV12), S_OK);
    std::vector<int> flagged;  // indices of the samples that carried the flag
    int index = 0;
    for (int guard = 0; guard < 1000; ++guard) {
        // One read can bring both the flag and a sample. The flag is handled first, while index
        // still names the sample about to be counted, which is why the change is recorded as 10
        // and not 11.
        ReadOutcome read = read_one(reader.get(), MF_SOURCE_READER_FIRST_VIDEO_STREAM);
        ASSERT_EQ(read.status, S_OK);
        if (read.flags & MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED) {
            flagged.push_back(index);
            ComRef<IMFMediaType> current = current_type(reader.get(), MF_SOURCE_READER_FIRST_VIDEO_STREAM);
            UINT64 size = 0;
            current->GetUINT64(MF_MT_FRAME_SIZE, &size);
            // The attribute packs the width into the upper 32 bits and the height into the lower
            // 32, so 160x120 is (160 << 32) | 120.
            EXPECT_EQ(size, (160ull << 32) | 120);
            // NV12 has one byte per pixel in its luma rows, so a stride equal to the width means
            // rows without padding.
            EXPECT_EQ(uint32_of(current.get(), MF_MT_DEFAULT_STRIDE), 160u);
        }
        if (read.sample) {
            // Each picture in its own size: the first ten 96x64, the rest 160x120.
            DWORD expected = index < 10 ? 96u * 64 * 3 / 2 : 160u * 120 * 3 / 2;
            // NV12 takes one and a half bytes per pixel: 9216 bytes for 96x64 and 28800 for
            // 160x120. A picture scaled to the other size, or padded, fails here.
            EXPECT_EQ(sample_bytes(read.sample.get()), expected) << index;
            ++index;
        }
        if (read.flags & MF_SOURCE_READERF_ENDOFSTREAM) break;
    }
    EXPECT_EQ(index, 20);
    // Comparing the whole list catches a missing flag, a late one and a repeated one alike.
    EXPECT_EQ(flagged, std::vector<int>{10});
}

TEST(ReaderTypeChanges, NewAudioFormatComesWithTheFlagOnItsFirstSample) {
    std::string path = rate_change_clip().whole;
    ASSERT_FALSE(path.empty());
    ComRef<IMFSourceReader> reader = open_reader(path);
    ASSERT_TRUE(reader);
    ASSERT_EQ(decode_as(reader.get(), MF_SOURCE_READER_FIRST_AUDIO_STREAM, MFAudioFormat_PCM), S_OK);
    ComRef<IMFMediaType> first = current_type(reader.get(), MF_SOURCE_READER_FIRST_AUDIO_STREAM);
    EXPECT_EQ(uint32_of(first.get(), MF_MT_AUDIO_SAMPLES_PER_SECOND), 44100u);
    EXPECT_EQ(uint32_of(first.get(), MF_MT_AUDIO_NUM_CHANNELS), 1u);
    int changes = 0;
    double seconds = 0;  // each buffer at the rate of its own type
    // The values for the first format, 16-bit mono at 2 bytes per frame. They hold until a read
    // carries the change flag.
    UINT32 rate = 44100, block = 2;
    for (int guard = 0; guard < 1000; ++guard) {
        ReadOutcome read = read_one(reader.get(), MF_SOURCE_READER_FIRST_AUDIO_STREAM);
        ASSERT_EQ(read.status, S_OK);
        if (read.flags & MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED) {
            ++changes;
            ComRef<IMFMediaType> current = current_type(reader.get(), MF_SOURCE_READER_FIRST_AUDIO_STREAM);
            // Rate and block are replaced before this read's sample is measured, since that sample
            // is already in the new format. Measured by the old values, half a second of 48000 Hz
            // stereo (96000 bytes) would count as about 1.09 seconds.
            rate = uint32_of(current.get(), MF_MT_AUDIO_SAMPLES_PER_SECOND);
            block = uint32_of(current.get(), MF_MT_AUDIO_BLOCK_ALIGNMENT);
            EXPECT_EQ(rate, 48000u);
            EXPECT_EQ(uint32_of(current.get(), MF_MT_AUDIO_NUM_CHANNELS), 2u);
        }
        if (read.sample) seconds += static_cast<double>(sample_bytes(read.sample.get()) / block) / rate;
        if (read.flags & MF_SOURCE_READERF_ENDOFSTREAM) break;
    }
    EXPECT_EQ(changes, 1);
    // Two channels of two bytes each, taken from the type that came with the change.
    EXPECT_EQ(block, 4u);
    EXPECT_NEAR(seconds, 1.0, 0.1);
}

// ---- PCM of every width ----

class PcmWidths : public ::testing::TestWithParam<std::pair<int, bool>> {};

// Asked for 16-bit PCM, every width gives the same 16-bit samples, exactly.
TEST_P(PcmWidths, SixteenBitRequestConvertsTheStoredSamples) {
    // The width alone does not identify a case: 32 bits occurs both as integer and as float.
    auto [bits, is_float] = GetParam();
    std::string path = width_wav(bits, is_float);
    ASSERT_FALSE(path.empty());
    ComRef<IMFSourceReader> reader = open_reader(path);
    ASSERT_TRUE(reader);
    ASSERT_EQ(decode_as(reader.get(), MF_SOURCE_READER_FIRST_AUDIO_STREAM, MFAudioFormat_PCM), S_OK);
    std::vector<std::int16_t> samples;
    for (int guard = 0; guard < 10000; ++guard) {
        ReadOutcome read = read_one(reader.get(), MF_SOURCE_READER_FIRST_AUDIO_STREAM);
        ASSERT_EQ(read.status, S_OK);
        if (read.sample) {
            ComRef<IMFMediaBuffer> buffer;
            ASSERT_EQ(read.sample->ConvertToContiguousBuffer(buffer.put()), S_OK);
            BYTE* data = nullptr;
            DWORD length = 0;
            ASSERT_EQ(buffer->Lock(&data, nullptr, &length), S_OK);
            // Each pair of bytes is joined low byte first, so 0x34 0x12 becomes 0x1234 and 0xFF
            // 0xFF becomes -1. Writing the bound as i + 1 < length leaves out an odd last byte and
            // also holds for an empty buffer, where length - 1 would wrap around.
            for (DWORD i = 0; i + 1 < length; i += 2)
                samples.push_back(static_cast<std::int16_t>(data[i] | (data[i + 1] << 8)));
            // The data pointer is valid only while the buffer is locked, so the samples are copied
            // out before this call.
            buffer->Unlock();
        }
        if (read.flags & MF_SOURCE_READERF_ENDOFSTREAM) break;
    }
    // The count must match before values are compared, otherwise a reader that drops the tail
    // would pass on the samples it did deliver. The loop after it stops at the first difference,
    // which gives one message instead of one per frame.
    ASSERT_EQ(samples.size(), static_cast<std::size_t>(width_wav_frames));
    for (std::size_t f = 0; f < samples.size(); ++f)
        if (samples[f] != width_wav_sample(static_cast<std::int64_t>(f))) FAIL() << "frame " << f << ": " << samples[f];
    ComRef<IMFMediaType> current = current_type(reader.get(), MF_SOURCE_READER_FIRST_AUDIO_STREAM);
    EXPECT_EQ(uint32_of(current.get(), MF_MT_AUDIO_BITS_PER_SAMPLE), 16u);
}

INSTANTIATE_TEST_SUITE_P(Wav, PcmWidths,
                         ::testing::Values(std::pair{8, false}, std::pair{16, false}, std::pair{24, false},
                                           std::pair{32, false}, std::pair{32, true}),
                         [](const ::testing::TestParamInfo<std::pair<int, bool>>& info) {
                             // The suffix keeps the two 32-bit cases apart, as gtest requires
                             // unique names within a suite.
                             return std::to_string(info.param.first) + (info.param.second ? "_float" : "_integer");
                         });

// ---- decode times ----

struct TimelineCase {
    const char* name;
    int delay;
    // The three lists run in parallel, one entry per packet in decode order.
    std::vector<std::int64_t> pts, stored_dts, expected;  // stored_dts: -1 for none
};

TEST(DecodeTimeline, DerivedTimesIncreaseAndNeverPassThePresentationTime) {
    constexpr std::int64_t none = -1;
    // In the first two rows the times are the sorted presentation times moved back by the delay:
    // with a delay of 2 and 40 ms frames the first packet gets 0 - 2 * 40 = -80, the second -40,
    // and the third the smallest presentation time, 0. With depth 0 and times 0, 3, 1, 2, the 3 is
    // used up before 1 arrives, so the last two packets step on by one to 4 and 5, past their own
    // presentation times.
    const TimelineCase cases[] = {
        // libx264 -bf 2 in Matroska, 40 ms frames: FFmpeg stores decode times from the third packet on.
        {"matroska_from_the_third",
         2,
         {0, 120, 40, 80, 160, 280, 200, 240},
         {none, none, 0, 40, 80, 120, 160, 200},
         {-80, -40, 0, 40, 80, 120, 160, 200}},
        {"none_stored",
         2,
         {0, 120, 40, 80, 160, 280, 200, 240},
         {none, none, none, none, none, none, none, none},
         {-80, -40, 0, 40, 80, 120, 160, 200}},
        {"no_reordering", 0, {5, 6, 7}, {none, none, none}, {5, 6, 7}},
        // A declared depth too small for the stream: still strictly increasing.
        {"depth_too_small", 0, {0, 3, 1, 2}, {none, none, none, none}, {0, 3, 4, 5}},
        {"stored_kept", 1, {10, 30, 20}, {0, 5, 6}, {0, 5, 6}},
    };
    for (const TimelineCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own timeline, because next() depends on the packets it was given
        // before.
        mfx::DecodeTimeline timeline;
        std::vector<std::int64_t> got;
        for (std::size_t i = 0; i < c.pts.size(); ++i)
            got.push_back(timeline.next(c.pts[i], c.stored_dts[i], none, 40, c.delay));
        EXPECT_EQ(got, c.expected);
        // After a reset the same packets give the same times.
        timeline.reset();
        // In the first row this pass has to begin at -80 again. A timeline that still remembered
        // the 200 at the end of the first pass could not give that and keep increasing.
        for (std::size_t i = 0; i < c.pts.size(); ++i)
            EXPECT_EQ(timeline.next(c.pts[i], c.stored_dts[i], none, 40, c.delay), c.expected[i]);
    }
}

// ---- a stream without a frame rate ----

TEST(ReaderNativeTypes, TrackWithoutSamplesHasNoFrameRate) {
    std::string path = empty_video_track_clip();
    ASSERT_FALSE(path.empty());
    ComRef<IMFSourceReader> reader = open_reader(path);
    ASSERT_TRUE(reader);
    ComRef<IMFMediaType> native = native_type(reader.get(), MF_SOURCE_READER_FIRST_VIDEO_STREAM);
    // Starts at 0 so that the failure message prints a defined value; it shows the upper half as
    // numerator and the lower as denominator.
    UINT64 rate = 0;
    EXPECT_EQ(native->GetUINT64(MF_MT_FRAME_RATE, &rate), MF_E_ATTRIBUTENOTFOUND)
        << (rate >> 32) << "/" << (rate & ~0u);
    UINT64 size = 0;
    EXPECT_EQ(native->GetUINT64(MF_MT_FRAME_SIZE, &size), S_OK);
    // The track states its picture size even though it holds no sample, so only the frame rate is
    // absent.
    EXPECT_EQ(size, (64ull << 32) | 48);
}

// ---- the error flag ----

TEST(ReaderErrorFlag, InjectedErrorGivesTheFlagAndNoSampleFromThenOn) {
    // Declared before the reader, so it is destroyed after it.
    mfx::ScopedFaults faults;
    std::string path = width_wav(16, false);
    ASSERT_FALSE(path.empty());
    ComRef<IMFSourceReader> reader = open_reader(path);
    ASSERT_TRUE(reader);
    ASSERT_EQ(decode_as(reader.get(), MF_SOURCE_READER_FIRST_AUDIO_STREAM, MFAudioFormat_PCM), S_OK);
    // Set once the stream is configured, with 2 naming the read at which the fault begins: the
    // first read still delivers a sample and the second does not.
    mfx::inject_fault("IMFSourceReader::ReadSample:MF_SOURCE_READERF_ERROR", E_FAIL, 2);
    ReadOutcome first = read_one(reader.get(), MF_SOURCE_READER_FIRST_AUDIO_STREAM);
    EXPECT_EQ(first.status, S_OK);
    EXPECT_TRUE(first.sample);
    // Several reads show that the error lasts and is not reported just once.
    for (int i = 0; i < 3; ++i) {
        ReadOutcome read = read_one(reader.get(), MF_SOURCE_READER_FIRST_AUDIO_STREAM);
        EXPECT_EQ(read.status, S_OK);
        // The flags must equal the error flag exactly, so no end-of-stream flag comes with it and
        // the status stays S_OK. A read loop that waits only for the end of the stream would never
        // finish.
        EXPECT_EQ(read.flags, static_cast<DWORD>(MF_SOURCE_READERF_ERROR));
        EXPECT_FALSE(read.sample);
    }
}

}  // namespace
