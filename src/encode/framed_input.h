// The framed standard input of `encode --framed 1`: chunks of a fixed 16-byte
// little-endian header (kind, payload size, time in 100-ns units) and a payload.
#pragma once

#include <cstdint>
#include <string>

inline constexpr std::size_t chunk_header_bytes = 16;

enum class ChunkKind {
    video,      // "VID0": one frame in the --input layout
    video_key,  // "VIDK": the same, to be encoded as a key frame
    audio,      // "AUD0": interleaved signed 16-bit PCM at --audio-rate / --audio-channels
    end,        // "END0": the end of the take, no payload
    unknown,
};

struct ChunkHeader {
    std::uint32_t tag = 0;  // the four kind bytes as read, first byte lowest
    ChunkKind kind = ChunkKind::unknown;
    std::uint32_t size = 0;
    std::int64_t time = 0;
};

// What a chunk may hold in this run.
struct ChunkRules {
    std::int64_t frame_bytes = 0;  // the one size a video payload has
    std::int32_t audio_rate = 0;   // 0: no audio chunks in this run
    std::int32_t audio_channels = 0;
};

ChunkHeader decode_chunk_header(const std::uint8_t (&bytes)[chunk_header_bytes]);

// The largest payload any chunk of the run may have: what the reader's buffers hold.
std::int64_t largest_chunk_payload(const ChunkRules& rules);

// Empty when chunk `number` (counted from 1) may be read; otherwise the failure
// message naming it. `previous_video` is the last video chunk's time, `has_previous`
// whether there was one; `time_zero` the first chunk's time (this one's, for the first).
std::string chunk_problem(const ChunkHeader& header, std::int64_t number, const ChunkRules& rules, bool has_previous,
                          std::int64_t previous_video, std::int64_t time_zero);
