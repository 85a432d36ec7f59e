// The work-alike's source reader driven directly: native types, output types,
// compressed samples as stored (what `mux` copies), rewinding, and the list of
// containers it accepts. Checked against ffprobe.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include <sys/stat.h>

#include "base/buffer_lock.h"
#include "base/com_ref.h"
#include "base/media_foundation.h"
#include "platform/ffmpeg/core/fault_control.h"
#include "platform/ffmpeg/reader/source_reader.h"
#include "platform/os.h"
#include "support/document.h"
#include "support/ffmpeg_tools.h"
#include "support/files.h"
#include "support/host.h"
#include "support/reader_fixtures.h"
#include "support/shared_clips.h"
#include "support/stop_request.h"

namespace {

// A reader as the commands open one: the file as a byte stream, the reader on it.
HRESULT open_reader(const std::string& path, IMFAttributes* attributes, ComRef<IMFSourceReader>& reader) {
    // The stream is a local reference, released on return, so the reader has to hold the file on
    // its own from then on. If the file cannot be opened, the error is returned and the caller's
    // reader is left as it was.
    ComRef<IMFByteStream> stream;
    HRESULT status = MFCreateFile(MF_ACCESSMODE_READ, MF_OPENMODE_FAIL_IF_NOT_EXIST, MF_FILEFLAGS_NONE,
                                  os::utf8_to_wide(path).c_str(), stream.put());
    if (FAILED(status)) return status;
    return MFCreateSourceReaderFromByteStream(stream.get(), attributes, reader.put());
}

// The first video stream asked for as NV12; the reader's answer.
HRESULT ask_for_nv12(IMFSourceReader* reader) {
    // Two attributes are enough: the size and rate are left for the reader to fill in. The status
    // is returned unchecked because the tests compare it with an expected refusal as well as with
    // success.
    ComRef<IMFMediaType> nv12;
    MFCreateMediaType(nv12.put());
    nv12->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    nv12->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
    return reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, nv12.get());
}

// Gives each test a new reader on one common clip, so that a selection, output type or position
// set by one test cannot leak into the next.
class SourceReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without a clip every later check would fail in a confusing way, so the test stops here.
        ASSERT_FALSE(path_.empty());
        ComRef<IMFAttributes> attributes;
        ASSERT_EQ(MFCreateAttributes(attributes.put(), 1), S_OK);
        attributes->SetUINT32(MF_SOURCE_READER_ENABLE_ADVANCED_VIDEO_PROCESSING, 1);
        ASSERT_EQ(open_reader(path_, attributes.get(), reader_), S_OK);
    }

    // Builds a partial type from a major type and a subtype. Tests add what else they need, and
    // some combine a pair that does not belong together to see it refused.
    ComRef<IMFMediaType> type_of(const GUID& major, const GUID& subtype) {
        ComRef<IMFMediaType> type;
        MFCreateMediaType(type.put());
        type->SetGUID(MF_MT_MAJOR_TYPE, major);
        type->SetGUID(MF_MT_SUBTYPE, subtype);
        return type;
    }

    // The order matters: deselecting everything after selecting the stream would switch it off
    // again. Streams left selected would otherwise take part in the reading.
    void only(DWORD stream) {
        reader_->SetStreamSelection(MF_SOURCE_READER_ALL_STREAMS, FALSE);
        reader_->SetStreamSelection(stream, TRUE);
    }

    // The tests lean on these settings: a fractional rate to catch rounding, -bf 2 so that decode
    // and presentation times differ, and stereo at 44100 Hz to check that neither is converted.
    // The clip lasts one second, about 30 pictures.
    const std::string path_ =
        shared_clip("source_reader.mp4",
                    "-f lavfi -i testsrc=size=96x64:rate=30000/1001 -f lavfi -i sine=sample_rate=44100 -t 1 "
                    "-pix_fmt yuv420p -c:v libx264 -bf 2 -g 10 -c:a aac -ac 2");
    // Declared before the reader, so it is built first and outlives it: members are destroyed in
    // reverse order.
    mfx::ScopedFaults faults_;
    ComRef<IMFSourceReader> reader_;
};

TEST_F(SourceReaderTest, NativeTypesDescribeTheStreams) {
    ComRef<IMFMediaType> video;
    ASSERT_EQ(reader_->GetNativeMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, video.put()), S_OK);
    GUID guid{};
    video->GetGUID(MF_MT_MAJOR_TYPE, &guid);
    EXPECT_EQ(guid, MFMediaType_Video);
    video->GetGUID(MF_MT_SUBTYPE, &guid);
    EXPECT_EQ(guid, MFVideoFormat_H264);
    // Sizes and ratios are two 32-bit numbers in one 64-bit value, the width or numerator in the
    // upper half. 96x64 is therefore (96 << 32) | 64.
    UINT64 packed = 0;
    video->GetUINT64(MF_MT_FRAME_SIZE, &packed);
    EXPECT_EQ(packed, (96ull << 32) | 64);
    video->GetUINT64(MF_MT_FRAME_RATE, &packed);
    // The rate must stay the exact ratio 30000/1001; a rounded 29.97 would drift against the
    // stored times.
    EXPECT_EQ(packed, (30000ull << 32) | 1001);
    UINT32 size = 0;
    ASSERT_EQ(video->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size), S_OK);
    // ffprobe answers in text, so the number is turned into a string for the comparison. The blob
    // must be as long as the codec data stored in the file.
    EXPECT_EQ(std::to_string(size), ffprobe_value(path_, "-select_streams v:0 -show_entries stream=extradata_size"));

    ComRef<IMFMediaType> audio;
    ASSERT_EQ(reader_->GetNativeMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, 0, audio.put()), S_OK);
    audio->GetGUID(MF_MT_SUBTYPE, &guid);
    EXPECT_EQ(guid, MFAudioFormat_AAC);
    UINT32 value = 0;
    audio->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &value);
    EXPECT_EQ(value, 44100u);
    audio->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &value);
    EXPECT_EQ(value, 2u);
    // The audio type carries its codec data under the same attribute as the video type, despite
    // the attribute's name.
    EXPECT_EQ(audio->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size), S_OK);  // AudioSpecificConfig
    EXPECT_EQ(std::to_string(size), ffprobe_value(path_, "-select_streams a:0 -show_entries stream=extradata_size"));

    ComRef<IMFMediaType> none;
    // A stream has a single native type, so index 1 is already past the end. That is a different
    // answer from the one for a stream number that does not exist.
    EXPECT_EQ(reader_->GetNativeMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 1, none.put()), MF_E_NO_MORE_TYPES);
    EXPECT_EQ(reader_->GetNativeMediaType(7, 0, none.put()), MF_E_INVALIDSTREAMNUMBER);
    // Neither failed call may hand out a type.
    EXPECT_FALSE(none);

    PROPVARIANT duration;
    PropVariantInit(&duration);
    ASSERT_EQ(reader_->GetPresentationAttribute(MF_SOURCE_READER_MEDIASOURCE, MF_PD_DURATION, &duration), S_OK);
    EXPECT_EQ(duration.vt, VT_UI8);
    // The duration is in 100 ns units, so dividing by 10,000,000 gives seconds. It is printed with
    // six decimals to match ffprobe's text exactly.
    EXPECT_EQ(format_double("%.6f", duration.uhVal.QuadPart / 1e7),
              ffprobe_value(path_, "-show_entries format=duration"));
}

TEST_F(SourceReaderTest, Nv12OutputTypeAndBuffers) {
    only(MF_SOURCE_READER_FIRST_VIDEO_STREAM);
    // The request names no size or stride; the checks that follow show what the reader filled in.
    ASSERT_EQ(reader_->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr,
                                           type_of(MFMediaType_Video, MFVideoFormat_NV12).get()),
              S_OK);
    ComRef<IMFMediaType> current;
    ASSERT_EQ(reader_->GetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, current.put()), S_OK);
    UINT32 stride = 0;
    ASSERT_EQ(current->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride), S_OK);
    // The stride equals the width, so rows follow one another without padding and the length check
    // below can be exact.
    EXPECT_EQ(stride, 96u);
    UINT64 packed = 0;
    current->GetUINT64(MF_MT_FRAME_SIZE, &packed);
    EXPECT_EQ(packed, (96ull << 32) | 64);

    DWORD flags = 0;
    // Starts at -1 so that a call that never wrote the time could not pass as the expected 0.
    LONGLONG time = -1;
    ComRef<IMFSample> sample;
    ASSERT_EQ(reader_->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &flags, &time, sample.put()), S_OK);
    ASSERT_TRUE(sample);
    EXPECT_EQ(time, 0);
    ComRef<IMFMediaBuffer> buffer;
    ASSERT_EQ(sample->ConvertToContiguousBuffer(buffer.put()), S_OK);
    BYTE* data = nullptr;
    DWORD length = 0;
    ASSERT_EQ(buffer->Lock(&data, nullptr, &length), S_OK);
    // NV12 has a full luma plane and half as much again for chroma: 96 x 64 = 6144, plus 3072,
    // makes 9216 bytes.
    EXPECT_EQ(length, 96u * 64 * 3 / 2);
    buffer->Unlock();

    // A type that is neither NV12 nor the native one is refused.
    EXPECT_EQ(reader_->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr,
                                           type_of(MFMediaType_Video, MFAudioFormat_PCM).get()),
              MF_E_INVALIDMEDIATYPE);
    // NV12 is a valid subtype, but the major type says audio, so the reader has to check the two
    // together.
    EXPECT_EQ(reader_->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr,
                                           type_of(MFMediaType_Audio, MFVideoFormat_NV12).get()),
              MF_E_INVALIDMEDIATYPE);
}

TEST_F(SourceReaderTest, PcmOutputKeepsRateAndChannels) {
    only(MF_SOURCE_READER_FIRST_AUDIO_STREAM);
    ComRef<IMFMediaType> pcm = type_of(MFMediaType_Audio, MFAudioFormat_PCM);
    // Rate and channel count are left out of the request on purpose: the checks below expect those
    // of the source.
    pcm->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
    ASSERT_EQ(reader_->SetCurrentMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, nullptr, pcm.get()), S_OK);
    ComRef<IMFMediaType> current;
    ASSERT_EQ(reader_->GetCurrentMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, current.put()), S_OK);
    UINT32 value = 0;
    current->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &value);
    EXPECT_EQ(value, 44100u);
    current->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &value);
    EXPECT_EQ(value, 2u);
    current->GetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, &value);
    // Two channels of two bytes each make a frame of 4 bytes.
    EXPECT_EQ(value, 4u);
    // Reading a stream that is not selected is refused.
    DWORD flags = 0;
    LONGLONG time = 0;
    ComRef<IMFSample> sample;
    // only() left the audio stream as the one selected, so the video stream exists but may not be
    // read.
    EXPECT_EQ(reader_->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &flags, &time, sample.put()),
              MF_E_INVALIDREQUEST);
}

// One compressed sample as the reader delivered it, with times in 100 ns units, in a form that can
// be set beside ffprobe's packet list.
struct StoredPacket {
    LONGLONG time, decode_time, duration;
    DWORD size;
    bool key;
};

// Collects the samples of the first video stream in the order they arrive, which is decode order
// when the stored type is set. A failed read ends the list early without a message, and the caller
// notices it by comparing the count with ffprobe's.
std::vector<StoredPacket> read_compressed(IMFSourceReader* reader) {
    std::vector<StoredPacket> packets;
    // The bound turns a reader that never reports the end into a failed test instead of a hang.
    for (int guard = 0; guard < 100000; ++guard) {
        DWORD flags = 0;
        LONGLONG time = 0;
        ComRef<IMFSample> sample;
        if (FAILED(reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &flags, &time, sample.put())))
            break;
        // A successful read need not carry a sample; at the end of the stream there may be just
        // the flag.
        if (sample) {
            StoredPacket p{};
            p.time = time;
            // If the sample has no decode time this stays 0. The presentation time is not put in
            // its place, so a missing attribute shows up in the comparison.
            UINT64 dts = 0;
            sample->GetUINT64(MFSampleExtension_DecodeTimestamp, &dts);
            p.decode_time = static_cast<LONGLONG>(dts);
            sample->GetSampleDuration(&p.duration);
            sample->GetTotalLength(&p.size);
            UINT32 clean = 0;
            sample->GetUINT32(MFSampleExtension_CleanPoint, &clean);
            p.key = clean != 0;
            packets.push_back(p);
        }
        // Tested after the sample is stored, so that a sample delivered together with the end flag
        // is not lost.
        if (flags & MF_SOURCE_READERF_ENDOFSTREAM) break;
    }
    return packets;
}

// Turns ffprobe's decimal seconds into 100 ns units. It rounds to the nearest because a decimal
// such as 0.033367 has no exact double, and cutting it off could give 333669 in place of 333670.
LONGLONG hundred_ns(const std::string& seconds) {
    return std::llround(std::strtod(seconds.c_str(), nullptr) * 1e7);
}

TEST_F(SourceReaderTest, NativeTypeGivesTheStoredSamples) {
    only(MF_SOURCE_READER_FIRST_VIDEO_STREAM);
    ComRef<IMFMediaType> native;
    reader_->GetNativeMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, native.put());
    // Setting the native type as the output asks for the samples undecoded.
    ASSERT_EQ(reader_->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, native.get()), S_OK);
    std::vector<StoredPacket> packets = read_compressed(reader_.get());

    std::vector<std::string> pts = ffprobe_values(path_, "-select_streams v:0 -show_entries packet=pts_time");
    std::vector<std::string> dts = ffprobe_values(path_, "-select_streams v:0 -show_entries packet=dts_time");
    std::vector<std::string> size = ffprobe_values(path_, "-select_streams v:0 -show_entries packet=size");
    std::vector<std::string> flags = ffprobe_values(path_, "-select_streams v:0 -show_entries packet=flags");
    ASSERT_EQ(packets.size(), pts.size());
    ASSERT_EQ(dts.size(), pts.size());
    bool saw_reordering = false;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        // ffprobe prints six decimals, that is steps of 10 units, so a difference of up to 10 is
        // allowed. The second picture at 333667 is printed as 0.033367, which reads back as
        // 333670.
        EXPECT_NEAR(packets[i].time, hundred_ns(pts[i]), 10);
        EXPECT_NEAR(packets[i].decode_time, hundred_ns(dts[i]), 10);
        EXPECT_EQ(std::to_string(packets[i].size), size[i]);
        // ffprobe marks key packets with a K in the flags.
        EXPECT_EQ(packets[i].key, flags[i].find('K') != std::string::npos);
        // One picture at 30000/1001 per second lasts 10,000,000 x 1001 / 30000 = 333666.7 units,
        // with one unit allowed for rounding.
        EXPECT_NEAR(packets[i].duration, 333667, 1);
        // Without this the test could pass on a clip where both times are the same, and a reader
        // that mixed them up would go unnoticed.
        if (packets[i].time != packets[i].decode_time) saw_reordering = true;
    }
    EXPECT_TRUE(saw_reordering);  // B-frames: decode times are not the presentation times
}

TEST_F(SourceReaderTest, RewindGivesTheSameSamplesAgain) {
    only(MF_SOURCE_READER_FIRST_VIDEO_STREAM);
    ASSERT_EQ(reader_->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr,
                                           type_of(MFMediaType_Video, MFVideoFormat_NV12).get()),
              S_OK);
    // Reads on from the current position and returns the times of the samples. The limit counts
    // reads, not samples, and the end of the stream or a failure stops it sooner.
    auto read_times = [&](int limit) {
        std::vector<LONGLONG> times;
        for (int i = 0; i < limit; ++i) {
            DWORD flags = 0;
            LONGLONG time = 0;
            ComRef<IMFSample> sample;
            if (FAILED(
                    reader_->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &flags, &time, sample.put())))
                break;
            if (sample) times.push_back(time);
            if (flags & MF_SOURCE_READERF_ENDOFSTREAM) break;
        }
        return times;
    };
    // 1000 is far more than the clip's 30 or so pictures, so this reads to the end. The list is
    // the reference for the read after the second rewind.
    std::vector<LONGLONG> whole = read_times(1000);
    EXPECT_EQ(std::to_string(whole.size()),
              ffprobe_value(path_, "-select_streams v:0 -count_frames -show_entries stream=nb_read_frames"));
    // PropVariantInit clears the whole value, so with the type set to VT_I8 the position is 0, the
    // start of the clip. With GUID_NULL as the time format the position counts in 100 ns units.
    PROPVARIANT start;
    PropVariantInit(&start);
    start.vt = VT_I8;
    // Rewinding from the end and from the middle.
    ASSERT_EQ(reader_->SetCurrentPosition(GUID_NULL, start), S_OK);
    // Stops part way, with pictures still to come and perhaps some held in the decoder. The second
    // rewind must drop them, or the next list would begin with leftovers.
    EXPECT_EQ(read_times(7).size(), 7u);
    ASSERT_EQ(reader_->SetCurrentPosition(GUID_NULL, start), S_OK);
    EXPECT_EQ(read_times(1000), whole);
}

// Once the process is asked to stop, the reader's long work ends at once: reads,
// opening and rewinding fail with ERROR_OPERATION_ABORTED's code; when the request is
// forgotten the same reader reads on. A real signal wakes the stop watcher thread:
// run under ThreadSanitizer too.
class ThreadedSourceReaderStop : public SourceReaderTest {
protected:
    // The stop signals blocked before the reader starts any thread of its own.
    void SetUp() override {
        // A new thread inherits the signal mask of the one that starts it, so this has to run
        // before the base class opens a reader. Signals blocked later would still reach threads
        // already running.
        os::harden_process();
        SourceReaderTest::SetUp();
    }
};

TEST_F(ThreadedSourceReaderStop, StopEndsReadsOpensAndRewinds) {
    constexpr HRESULT aborted = static_cast<HRESULT>(0x800703E3u);
    only(MF_SOURCE_READER_FIRST_VIDEO_STREAM);
    // The samples as stored, as `mux` reads them: no decoder threads, whose own
    // locking ThreadSanitizer cannot see in the uninstrumented library.
    ComRef<IMFMediaType> native;
    reader_->GetNativeMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, native.put());
    ASSERT_EQ(reader_->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, native.get()), S_OK);
    {
        // The request lasts as long as this object. The inner block ends it, which is what lets
        // the last read succeed.
        StopRequest stop;
        DWORD flags = 0;
        LONGLONG time = 0;
        ComRef<IMFSample> sample;
        EXPECT_EQ(reader_->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &flags, &time, sample.put()),
                  aborted);
        EXPECT_FALSE(sample);
        ComRef<IMFSourceReader> other;
        // A new reader is refused as well, so the request counts for the process and not just for
        // a reader that was already open.
        EXPECT_EQ(open_reader(path_, nullptr, other), aborted);
        PROPVARIANT start;
        PropVariantInit(&start);
        start.vt = VT_I8;
        start.hVal.QuadPart = 0;
        // The refused rewind must also leave the reader usable, as the read after the block shows.
        EXPECT_EQ(reader_->SetCurrentPosition(GUID_NULL, start), aborted);
    }
    DWORD flags = 0;
    LONGLONG time = 0;
    ComRef<IMFSample> sample;
    // The same call as the first one in the block, with the request gone. The abort was not
    // remembered as an error of the stream.
    EXPECT_EQ(reader_->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &flags, &time, sample.put()), S_OK);
    EXPECT_TRUE(sample);
}

TEST(SourceReaderFormats, OnlyTheListedContainersAreAccepted) {
    // These are the names ffmpeg's demuxers go by. Some are comma-separated lists and are passed
    // whole, the way the library reports them.
    for (const char* name :
         {"mov,mp4,m4a,3gp,3g2,mj2", "mp3", "aac", "wav", "asf", "avi", "mpegts", "flac", "matroska,webm"})
        EXPECT_TRUE(mfx::container_format_allowed(name)) << name;
    // Several of these, such as hls, concat and dash, open further files or addresses that their
    // input names. Others resemble an accepted name: mpegtsraw begins with mpegts and mov_ref with
    // mov, so matching by prefix would let them in.
    for (const char* name : {"hls", "concat", "image2", "image2pipe", "mpegtsraw", "ffmetadata", "tee", "lavfi", "dash",
                             "mov_ref", "", "movie"})
        EXPECT_FALSE(mfx::container_format_allowed(name)) << name;
    // A missing name has to be refused and not dereferenced.
    EXPECT_FALSE(mfx::container_format_allowed(nullptr));
}

// The resolver finds a handler by the name's extension, else by the stream's MIME
// type; without one, or with one that cannot read the file, only the flag that asks
// for every handler opens it.
TEST(SourceResolution, AHandlerByNameOrContentTypeOrEveryHandlerOnRequest) {
    // Every row opens a copy of this one clip, so the outcomes depend on the name, the content
    // type and the flag, not on the contents.
    const std::string clip =
        shared_clip("resolve.mp4", "-f lavfi -i testsrc2=size=64x48:rate=10:duration=0.3 -c:v libx264");
    ASSERT_FALSE(clip.empty());
    constexpr DWORD any_handler = MF_RESOLUTION_CONTENT_DOES_NOT_HAVE_TO_MATCH_EXTENSION_OR_MIME_TYPE;
    // A null content_type means that the attribute is not set at all.
    struct Case {
        const char* name;
        const wchar_t* content_type;
        DWORD flags;
        HRESULT expected;
    };
    // clip.M4V shows that case does not matter, and clip.mp4.d/clip that a dot in a directory's
    // name is no extension. clip.mkv has a handler, but for another container: it fails, and a
    // matching content type does not rescue it.
    const Case cases[] = {
        {"clip.mp4", nullptr, 0, S_OK},
        {"clip.M4V", nullptr, 0, S_OK},
        {"clip", nullptr, 0, MF_E_UNSUPPORTED_BYTESTREAM_TYPE},
        {"clip.bin", nullptr, 0, MF_E_UNSUPPORTED_BYTESTREAM_TYPE},
        {"clip.mkv", nullptr, 0, MF_E_UNSUPPORTED_BYTESTREAM_TYPE},
        {"clip.mp4.d/clip", nullptr, 0, MF_E_UNSUPPORTED_BYTESTREAM_TYPE},
        {"clip", L"video/mp4", 0, S_OK},
        {"clip", L"audio/mpeg", 0, MF_E_UNSUPPORTED_BYTESTREAM_TYPE},
        {"clip.mkv", L"video/mp4", 0, MF_E_UNSUPPORTED_BYTESTREAM_TYPE},  // the name's handler is the one tried
        {"clip", nullptr, any_handler, S_OK},
        {"clip.mkv", nullptr, any_handler, S_OK},
    };
    TempDir dir;
    // Needed for the row whose file lies in a directory with an extension-like name.
    ASSERT_EQ(mkdir(dir.file("clip.mp4.d").c_str(), 0700), 0);
    ComRef<IMFSourceResolver> resolver;
    ASSERT_EQ(MFCreateSourceResolver(resolver.put()), S_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring path = os::utf8_to_wide(dir.file(c.name));
        ASSERT_TRUE(write_file(dir.file(c.name), read_file(clip)));
        ComRef<IMFByteStream> stream;
        ASSERT_EQ(MFCreateFile(MF_ACCESSMODE_READ, MF_OPENMODE_FAIL_IF_NOT_EXIST, MF_FILEFLAGS_NONE, path.c_str(),
                               stream.put()),
                  S_OK);
        ComRef<IMFAttributes> stream_attributes;
        ASSERT_EQ(stream->QueryInterface(IID_IMFAttributes, stream_attributes.put_void()), S_OK);
        // The stream must know the path it was created from, since the resolver takes the
        // extension from it. The string is allocated for the caller, who frees it with
        // CoTaskMemFree.
        wchar_t* origin = nullptr;
        ASSERT_EQ(stream_attributes->GetAllocatedString(MF_BYTESTREAM_ORIGIN_NAME, &origin, nullptr), S_OK);
        EXPECT_EQ(std::wstring(origin), path);
        CoTaskMemFree(origin);
        // Set before the stream is handed on, because the type is looked at when a handler is
        // chosen.
        if (c.content_type) stream_attributes->SetString(MF_BYTESTREAM_CONTENT_TYPE, c.content_type);

        // The reader on the stream resolves it as the resolver does without a URL or flags.
        ComRef<IMFSourceReader> reader;
        // The call that makes a reader from a stream has no parameter for resolution flags, so the
        // rows with a flag can be tried through the resolver alone.
        if (c.flags == 0) {
            EXPECT_EQ(MFCreateSourceReaderFromByteStream(stream.get(), nullptr, reader.put()), c.expected);
        }
        MF_OBJECT_TYPE type = MF_OBJECT_INVALID;
        ComRef<IUnknown> object;
        ASSERT_EQ(resolver->CreateObjectFromByteStream(stream.get(), nullptr, MF_RESOLUTION_MEDIASOURCE | c.flags,
                                                       nullptr, &type, object.put()),
                  c.expected);
        // The refused rows produced no object, so there is nothing further to examine.
        if (FAILED(c.expected)) continue;
        EXPECT_EQ(type, MF_OBJECT_MEDIASOURCE);
        ComRef<IMFMediaSource> source;
        ASSERT_EQ(object->QueryInterface(IID_IMFMediaSource, source.put_void()), S_OK);
        // Resolving alone does not show that the source works, so a reader is built on it and
        // asked for a video type.
        ASSERT_EQ(MFCreateSourceReaderFromMediaSource(source.get(), nullptr, reader.put()), S_OK);
        ComRef<IMFMediaType> native;
        EXPECT_EQ(reader->GetNativeMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, native.put()), S_OK);
        // The reader took the source over: no second reader gets it.
        ComRef<IMFSourceReader> second;
        EXPECT_EQ(MFCreateSourceReaderFromMediaSource(source.get(), nullptr, second.put()), MF_E_SHUTDOWN);
    }
    // A URL given to the resolver names the stream in place of the name it was created from.
    ComRef<IMFByteStream> stream;
    // The file without an extension from the table, which was refused when it had neither a
    // content type nor the flag. The URL in the next call is what makes the difference.
    ASSERT_EQ(MFCreateFile(MF_ACCESSMODE_READ, MF_OPENMODE_FAIL_IF_NOT_EXIST, MF_FILEFLAGS_NONE,
                           os::utf8_to_wide(dir.file("clip")).c_str(), stream.put()),
              S_OK);
    MF_OBJECT_TYPE type = MF_OBJECT_INVALID;
    ComRef<IUnknown> object;
    EXPECT_EQ(resolver->CreateObjectFromByteStream(stream.get(), L"named.mp4", MF_RESOLUTION_MEDIASOURCE, nullptr,
                                                   &type, object.put()),
              S_OK);
    ComRef<IMFMediaSource> source;
    ASSERT_EQ(object->QueryInterface(IID_IMFMediaSource, source.put_void()), S_OK);
    // The test shuts the source down itself this time. A later reader gets the same MF_E_SHUTDOWN
    // as for a source that another reader has taken over.
    EXPECT_EQ(source->Shutdown(), S_OK);
    ComRef<IMFSourceReader> reader;
    EXPECT_EQ(MFCreateSourceReaderFromMediaSource(source.get(), nullptr, reader.put()), MF_E_SHUTDOWN);
}

}  // namespace

namespace {

// Only advanced video processing turns pictures that a decoder does not give as NV12
// (anything but 8-bit 4:2:0) into NV12; the plain attribute converts only to RGB32
// on Windows, so for NV12 it allows no more than no attribute at all.
TEST(SourceReaderVideoProcessing, OnlyTheAdvancedKindMakesOtherPicturesNv12) {
    // The clip is 4:4:4, so its decoded pictures have full-size chroma planes and cannot be passed
    // on as NV12 without a conversion.
    TempDir dir;
    std::string path = dir.file("full_chroma.mp4");
    ASSERT_TRUE(
        run_ffmpeg("-f lavfi -i testsrc=size=64x48:rate=10 -t 0.5 -pix_fmt yuv444p -c:v libx264 " + shell_quote(path)));
    struct Case {
        const char* name;
        const GUID* attribute;  // null: no attribute store
        HRESULT expected;
    };
    const Case cases[] = {
        {"no attributes", nullptr, MF_E_INVALIDMEDIATYPE},
        {"video processing", &MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING, MF_E_INVALIDMEDIATYPE},
        {"advanced video processing", &MF_SOURCE_READER_ENABLE_ADVANCED_VIDEO_PROCESSING, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComRef<IMFAttributes> attributes;
        // Without an attribute the reference stays empty, and open_reader is given a null store.
        if (c.attribute) {
            MFCreateAttributes(attributes.put(), 1);
            attributes->SetUINT32(*c.attribute, 1);
        }
        ComRef<IMFSourceReader> reader;
        // Opening succeeds in all three cases. The difference appears when NV12 is asked for, so a
        // caller has to check that call too.
        ASSERT_EQ(open_reader(path, attributes.get(), reader), S_OK);
        EXPECT_EQ(ask_for_nv12(reader.get()), c.expected);
    }
}

// Pictures narrower than the scaler's vector blocks: the NV12 the reader gives is
// byte for byte what ffmpeg makes with the same scaler settings (the scaler once
// wrote a tiny picture's last luma row over its first chroma row, and past the
// picture's memory).
TEST(SourceReaderNv12, TinyPicturesConvertExactly) {
    // The sizes cover a picture narrow in width alone, two small in both directions, and one just
    // over 32 pixels wide, which leaves a remainder after a block of 32 or 16.
    for (const char* size : {"2x36", "4x4", "6x6", "34x6"}) {
        SCOPED_TRACE(size);
        TempDir dir;
        const std::string path = dir.file("tiny.mkv"), raw = dir.file("tiny.nv12");
        // ffv1 is lossless, so both ways of converting start from identical pictures, and yuv444p
        // makes sure that there is something to convert.
        ASSERT_TRUE(run_ffmpeg("-f lavfi -i testsrc=size=" + std::string(size) +
                               ":rate=5 -t 1 -pix_fmt yuv444p -c:v ffv1 " + shell_quote(path)));
        // The reference: ffmpeg's own conversion, written as bare pictures one after another. At
        // 4x4 a picture has 16 + 8 = 24 bytes, so the five pictures of the clip make 120.
        ASSERT_TRUE(run_ffmpeg("-i " + shell_quote(path) + " -vf scale=flags=bilinear,format=nv12 -f rawvideo " +
                               shell_quote(raw)));
        const std::string expected = read_file(raw);
        ComRef<IMFAttributes> attributes;
        MFCreateAttributes(attributes.put(), 1);
        attributes->SetUINT32(MF_SOURCE_READER_ENABLE_ADVANCED_VIDEO_PROCESSING, 1);
        ComRef<IMFSourceReader> reader;
        ASSERT_EQ(open_reader(path, attributes.get(), reader), S_OK);
        ASSERT_EQ(ask_for_nv12(reader.get()), S_OK);
        // The reader's pictures are joined in the same way, so one comparison covers all of them,
        // including their order and number.
        std::string pictures;
        for (;;) {
            DWORD flags = 0;
            ComRef<IMFSample> sample;
            ASSERT_EQ(
                reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &flags, nullptr, sample.put()),
                S_OK);
            if (sample) {
                ComRef<IMFMediaBuffer> buffer;
                ASSERT_EQ(sample->ConvertToContiguousBuffer(buffer.put()), S_OK);
                // Declared after the buffer and therefore destroyed first, so the buffer is
                // unlocked while the reference to it is still held.
                BufferLock lock(buffer.get());
                ASSERT_EQ(lock.status(), S_OK);
                pictures.append(reinterpret_cast<const char*>(lock.data()), lock.current_length());
            }
            if (flags & MF_SOURCE_READERF_ENDOFSTREAM) break;
        }
        // The sizes are compared first: a missing picture or padded rows then show up as two
        // numbers.
        ASSERT_EQ(pictures.size(), expected.size());
        // EXPECT_TRUE on the comparison keeps the raw bytes out of the failure message, where
        // EXPECT_EQ would print both strings.
        EXPECT_TRUE(pictures == expected);
    }
}

// A transport stream declares streams for a few bytes each, and every stream costs a
// decoder while the file is opened: the reader opens a few dozen at most.
TEST(SourceReaderStreams, TransportStreamStreamsAreCapped) {
    TempDir dir;
    const std::string path = dir.file("many.ts");
    // 1000 declared streams, far above what the reader may open. The file as a whole must still
    // open; the surplus is left out and not treated as an error.
    ASSERT_TRUE(write_file(path, many_stream_ts(1000)));
    ComRef<IMFSourceReader> reader;
    ASSERT_EQ(open_reader(path, nullptr, reader), S_OK);
    DWORD streams = 0;
    // Counts the streams by asking for the first native type of 0, 1, 2 and so on until the reader
    // refuses the number. The type is released after each step so that the next call starts with
    // an empty reference.
    for (ComRef<IMFMediaType> type; SUCCEEDED(reader->GetNativeMediaType(streams, 0, type.put())); type.reset())
        ++streams;
    // A range and not an exact count, so the cap can change without breaking the test. The lower
    // bound rules out a reader that passes by opening nothing.
    EXPECT_GE(streams, 1u);
    EXPECT_LE(streams, 64u);
}

}  // namespace
