/*
 * Turns a sample function into a 16-bit PCM WAV on disk, collecting the samples in memory, frame
 * by frame with channels interleaved, before writing.
 */
#include "support/wav.h"

#include "support/files.h"

bool write_wav(const std::string& path, int rate, int channels, std::int64_t frames, const SampleAt& sample) {
    wav_bytes::Bytes samples;
    samples.reserve(static_cast<std::size_t>(frames * channels * 2));
    for (std::int64_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) wav_bytes::put16(samples, static_cast<std::uint16_t>(sample(f, c)));
    return write_file(
        path, wav_bytes::pcm_file(static_cast<std::uint32_t>(channels), static_cast<std::uint32_t>(rate), samples));
}

std::int16_t square_wave(std::int64_t frame, int) {
    // Frames 0 to 49 give -0x2000, 50 to 99 give 0x2000.
    return (frame / 50) % 2 ? 0x2000 : -0x2000;
}
