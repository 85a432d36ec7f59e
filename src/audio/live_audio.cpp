/*
 * Queues PCM as it arrives and drains it from the front, in order, as the caller's target
 * advances. The sum written + held is where the audio so far ends, and new chunks are placed
 * against it; held must match the untaken frames of all pieces. The channel count and sample rate
 * must be set before the first chunk.
 */
#include "audio/live_audio.h"

#include <algorithm>

#include "audio/aac_feed.h"
#include "base/media_time.h"

namespace {

// At most 100 ms of audio per sample, as the WAV feed writes it.
std::int64_t frames_per_sample(const LiveAudio& audio) {
    return std::max<std::int64_t>(audio.sample_rate / 10, 1);
}

void add_silence(LiveAudio& audio, std::int64_t frames) {
    if (frames <= 0) return;
    // The empty vector marks silence, so a long gap takes no PCM memory while queued.
    audio.pieces.push_back(LiveAudio::Piece{{}, frames, 0});
    audio.held += frames;
}

}  // namespace

void add_live_audio(LiveAudio& audio, const std::uint8_t* pcm, std::uint32_t bytes, std::int64_t time) {
    const std::int64_t frame_size = std::int64_t{audio.channels} * 2;
    const std::int64_t frames = bytes / frame_size;
    if (frames == 0) return;
    const std::int64_t end = audio.written + audio.held;
    if (time > 0) {
        const std::int64_t start = multiply_divide_truncated(time, audio.sample_rate, hns_per_second);
        const std::int64_t gap = multiply_divide_truncated(live_audio_gap_hns, audio.sample_rate, hns_per_second);
        // At 48000 Hz a chunk starting 4800 frames late is appended directly, while one 4801 late
        // gets 4801 frames of silence first. An overlapping chunk is appended whole.
        if (start - end > gap) add_silence(audio, start - end);
    }
    audio.pieces.push_back(LiveAudio::Piece{std::vector<std::uint8_t>(pcm, pcm + frames * frame_size), frames, 0});
    audio.held += frames;
}

HRESULT write_live_audio(const Mp4Writer& writer, LiveAudio& audio, std::int64_t target) {
    const std::int64_t frame_size = std::int64_t{audio.channels} * 2;
    while (audio.written < target && !audio.pieces.empty()) {
        LiveAudio::Piece& piece = audio.pieces.front();
        const std::int64_t frames =
            std::min({piece.frames - piece.taken, target - audio.written, frames_per_sample(audio)});
        const std::uint8_t* pcm = piece.pcm.empty() ? nullptr : piece.pcm.data() + piece.taken * frame_size;
        if (HRESULT status = write_pcm_chunk(writer, audio.sample_rate, audio.channels, pcm, audio.written, frames);
            FAILED(status))
            return status;
        // Moving frames from held to written leaves their sum, the end of the audio, unchanged.
        piece.taken += frames;
        audio.written += frames;
        audio.held -= frames;
        if (piece.taken == piece.frames) audio.pieces.pop_front();
    }
    return S_OK;
}

HRESULT finish_live_audio(const Mp4Writer& writer, LiveAudio& audio, std::int64_t end) {
    if (HRESULT status = write_live_audio(writer, audio, end); FAILED(status)) return status;
    // Anything still queued lies past the end. With end 48000, written 40000 and held 5000, the
    // queue is already empty and 3000 frames of silence follow.
    audio.pieces.clear();
    audio.held = 0;
    add_silence(audio, end - audio.written);
    return write_live_audio(writer, audio, end);
}

HRESULT bound_live_audio(const Mp4Writer& writer, LiveAudio& audio) {
    const std::int64_t most = live_audio_held_seconds * audio.sample_rate;
    if (audio.held <= most) return S_OK;
    // Writes just the oldest excess: at 48000 Hz, 500000 held frames become 480000.
    return write_live_audio(writer, audio, audio.written + audio.held - most);
}
