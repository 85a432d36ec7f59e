// The AAC feeder against a sink writer that only records what it is given: sample
// times and durations, chunk sizes, the PCM bytes and the failure paths.
#include <atomic>
#include <cstring>

#include <gtest/gtest.h>

#include "audio/aac_feed.h"
#include "platform/ffmpeg/core/fault_control.h"

namespace {

// What one accepted WriteSample call carried, copied out of the sample so that a test can look at
// it after the feeder has let the sample go. Time and duration begin at -1, a value that none of
// the checks expects.
struct Written {
    DWORD stream;
    LONGLONG time, duration;
    std::vector<std::uint8_t> bytes;
};

// A reference-counted COM object that deletes itself when its count reaches zero. Besides the
// counting, WriteSample is the one call that does any work; the setup and finalize calls answer
// E_NOTIMPL, so a feeder that came to depend on them would get a failure here.
class RecordingSinkWriter final : public IMFSinkWriter {
public:
    std::vector<Written> written;
    // Compared with `calls`, which also counts the failing call and is not reset when a test
    // clears `written`. Since `calls` is at least 1 by then, 0 matches no call.
    int fail_at = 0;  // 1-based WriteSample call that fails, 0 for none
    HRESULT failure = static_cast<HRESULT>(0xC00D36B4u);
    int calls = 0;

    // COM asks that the out pointer be null when the interface is refused, so the caller is not
    // left with a stale one.
    HRESULT QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    // The new count is kept in a local because `refs_` is gone once the object has deleted itself.
    ULONG Release() override {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT AddStream(IMFMediaType*, DWORD*) override { return E_NOTIMPL; }
    HRESULT SetInputMediaType(DWORD, IMFMediaType*, IMFAttributes*) override { return E_NOTIMPL; }
    HRESULT BeginWriting() override { return E_NOTIMPL; }
    // The failing call returns before anything is stored, so `written` holds the accepted samples
    // alone and a retried chunk appears there once.
    HRESULT WriteSample(DWORD stream, IMFSample* sample) override {
        ++calls;
        if (calls == fail_at) return failure;
        Written w{stream, -1, -1, {}};
        sample->GetSampleTime(&w.time);
        sample->GetSampleDuration(&w.duration);
        IMFMediaBuffer* buffer = nullptr;
        // The buffer comes back with a reference of its own, which the Release below gives up. The
        // bytes are copied while the lock is held, as the pointer is valid only until Unlock. This
        // Lock is also the extra one per chunk that PlatformFailuresReturnTheirCode has to count.
        if (SUCCEEDED(sample->ConvertToContiguousBuffer(&buffer))) {
            BYTE* data = nullptr;
            DWORD length = 0;
            buffer->Lock(&data, nullptr, &length);
            w.bytes.assign(data, data + length);
            buffer->Unlock();
            buffer->Release();
        }
        written.push_back(std::move(w));
        return S_OK;
    }
    HRESULT Finalize() override { return E_NOTIMPL; }
    HRESULT GetServiceForStream(DWORD, REFGUID, REFIID, void** object) override {
        *object = nullptr;
        return E_NOTIMPL;
    }

private:
    // Starts at 1 for the reference that `new` hands to its caller.
    std::atomic<ULONG> refs_{1};
};

// PCM whose 16-bit values count the sample frames, channel in the high byte, so a
// byte taken from the wrong offset shows.
PcmAudio counting_audio(std::int32_t rate, std::int32_t channels, std::int64_t frames) {
    PcmAudio audio;
    audio.sample_rate = rate;
    audio.channels = channels;
    for (std::int64_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            // Low byte first, as 16-bit PCM is stored. Frame 300 (0x12C) gives 2C 01 on channel 0
            // and 2C 41 on channel 1, so a swapped channel or an offset wrong by one byte changes
            // the data. The pattern repeats after 65536 frames.
            audio.pcm_bytes.push_back(static_cast<std::uint8_t>(i));
            audio.pcm_bytes.push_back(static_cast<std::uint8_t>((i >> 8) + c * 0x40));
        }
    }
    return audio;
}

class AacFeed : public ::testing::Test {
protected:
    // Every test gets a fresh recorder, writer and feed position. The stream index is 3 rather
    // than 0, so a feeder that wrote to a fixed first stream would fail the stream check in
    // expect_contiguous.
    AacFeed() : recorder(new RecordingSinkWriter) {
        writer.sink_writer = ComRef<IMFSinkWriter>(recorder);
        writer.audio_stream = 3;
        writer.has_audio_stream = true;
    }
    // Every sample so far: on the audio stream, starting at 0, each one ending where
    // the next starts, its bytes the PCM of its frames.
    void expect_contiguous(const PcmAudio& audio) {
        LONGLONG expected_time = 0;
        std::size_t offset = 0;
        for (const Written& w : recorder->written) {
            EXPECT_EQ(w.stream, 3u);
            EXPECT_EQ(w.time, expected_time);
            // Stops before the memcmp would read past the PCM, in case the feeder sent more bytes
            // than the source holds.
            ASSERT_LE(offset + w.bytes.size(), audio.pcm_bytes.size());
            EXPECT_EQ(0, std::memcmp(w.bytes.data(), audio.pcm_bytes.data() + offset, w.bytes.size()));
            offset += w.bytes.size();
            expected_time = w.time + w.duration;
            std::int64_t frames_so_far = static_cast<std::int64_t>(offset) / (audio.channels * 2);
            // The end of each sample is worked out from the absolute frame count and not from a
            // sum of rounded durations, so rounding cannot add up to a drift. This presumes that
            // feeding began at frame 0.
            EXPECT_EQ(expected_time, frames_so_far * 10000000 / audio.sample_rate);
        }
    }
    std::vector<std::size_t> chunk_frames(const PcmAudio& audio) const {
        std::vector<std::size_t> sizes;
        for (const Written& w : recorder->written) sizes.push_back(w.bytes.size() / (audio.channels * 2));
        return sizes;
    }

    // Members are destroyed in reverse order, so this one outlives `writer` and the recorder that
    // `writer` holds.
    mfx::ScopedFaults faults;
    RecordingSinkWriter* recorder;  // owned by `writer`
    Mp4Writer writer;
    AudioFeed feed;
};

TEST_F(AacFeed, FirstCallWritesHalfASecondInFullChunks) {
    struct Lead {
        std::int32_t rate, channels;
        std::int64_t target;  // ((0 + 5000000) * rate) / 10^7
        std::size_t chunk;
    };
    for (Lead lead : {Lead{48000, 2, 24000, 4800}, Lead{44100, 1, 22050, 4410}}) {
        SCOPED_TRACE(lead.rate);
        // Both rates share one fixture, so the record and the position are put back by hand;
        // otherwise the second round would start at frame 24000, past its own target.
        recorder->written.clear();
        feed.next_frame = 0;
        // Two seconds of sound, so the target is not cut by the end of the PCM.
        PcmAudio audio = counting_audio(lead.rate, lead.channels, lead.rate * 2);
        EXPECT_EQ((0 + 5000000) * static_cast<std::int64_t>(lead.rate) / 10000000, lead.target);
        ASSERT_EQ(feed_audio_until(writer, audio, feed, lead.target), S_OK);
        EXPECT_EQ(feed.next_frame, lead.target);
        EXPECT_EQ(chunk_frames(audio), std::vector<std::size_t>(5, lead.chunk));
        for (const Written& w : recorder->written) EXPECT_EQ(w.duration, 1000000);
        expect_contiguous(audio);
    }
}

// 10000 frames split into 4800 + 4800 + 400, at 4 bytes per stereo frame. The last chunk runs from
// frame 9600 (2000000) to frame 10000 (2083333), so its duration is 83333.
TEST_F(AacFeed, TenThousandFramesAt48kStereo) {
    PcmAudio audio = counting_audio(48000, 2, 20000);
    ASSERT_EQ(feed_audio_until(writer, audio, feed, 10000), S_OK);
    ASSERT_EQ(recorder->written.size(), 3u);
    EXPECT_EQ(recorder->written[0].bytes.size(), 19200u);
    EXPECT_EQ(recorder->written[1].bytes.size(), 19200u);
    EXPECT_EQ(recorder->written[2].bytes.size(), 1600u);
    EXPECT_EQ(recorder->written[2].time, 2000000);
    EXPECT_EQ(recorder->written[2].duration, 10000 * 10000000LL / 48000 - 2000000);
    expect_contiguous(audio);
}

// Steady state: one short sample per video frame, times from absolute positions.
TEST_F(AacFeed, ConsecutiveCallsLeaveNoGapOrOverlap) {
    PcmAudio audio = counting_audio(44100, 2, 44100 * 3);
    for (std::int64_t i = 0; i < 60; ++i) {
        // The time of video frame i at 30000/1001 fps. Frame 0 asks for audio up to 22050; frame
        // 1, at 333666, asks for 23521, so that call adds 1471 frames.
        std::int64_t t = i * 1001 * 10000000 / 30000;
        ASSERT_EQ(feed_audio_until(writer, audio, feed, (t + 5000000) * 44100 / 10000000), S_OK);
    }
    expect_contiguous(audio);
    EXPECT_EQ(feed.next_frame, (59 * 1001 * 10000000LL / 30000 + 5000000) * 44100 / 10000000);
}

// Setting the position by hand makes each call write a single frame. Times are cut, not rounded:
// frame 1 is at 226.76 and gives 226, frame 2 at 453.51 gives 453, so the duration is 227 and the
// next sample starts exactly where this one ends.
TEST_F(AacFeed, WorkedTimesAt44100) {
    PcmAudio audio = counting_audio(44100, 1, 10000);
    feed.next_frame = 1;
    ASSERT_EQ(feed_audio_until(writer, audio, feed, 2), S_OK);
    feed.next_frame = 1469;
    ASSERT_EQ(feed_audio_until(writer, audio, feed, 1470), S_OK);
    feed.next_frame = 4410;
    ASSERT_EQ(feed_audio_until(writer, audio, feed, 4411), S_OK);
    ASSERT_EQ(recorder->written.size(), 3u);
    EXPECT_EQ(recorder->written[0].time, 226);
    EXPECT_EQ(recorder->written[0].duration, 453 - 226);
    EXPECT_EQ(recorder->written[1].time, 333106);
    EXPECT_EQ(recorder->written[2].time, 1000000);
    // And the bytes of exactly those frames.
    EXPECT_EQ(recorder->written[1].bytes,
              std::vector<std::uint8_t>(audio.pcm_bytes.begin() + 1469 * 2, audio.pcm_bytes.begin() + 1470 * 2));
}

// A target equal to, below or far below the position is a success without a write, and the
// position does not move back.
TEST_F(AacFeed, TargetsAtOrBelowThePositionWriteNothing) {
    PcmAudio audio = counting_audio(48000, 2, 48000);
    feed.next_frame = 1000;
    for (std::int64_t target : {std::int64_t{1000}, std::int64_t{999}, std::int64_t{0}, std::int64_t{-5}}) {
        EXPECT_EQ(feed_audio_until(writer, audio, feed, target), S_OK);
    }
    EXPECT_TRUE(recorder->written.empty());
    EXPECT_EQ(feed.next_frame, 1000);
}

TEST_F(AacFeed, TargetPastTheEndIsCutToTheLastWholeFrame) {
    PcmAudio audio = counting_audio(48000, 2, 7000);
    audio.pcm_bytes.push_back(0x11);  // a partial frame is never sent
    ASSERT_EQ(feed_audio_until(writer, audio, feed, 1000000), S_OK);
    EXPECT_EQ(feed.next_frame, 7000);
    EXPECT_EQ(chunk_frames(audio), (std::vector<std::size_t>{4800, 2200}));
    const Written& last = recorder->written.back();
    EXPECT_EQ(last.time + last.duration, 7000 * 10000000LL / 48000);
    // The position already stands at the last whole frame, so an even later target adds nothing
    // and is no error.
    ASSERT_EQ(feed_audio_until(writer, audio, feed, 2000000), S_OK);
    EXPECT_EQ(recorder->written.size(), 2u);
}

// A source starting at 10 s: the first call writes 10.5 s of audio from time 0.
TEST_F(AacFeed, LateFirstVideoSampleWritesFromZero) {
    // Eleven seconds of PCM, so the 10.5 s target (463050 frames) lies inside it.
    PcmAudio audio = counting_audio(44100, 1, 44100 * 11);
    ASSERT_EQ(feed_audio_until(writer, audio, feed, (100000000 + 5000000) * 44100LL / 10000000), S_OK);
    EXPECT_EQ(feed.next_frame, 463050);
    EXPECT_EQ(recorder->written.front().time, 0);
    expect_contiguous(audio);
}

// The position moves on after each accepted chunk: with the third write failing, it stands at 2 x
// 4800 = 9600 and not at the target or back at 0.
TEST_F(AacFeed, FailedWriteKeepsTheChunksBefore) {
    PcmAudio audio = counting_audio(48000, 2, 48000);
    recorder->fail_at = 3;
    EXPECT_EQ(feed_audio_until(writer, audio, feed, 24000), recorder->failure);
    EXPECT_EQ(feed.next_frame, 9600);
    EXPECT_EQ(recorder->written.size(), 2u);
    // The next call starts again at the failed chunk.
    recorder->fail_at = 0;
    EXPECT_EQ(feed_audio_until(writer, audio, feed, 24000), S_OK);
    expect_contiguous(audio);
}

// Creating the buffer or the sample, or locking the buffer, fails: that code comes
// back, nothing is written and the position stays.
TEST_F(AacFeed, PlatformFailuresReturnTheirCode) {
    PcmAudio audio = counting_audio(48000, 2, 48000);
    struct Failing {
        const char* operation;
        long long nth_call;  // the second chunk's call; the recorder locks each buffer once too
    };
    // For the lock, the feeder locks chunk one, the recorder locks it again, and the feeder's lock
    // of chunk two is the third call.
    for (Failing failing :
         {Failing{"MFCreateMemoryBuffer", 2}, Failing{"MFCreateSample", 2}, Failing{"IMFMediaBuffer::Lock", 3}}) {
        SCOPED_TRACE(failing.operation);
        mfx::clear_faults();
        mfx::inject_fault(failing.operation, static_cast<HRESULT>(0x8007000Eu), failing.nth_call);
        // Each round asks for two more chunks from wherever the last one stopped. The first is
        // written and the second fails, so the three rounds together leave three chunks and the
        // position at 14400.
        EXPECT_EQ(feed_audio_until(writer, audio, feed, feed.next_frame + 9600), static_cast<HRESULT>(0x8007000Eu));
        EXPECT_EQ(feed.next_frame % 4800, 0);
    }
    EXPECT_EQ(feed.next_frame, 3 * 4800);
    EXPECT_EQ(recorder->written.size(), 3u);
    expect_contiguous(audio);
}

}  // namespace

namespace {

// lead_target adds half a second and cuts: (9666666 + 5000000) * 48000 / 10^7 is 70399.99 and
// gives 70399. end_target rounds to the nearest frame instead: 33366666 at 44100 is 147146.997 and
// gives 147147, so the tail of the sound is not lost.
TEST(AacFeedTargets, WorkedValues) {
    EXPECT_EQ(lead_target(0, 48000), 24000);
    EXPECT_EQ(lead_target(0, 44100), 22050);
    EXPECT_EQ(lead_target(9666666, 48000), 70399);    // frame 29 at 30/1
    EXPECT_EQ(lead_target(99666666, 48000), 502399);  // the 30 fps source ending at 10 s
    EXPECT_EQ(lead_target(100000000, 44100), 463050);
    EXPECT_EQ(end_target(10000000, 48000), 48000);
    EXPECT_EQ(end_target(100 * 1001 * 10000000LL / 30000, 44100), 147147);
    EXPECT_EQ(end_target(100000000, 44100), 441000);
    EXPECT_EQ(end_target(999999, 44100), 4410);  // 4409.99559 + 0.5
    // Far beyond what a 64-bit product would hold.
    EXPECT_EQ(lead_target(std::int64_t{1} << 60, 48000),
              ((std::int64_t{1} << 60) + 5000000) / 10000000 * 48000 +
                  ((std::int64_t{1} << 60) + 5000000) % 10000000 * 48000 / 10000000);
}

}  // namespace
