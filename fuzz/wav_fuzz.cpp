// The WAV parser on arbitrary bytes: it must end in success or one of its own
// messages, and a success must hold only what the loader promises.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "audio/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PcmAudio audio;
    const std::string message = parse_wav(data, size, audio);
    if (message.empty()) {
        if (audio.channels != 1 && audio.channels != 2) std::abort();
        if (audio.sample_rate != 44100 && audio.sample_rate != 48000) std::abort();
        if (audio.pcm_bytes.size() % (static_cast<std::size_t>(audio.channels) * 2) != 0) std::abort();
        if (audio.pcm_bytes.size() > size) std::abort();
        if (frame_count(audio) * audio.channels * 2 != static_cast<std::int64_t>(audio.pcm_bytes.size())) std::abort();
        return 0;
    }
    static const char* const messages[] = {
        "audio is not a RIFF/WAVE file",
        "audio WAV has no fmt chunk",
        "audio WAV must be 16-bit PCM",
        "audio WAV must be mono or stereo",
        "audio WAV must be 44.1 or 48 kHz (AAC encoder)",
    };
    for (const char* known : messages) {
        if (message == known) return 0;
    }
    std::abort();
}
