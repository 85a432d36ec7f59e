#include "audio/aac_feed.h"

#include <algorithm>
#include <cstring>

#include "base/buffer_lock.h"
#include "base/com_ref.h"
#include "base/media_time.h"
#include "base/result.h"

namespace {

// How far the audio runs ahead of the video sample about to be written.
constexpr std::int64_t audio_lead = hns_per_second / 2;

// Time of sample frame `frame` in 100-ns units, from the absolute position.
LONGLONG sample_frame_time(std::int64_t frame, std::int32_t sample_rate) {
    return multiply_divide_truncated(frame, hns_per_second, sample_rate);
}

}  // namespace

HRESULT write_pcm_chunk(const Mp4Writer& writer, std::int32_t sample_rate, std::int32_t channels,
                        const std::uint8_t* pcm, std::int64_t first, std::int64_t frames) {
    const std::size_t frame_size = static_cast<std::size_t>(channels) * 2;
    const DWORD bytes = static_cast<DWORD>(static_cast<std::size_t>(frames) * frame_size);

    ComRef<IMFMediaBuffer> buffer;
    HRESULT status = MFCreateMemoryBuffer(bytes, buffer.put());
    if (FAILED(status)) return status;
    {
        BufferLock lock(buffer.get());
        if (FAILED(lock.status())) return lock.status();
        if (!lock.data()) return E_POINTER;
        if (pcm)
            std::memcpy(lock.data(), pcm, bytes);
        else
            std::memset(lock.data(), 0, bytes);
    }
    buffer->SetCurrentLength(bytes);

    ComRef<IMFSample> sample;
    status = MFCreateSample(sample.put());
    if (FAILED(status)) return status;
    sample->AddBuffer(buffer.get());
    LONGLONG time = sample_frame_time(first, sample_rate);
    sample->SetSampleTime(time);
    sample->SetSampleDuration(sample_frame_time(first + frames, sample_rate) - time);
    return writer.sink_writer->WriteSample(writer.audio_stream, sample.get());
}

namespace {

// One chunk of the WAV as a timed sample on the audio stream.
HRESULT write_chunk(const Mp4Writer& writer, const PcmAudio& audio, std::int64_t first, std::int64_t frames) {
    const std::size_t frame_size = static_cast<std::size_t>(audio.channels) * 2;
    return write_pcm_chunk(writer, audio.sample_rate, audio.channels,
                           audio.pcm_bytes.data() + static_cast<std::size_t>(first) * frame_size, first, frames);
}

}  // namespace

std::int64_t lead_target(std::int64_t time, std::int32_t sample_rate) {
    const std::int64_t a = time > INT64_MAX - audio_lead ? INT64_MAX : time + audio_lead;
    return multiply_divide_truncated(a, sample_rate, hns_per_second);
}

std::int64_t end_target(std::int64_t end_time, std::int32_t sample_rate) {
    return static_cast<std::int64_t>(
        static_cast<double>(end_time) * static_cast<double>(sample_rate) / static_cast<double>(hns_per_second) + 0.5);
}

HRESULT feed_audio_until(const Mp4Writer& writer, const PcmAudio& audio, AudioFeed& feed, std::int64_t target_frames) {
    const std::int64_t target = std::min(target_frames, frame_count(audio));
    if (feed.next_frame >= target) return S_OK;
    // 100 ms per sample.
    const std::int64_t chunk = std::max<std::int64_t>(audio.sample_rate / 10, 1);
    while (feed.next_frame < target) {
        const std::int64_t frames = std::min(target - feed.next_frame, chunk);
        HRESULT status = write_chunk(writer, audio, feed.next_frame, frames);
        if (FAILED(status)) return status;
        feed.next_frame += frames;
    }
    return S_OK;
}

std::string aac_encoding_failed(HRESULT status) {
    return failure_with_status("AAC encoding failed", status);
}
