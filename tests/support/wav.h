// WAV files built byte by byte, chunk by chunk, for the loader's and the settings'
// tests, and the one writer of whole 16-bit PCM files on top of them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace wav_bytes {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

inline void put32(Bytes& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// The 16-byte WAVEFORMAT body, block alignment and byte rate filled in as a writer would.
inline Bytes format_body(std::uint32_t tag, std::uint32_t channels, std::uint32_t rate, std::uint32_t bits) {
    Bytes body;
    put16(body, tag);
    put16(body, channels);
    put32(body, rate);
    put32(body, rate * channels * bits / 8);
    put16(body, channels * bits / 8);
    put16(body, bits);
    return body;
}

// WAVEFORMATEXTENSIBLE (40 bytes) whose SubFormat starts with `sub_tag`, cut to `size`.
inline Bytes extensible_body(std::uint32_t sub_tag, std::uint32_t channels, std::uint32_t rate, std::uint32_t bits,
                             std::size_t size = 40) {
    Bytes body = format_body(0xFFFE, channels, rate, bits);
    put16(body, 22);    // cbSize
    put16(body, bits);  // valid bits
    put32(body, channels == 1 ? 0x4 : 0x3);
    put16(body, sub_tag);
    const std::uint8_t rest[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    body.insert(body.end(), rest, rest + 14);
    body.resize(size);
    return body;
}

// A chunk with its pad byte when the body is odd; `size` overrides the size field.
inline Bytes chunk(const std::string& id, const Bytes& body, std::int64_t size = -1) {
    Bytes out(id.begin(), id.end());
    put32(out, size < 0 ? static_cast<std::uint32_t>(body.size()) : static_cast<std::uint32_t>(size));
    out.insert(out.end(), body.begin(), body.end());
    if (size < 0 && body.size() % 2 == 1) out.push_back(0);
    return out;
}

inline Bytes riff(const std::vector<Bytes>& chunks, const std::string& magic = "RIFF") {
    Bytes out(magic.begin(), magic.end());
    std::uint32_t size = 4;
    for (const Bytes& c : chunks) size += static_cast<std::uint32_t>(c.size());
    put32(out, size);
    out.insert(out.end(), {'W', 'A', 'V', 'E'});
    for (const Bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
    return out;
}

// `count` bytes 1, 2, 3, ... so that a test can tell which bytes arrived.
inline Bytes counting(std::size_t count, std::uint8_t first = 1) {
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

// A valid 16-bit file.
inline Bytes pcm_file(std::uint32_t channels, std::uint32_t rate, const Bytes& samples) {
    return riff({chunk("fmt ", format_body(1, channels, rate, 16)), chunk("data", samples)});
}

}  // namespace wav_bytes

// The value of a 16-bit sample at (frame, channel).
using SampleAt = std::function<std::int16_t(std::int64_t frame, int channel)>;

// Writes a canonical 16-bit PCM WAV of `frames` sample frames valued by `sample`;
// true when the whole file was written.
bool write_wav(const std::string& path, int rate, int channels, std::int64_t frames, const SampleAt& sample);

// A square wave of period 100 frames, the same in every channel.
std::int16_t square_wave(std::int64_t frame, int channel);
