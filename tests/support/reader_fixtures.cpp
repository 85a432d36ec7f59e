/*
 * Makes clips and WAV files whose properties change midway, contradict their contents or stress a
 * reader. Most functions pass shared_made a name, a text describing the recipe and a callback that
 * writes the file at a given path and returns false as soon as a step fails. Sources come from
 * ffmpeg, after which some are patched byte for byte without changing length. many_stream_ts
 * stands apart: it assembles transport stream packets in memory and returns the bytes themselves.
 */
#include "support/reader_fixtures.h"

#include <cstring>

#include "support/ffmpeg_tools.h"
#include "support/files.h"
#include "support/host.h"
#include "support/shared_clips.h"
#include "support/wav.h"

namespace {

using wav_bytes::Bytes;

// The AudioSpecificConfig that FFmpeg's AAC encoder writes in the esds box: five
// bytes after the descriptor tag 5 and its four-byte length, starting with object
// type 2 (AAC-LC).
bool replace_audio_config(std::string& mp4, const Bytes& config) {
    const std::string tag("\x05\x80\x80\x80\x05", 5);
    std::size_t esds = mp4.find("esds");
    // Searching from esds on avoids an earlier chance match of the same five bytes.
    std::size_t at = esds == std::string::npos ? esds : mp4.find(tag, esds);
    // The new config must be exactly as long as the old one, since the descriptor length is not
    // touched and nothing may move.
    if (at == std::string::npos || config.size() != 5 || at + tag.size() + 5 > mp4.size()) return false;
    at += tag.size();
    // The object type is the top five bits of the first byte. All checks come before the copy, so
    // a failure leaves `mp4` unchanged.
    if ((static_cast<unsigned char>(mp4[at]) >> 3) != 2) return false;
    std::memcpy(&mp4[at], config.data(), config.size());
    return true;
}

// Sets the 32-bit big-endian field `offset` bytes after the type of the first box `type`.
bool zero_field(std::string& mp4, const std::string& type, std::size_t offset) {
    // The field is set to 0, and `offset` counts from the first letter of the type: 8 skips the
    // type itself plus version and flags.
    std::size_t at = mp4.find(type);
    if (at == std::string::npos || at + offset + 4 > mp4.size()) return false;
    std::memset(&mp4[at + offset], 0, 4);
    return true;
}

void put_sample(Bytes& out, std::int16_t value, int bits, bool is_float) {
    if (is_float) {
        // Full scale maps to -1.0, so 8192 becomes 0.25.
        float f = static_cast<float>(value) / 32768.0f;
        std::uint32_t raw = 0;
        std::memcpy(&raw, &f, 4);
        wav_bytes::put32(out, raw);
    } else if (bits == 8) {
        // 8-bit WAV samples are unsigned around 128: 8192 becomes 160 and -8192 becomes 96.
        out.push_back(static_cast<std::uint8_t>(value / 256 + 128));
    } else {
        // Scales to the top of the wider range; multiplying avoids shifting a negative value. At
        // 24 bits 8192 becomes 0x200000, written low byte first as 00 00 20.
        std::int32_t wide = static_cast<std::int32_t>(value) * (1 << (bits - 16));
        for (int b = 0; b < bits / 8; ++b) out.push_back(static_cast<std::uint8_t>(wide >> (8 * b)));
    }
}

// The packets of both parts, copied through ffmpeg's concat demuxer.
std::string concatenation(const std::string& name, const TwoPartClip& clip) {
    return shared_made(name, "concatenation of " + clip.first + " and " + clip.second, [&](const std::string& path) {
        std::string list = path + ".txt";
        // The names stand between single quotes in the list, so neither path may contain one.
        // Copying the packets instead of encoding again preserves the change in the middle of the
        // stream.
        return write_file(list, "file '" + clip.first + "'\nfile '" + clip.second + "'\n") &&
               run_ffmpeg("-f concat -safe 0 -i " + shell_quote(list) + " -c copy " + shell_quote(path));
    });
}

}  // namespace

std::string he_aac_clip(bool parametric_stereo) {
    const std::string name = parametric_stereo ? "he_aac_v2.mp4" : "he_aac_v1.mp4";
    // Object type 5 or 29, core rate index 7 (22050), channel configuration 2 or 1,
    // extension rate index 4 (44100), core object type 2, GASpecificConfig 000, then
    // zero bits to the old length.
    const Bytes config = parametric_stereo ? Bytes{0xEB, 0x8A, 0x08, 0x00, 0x00} : Bytes{0x2B, 0x92, 0x08, 0x00, 0x00};
    // The source has to agree with the config: 22050 Hz is the core rate it names, and parametric
    // stereo is signalled over a single core channel, hence -ac 1. Half a second of silence
    // precedes the tone.
    const std::string lc = "-f lavfi -i \"aevalsrc='if(gte(t\\,0.5)\\,0.5*sin(2*PI*440*t)\\,0)':s=22050:d=1\" -ac " +
                           std::string(parametric_stereo ? "1" : "2") + " -c:a aac";
    return shared_made(name, "AAC-LC (" + lc + ") with hierarchical SBR signalling", [&](const std::string& path) {
        std::string mp4;
        // ffmpeg writes the ordinary AAC-LC file first; it is then read back, patched and written
        // over the same path.
        if (!run_ffmpeg(lc + " " + shell_quote(path))) return false;
        mp4 = read_file(path);
        return replace_audio_config(mp4, config) && write_file(path, mp4);
    });
}

TwoPartClip size_change_clip() {
    TwoPartClip clip;
    // A picture that moves, then vertical stripes two pixels wide: read at the wrong
    // size or scaled, the stripes' grid mean is far from theirs.
    clip.first = shared_clip("size_change_a.ts",
                             "-f lavfi -i \"color=c=black:size=96x64:rate=25:duration=0.4,format=yuv420p,"
                             "geq=lum='mod(X*3+Y*5+N*11\\,256)':cb=128:cr=128\" -c:v libx264 -bf 2");
    clip.second = shared_clip("size_change_b.ts",
                              "-f lavfi -i \"color=c=black:size=160x120:rate=25:duration=0.4,format=yuv420p,"
                              "geq=lum='if(mod(X\\,2)\\,30\\,220)':cb=128:cr=128\" -c:v libx264 -bf 2 -crf 12");
    // If either part failed, `whole` is not set, so callers can tell from it whether the clip is
    // usable.
    if (clip.first.empty() || clip.second.empty()) return clip;
    clip.whole = concatenation("size_change.ts", clip);
    return clip;
}

TwoPartClip rate_change_clip() {
    TwoPartClip clip;
    clip.first = shared_clip("rate_change_a.ts", "-f lavfi -i sine=sample_rate=44100:duration=0.5 -c:a aac");
    // The sine source is mono, so the second part changes the channel count as well as the rate.
    clip.second = shared_clip("rate_change_b.ts", "-f lavfi -i sine=sample_rate=48000:duration=0.5 -ac 2 -c:a aac");
    if (clip.first.empty() || clip.second.empty()) return clip;
    clip.whole = concatenation("rate_change.ts", clip);
    return clip;
}

std::string empty_video_track_clip() {
    const std::string source =
        shared_clip("video_track_source.mp4", "-f lavfi -i testsrc=size=64x48:rate=25:duration=1 -c:v libx264");
    if (source.empty()) return source;
    return shared_made(
        "video_track_without_samples.mp4", "sample counts of " + source + " set to 0", [&](const std::string& path) {
            std::string mp4 = read_file(source);
            // Entry counts after version and flags; stsz has its sample size first.
            bool ok = zero_field(mp4, "stts", 8) && zero_field(mp4, "stsc", 8) && zero_field(mp4, "stco", 8) &&
                      zero_field(mp4, "stsz", 8) && zero_field(mp4, "stsz", 12);
            // These two tables are optional, so their absence is not an error. The entries stay in
            // the file in all tables; only the counts say that there are none.
            if (mp4.find("stss") != std::string::npos) ok = ok && zero_field(mp4, "stss", 8);
            if (mp4.find("ctts") != std::string::npos) ok = ok && zero_field(mp4, "ctts", 8);
            return ok && write_file(path, mp4);
        });
}

std::int16_t width_wav_sample(std::int64_t frame) {
    // Two bursts of 100 frames, such as 12000 to 12099, each starting at -8192 because the start
    // is even. Both values are multiples of 256, so even the 8-bit file holds them exactly.
    for (std::int64_t start : {12000, 36000})
        if (frame >= start && frame < start + 100) return frame % 2 ? 8192 : -8192;
    return 0;
}

std::string width_wav(int bits, bool is_float) {
    const std::string name = "width_" + std::to_string(bits) + (is_float ? "_float" : "") + ".wav";
    return shared_made(name, "width_wav_sample", [&](const std::string& path) {
        Bytes samples;
        for (std::int64_t f = 0; f < width_wav_frames; ++f) put_sample(samples, width_wav_sample(f), bits, is_float);
        // Format code 3 is IEEE float and 1 is integer PCM. With `is_float`, `bits` must be 32,
        // because put_sample then writes four bytes whatever the width.
        Bytes format = wav_bytes::format_body(is_float ? 3 : 1, 1, width_wav_rate, static_cast<std::uint32_t>(bits));
        return write_file(path, wav_bytes::riff({wav_bytes::chunk("fmt ", format), wav_bytes::chunk("data", samples)}));
    });
}

namespace {

void put_be32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// Starts from all ones, takes the highest bit first and does no final inversion. Running it over a
// section with its checksum appended therefore gives 0.
std::uint32_t mpeg_crc32(const std::string& data) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (unsigned char byte : data) {
        crc ^= static_cast<std::uint32_t>(byte) << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

std::string ts_section(int table_id, int extension, int version, const std::string& body) {
    // Counts what follows the length field: five header bytes, the body and the four checksum
    // bytes. A 4-byte body gives 13, in a section of 16 bytes.
    const int length = 5 + static_cast<int>(body.size()) + 4;
    std::string section{static_cast<char>(table_id),
                        static_cast<char>(0xB0 | (length >> 8)),
                        static_cast<char>(length & 0xFF),
                        static_cast<char>(extension >> 8),
                        static_cast<char>(extension & 0xFF),
                        static_cast<char>(0xC1 | ((version & 31) << 1)),
                        0,
                        0};
    section += body;
    // The checksum is computed before it is appended, so it covers the header and body but not
    // itself.
    put_be32(section, mpeg_crc32(section));
    return section;
}

std::string ts_packet(int pid, const std::string& section, int counter) {
    // Sync byte, payload start flag with the 13-bit PID, payload-only flag with a counter that
    // wraps at 16, and a pointer of 0 saying that the section starts at once.
    std::string packet{0x47, static_cast<char>(0x40 | (pid >> 8)), static_cast<char>(pid & 0xFF),
                       static_cast<char>(0x10 | (counter & 15)), 0};
    packet += section;
    // The rest is filled with 0xFF. Sections may be at most 183 bytes, or this would cut off their
    // end.
    packet.resize(188, '\xFF');
    return packet;
}

}  // namespace

std::string many_stream_ts(int streams) {
    std::string pat_body;
    put_be32(pat_body, (1u << 16) | 0xE000u | 0x100u);
    const std::string pat = ts_section(0, 1, 0, pat_body);
    std::string file;
    int pid = 0x200;
    // Each round sends a new version of the program map with fresh PIDs, so the streams add up
    // across versions. 70 streams take rounds of 33, 33 and 4, giving six packets.
    for (int made = 0, version = 0; made < streams; ++version) {
        // 33 streams make a 169-byte body and a 186-byte packet before filling; a 34th would need
        // 191 bytes and not fit in 188.
        const int count = std::min(33, streams - made);
        std::string body;
        // The first stream of the round carries the clock, and the program descriptors have length
        // 0.
        put_be32(body, ((0xE000u | static_cast<std::uint32_t>(pid)) << 16) | 0xF000u);
        for (int p = pid; p < pid + count; ++p)
            body += std::string{0x1B, static_cast<char>(0xE0 | (p >> 8)), static_cast<char>(p & 0xFF),
                                static_cast<char>(0xF0), 0};
        file += ts_packet(0, pat, version) + ts_packet(0x100, ts_section(2, 1, version, body), version);
        pid += count;
        made += count;
    }
    return file;
}
