// WAV input shared by `encode` and `mux`: 16-bit PCM, mono or stereo, 44.1 or 48 kHz.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct PcmAudio {
    std::int32_t sample_rate = 0;
    std::int32_t channels = 0;
    std::vector<std::uint8_t> pcm_bytes;  // signed 16-bit little-endian, channels interleaved
};

// Reads the whole file and fills `audio`. Empty on success, otherwise one of the
// loader's messages (a file that cannot be read to its end, or opened for want of a
// descriptor, says so with the status), or the stop message.
std::string load_wav(const std::wstring& path, PcmAudio& audio);
// The same on the file's bytes already in memory (what load_wav does after reading).
std::string parse_wav(const std::uint8_t* bytes, std::size_t size, PcmAudio& audio);
// Whole sample frames in the audio; 0 when the channel count is not positive.
std::int64_t frame_count(const PcmAudio& audio);
