#include "audio/wav.h"

#include <cstring>

#include "base/result.h"
#include "platform/os.h"

namespace {

constexpr std::size_t read_block = 64 * 1024;
constexpr std::uint16_t format_pcm = 1;
constexpr std::uint16_t format_extensible = 0xFFFE;

std::uint16_t u16_at(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t u32_at(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool id_is(const std::uint8_t* p, const char* id) {
    return std::memcmp(p, id, 4) == 0;
}

}  // namespace

std::string parse_wav(const std::uint8_t* bytes, std::size_t size, PcmAudio& audio) {
    const std::uint64_t file_size = size;
    if (file_size < 12 || !id_is(bytes, "RIFF") || !id_is(bytes + 8, "WAVE")) return "audio is not a RIFF/WAVE file";
    if (file_size < 20) return "audio WAV has no fmt chunk";

    bool format_seen = false;
    std::uint16_t format_tag = 0;
    std::uint16_t bits_per_sample = 0;
    // Unsigned 64-bit positions: no 32-bit chunk size can wrap them.
    std::uint64_t position = 12;
    while (position + 8 <= file_size) {
        const std::uint8_t* chunk = bytes + position;
        const std::uint64_t body_size = u32_at(chunk + 4);
        const std::uint64_t available = file_size - position - 8;
        const std::uint8_t* body = chunk + 8;
        if (id_is(chunk, "fmt ") && body_size >= 16 && available >= 16) {
            format_tag = u16_at(body);
            audio.channels = u16_at(body + 2);
            audio.sample_rate = static_cast<std::int32_t>(u32_at(body + 4));
            bits_per_sample = u16_at(body + 14);
            // WAVE_FORMAT_EXTENSIBLE: the real tag is the start of SubFormat.
            if (format_tag == format_extensible && body_size >= 26 && available >= 26) format_tag = u16_at(body + 24);
            format_seen = true;
        } else if (id_is(chunk, "data")) {
            const std::uint64_t take = body_size < available ? body_size : available;
            audio.pcm_bytes.assign(body, body + take);
        }
        position += 8 + body_size + (body_size & 1);
    }

    if (!format_seen) return "audio WAV has no fmt chunk";
    if (format_tag != format_pcm || bits_per_sample != 16) return "audio WAV must be 16-bit PCM";
    if (audio.channels != 1 && audio.channels != 2) return "audio WAV must be mono or stereo";
    if (audio.sample_rate != 44100 && audio.sample_rate != 48000)
        return "audio WAV must be 44.1 or 48 kHz (AAC encoder)";

    const std::size_t frame_size = static_cast<std::size_t>(audio.channels) * 2;
    audio.pcm_bytes.resize(audio.pcm_bytes.size() - audio.pcm_bytes.size() % frame_size);
    return std::string();
}

namespace {

// ERROR_TOO_MANY_OPEN_FILES: the file may well be there, the process has no room to
// open it.
constexpr std::int32_t too_many_open_files = static_cast<std::int32_t>(0x80070004u);

// The whole file, read in order up to its real end; a failed read is a failure,
// never taken for the end.
std::string read_whole(const os::DiskFile& file, std::vector<std::uint8_t>& bytes) {
    for (;;) {
        // A large file takes seconds to read whole: a stop ends the run here.
        if (os::stop_requested()) return os::stop_message();
        const std::size_t used = bytes.size();
        bytes.resize(used + read_block);
        std::uint32_t got = 0;
        const std::int32_t status =
            os::read_file_at(file, static_cast<std::int64_t>(used), bytes.data() + used, read_block, got);
        if (status != 0) return "audio WAV cannot be read (" + hresult_text(status) + ")";
        bytes.resize(used + got);
        // Fewer bytes than asked come only at the end of the file.
        if (got < read_block) return std::string();
    }
}

}  // namespace

std::string load_wav(const std::wstring& path, PcmAudio& audio) {
    os::DiskFile file;
    if (const std::int32_t status = os::open_input_file(path, file); status != 0) {
        if (status == too_many_open_files) return "audio WAV cannot be opened (" + hresult_text(status) + ")";
        return "audio WAV not found";
    }
    std::vector<std::uint8_t> bytes;
    const std::string failure = read_whole(file, bytes);
    os::close_file(file);
    if (!failure.empty()) return failure;
    return parse_wav(bytes.data(), bytes.size(), audio);
}

std::int64_t frame_count(const PcmAudio& audio) {
    if (audio.channels <= 0) return 0;
    return static_cast<std::int64_t>(audio.pcm_bytes.size()) / (static_cast<std::int64_t>(audio.channels) * 2);
}
