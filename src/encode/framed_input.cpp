/*
 * Turns the 16 raw header bytes of a chunk into a ChunkHeader and judges that header against the
 * run's ChunkRules. The reader thread decodes first, then passes the header to chunk_problem, and
 * reads the payload only if the returned text is empty. Nothing here keeps state: the chunk
 * number, the previous video time and the first chunk's time all come from the caller.
 */
#include "encode/framed_input.h"

#include <cstdio>

namespace {

// Packs the first byte lowest, the order little_endian gives the tag, so the two compare directly:
// "VID0" becomes 0x30444956.
constexpr std::uint32_t tag_of(const char (&text)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[3])) << 24;
}

std::uint64_t little_endian(const std::uint8_t* bytes, int count) {
    std::uint64_t value = 0;
    // Starts at the last byte, the most significant, so the result does not depend on the host's
    // byte order.
    for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
    return value;
}

// The kind as text for a message: printable bytes as they are, the number otherwise.
std::string tag_text(std::uint32_t tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<unsigned char>(tag >> (8 * i));
        // A space counts as unprintable too, and one such byte turns the whole tag into a number:
        // "VID " gives 0x20444956.
        if (byte < 0x21 || byte > 0x7e) {
            char number[16];
            std::snprintf(number, sizeof number, "0x%08x", static_cast<unsigned>(tag));
            return number;
        }
        text += static_cast<char>(byte);
    }
    return text;
}

}  // namespace

ChunkHeader decode_chunk_header(const std::uint8_t (&bytes)[chunk_header_bytes]) {
    ChunkHeader header;
    header.tag = static_cast<std::uint32_t>(little_endian(bytes, 4));
    header.size = static_cast<std::uint32_t>(little_endian(bytes + 4, 4));
    header.time = static_cast<std::int64_t>(little_endian(bytes + 8, 8));
    if (header.tag == tag_of("VID0"))
        header.kind = ChunkKind::video;
    else if (header.tag == tag_of("VIDK"))
        header.kind = ChunkKind::video_key;
    else if (header.tag == tag_of("AUD0"))
        header.kind = ChunkKind::audio;
    else if (header.tag == tag_of("END0"))
        header.kind = ChunkKind::end;
    return header;
}

std::int64_t largest_chunk_payload(const ChunkRules& rules) {
    // Without audio the rate is 0 and the frame size wins; 48000 Hz stereo gives 192000 bytes,
    // more than a small frame may need. Must stay in step with the audio limit in chunk_problem,
    // or an accepted payload could overrun a ring buffer.
    const std::int64_t second_of_audio = std::int64_t{rules.audio_rate} * rules.audio_channels * 2;
    return rules.frame_bytes > second_of_audio ? rules.frame_bytes : second_of_audio;
}

std::string chunk_problem(const ChunkHeader& header, std::int64_t number, const ChunkRules& rules, bool has_previous,
                          std::int64_t previous_video, std::int64_t time_zero) {
    const std::string chunk = "chunk " + std::to_string(number);
    const std::string size = std::to_string(header.size);
    const std::string time = std::to_string(header.time);
    switch (header.kind) {
        case ChunkKind::unknown: return chunk + ": unknown kind " + tag_text(header.tag);
        case ChunkKind::end:
            if (header.size != 0) return chunk + ": END0 with a payload of " + size + " bytes";
            return {};
        case ChunkKind::video:
        case ChunkKind::video_key:
            if (header.size != rules.frame_bytes)
                return chunk + ": a video payload of " + size + " bytes is not one frame of " +
                       std::to_string(rules.frame_bytes) + " bytes";
            if (header.time < time_zero)
                return chunk + ": video time " + time + " is before the first chunk's " + std::to_string(time_zero);
            // Equal times are refused too. The flag is needed because previous_video starts at 0,
            // itself a valid time.
            if (has_previous && header.time <= previous_video)
                return chunk + ": video time " + time + " is not after the previous frame's " +
                       std::to_string(previous_video);
            return {};
        case ChunkKind::audio: {
            // Comes before the remainder below, which would divide by zero with the default
            // channel count of 0.
            if (rules.audio_rate == 0) return chunk + ": audio chunks need --audio-rate (not --audio)";
            const std::int64_t frame = std::int64_t{rules.audio_channels} * 2;
            if (header.size % frame != 0)
                return chunk + ": an audio payload of " + size + " bytes is not whole sample frames of " +
                       std::to_string(frame) + " bytes";
            if (header.size > frame * rules.audio_rate)
                return chunk + ": an audio payload of " + size + " bytes is longer than one second";
            return {};
        }
    }
    return {};
}
