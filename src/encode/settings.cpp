#include "encode/settings.h"

#include <algorithm>

#include "platform/os.h"

namespace {

consteval const OptionRow& encode_option(std::wstring_view name) {
    return option_row(encode_option_rows, name);
}

// A number option whose row holds it to 32 bits.
std::int32_t narrow(const ArgList& args, const OptionRow& row) {
    return static_cast<std::int32_t>(option_number(args, row));
}

constexpr std::int64_t min_bitrate = 200000;
constexpr std::int64_t max_bitrate = 100000000;
constexpr std::int32_t max_frame_side = 4096;

// 0.12 bits per pixel per frame. The order of the double operations decides the last
// digit after truncation, so it is kept as written.
std::int64_t derived_bitrate(std::int32_t width, std::int32_t height, std::int32_t fps_num, std::int32_t fps_den) {
    double value = static_cast<double>(height) * static_cast<double>(width);
    value = value * (static_cast<double>(fps_num) / static_cast<double>(fps_den));
    value = value * 0.12;
    return static_cast<std::int64_t>(value);
}

// The frames of one second, rounded, and at least one.
std::int32_t one_second_of_frames(std::int32_t fps_num, std::int32_t fps_den) {
    const std::int64_t frames = (std::int64_t{fps_num} + fps_den / 2) / fps_den;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(frames, 1, int32_high));
}

// A fragmented recording (once the frame rate is known); empty when the options are
// acceptable, else the message.
std::string read_fragmented(const ArgList& args, EncodeSettings& settings) {
    settings.fragmented = option_number(args, encode_option(L"--fragmented")) != 0;
    settings.finish = option_number(args, encode_option(L"--finish")) != 0;
    if (!option_value(args, encode_option(L"--finish")).empty() && !settings.fragmented)
        return "--finish needs --fragmented 1";
    // A fragment ends at each key frame: one a second unless the host chose.
    if (settings.fragmented && option_value(args, encode_option(L"--gop")).empty())
        settings.gop = one_second_of_frames(settings.fps_num, settings.fps_den);
    return {};
}

// The audio of framed input: the rates and channel counts a WAV may have. Empty when
// the options are acceptable, else the message.
std::string read_framed_audio(const ArgList& args, EncodeSettings& settings, PcmAudio& audio) {
    const std::int64_t rate = option_number(args, encode_option(L"--audio-rate"));
    const std::int64_t channels = option_number(args, encode_option(L"--audio-channels"));
    if (option_value(args, encode_option(L"--audio-rate")).empty()) {
        if (!option_value(args, encode_option(L"--audio-channels")).empty())
            return "--audio-channels needs --audio-rate";
        return {};
    }
    if (!settings.framed) return "--audio-rate needs --framed 1";
    if (!settings.audio_path.empty()) return "--audio-rate and --audio cannot be used together";
    if (rate != 44100 && rate != 48000) return "--audio-rate must be 44100 or 48000";
    if (channels != 1 && channels != 2) return "--audio-channels must be 1 or 2";
    settings.audio_rate = audio.sample_rate = static_cast<std::int32_t>(rate);
    settings.audio_channels = audio.channels = static_cast<std::int32_t>(channels);
    settings.framed_audio = settings.has_audio = true;
    return {};
}

// The mode and its numbers, once the mean rate is known. Empty when they are
// acceptable, else the message.
std::string read_rate_control(const ArgList& args, EncodeSettings& settings) {
    const std::wstring name = option_value(args, encode_option(L"--rate-control"));
    if (!name.empty()) {
        const RateControlMode* row = rate_control_named(name);
        if (!row) return "--rate-control must be cbr, vbr, peak or constant-quality";
        settings.rate_control = row->mode;
        settings.rate_control_given = true;
    }
    settings.target_quality = narrow(args, encode_option(L"--target-quality"));
    // A quality target has no rate: one asked for anyway is a mistake the host may
    // want to hear about.
    if (settings.rate_control == RateControl::constant_quality &&
        !option_value(args, encode_option(L"--bitrate")).empty() && strict_mode(args))
        return "--bitrate does not apply to --rate-control constant-quality";
    // Twice the mean rate unless asked; never below it.
    std::int64_t peak = option_number(args, encode_option(L"--peak-bitrate"));
    if (peak <= 0) peak = settings.bitrate * 2;
    if (peak < settings.bitrate) return "--peak-bitrate must not be below the mean bit rate";
    settings.peak_bitrate = std::min(peak, 2 * max_bitrate);
    // One second of the mean rate unless asked, and at most what the encoder's
    // 32-bit byte count holds.
    std::int64_t buffer = option_number(args, encode_option(L"--buffer-size"));
    if (buffer <= 0) buffer = settings.bitrate;
    settings.buffer_size = std::min<std::int64_t>(buffer, 8LL * UINT32_MAX);
    return {};
}

}  // namespace

std::string read_encode_settings(const ArgList& args, EncodeSettings& settings, PcmAudio& audio) {
    settings = EncodeSettings{};
    settings.out_path = option_value(args, encode_option(L"--out"));
    settings.width = narrow(args, encode_option(L"--width"));
    settings.height = narrow(args, encode_option(L"--height"));
    settings.fps_num = narrow(args, encode_option(L"--fps-num"));
    settings.fps_den = narrow(args, encode_option(L"--fps-den"));
    settings.frames = option_number(args, encode_option(L"--frames"));
    settings.framed = option_number(args, encode_option(L"--framed")) != 0;
    // Framed input ends with the take, so it is live capture too.
    settings.until_eof = option_number(args, encode_option(L"--until-eof")) != 0 || settings.framed;
    const bool frames_given = !option_value(args, encode_option(L"--frames")).empty();
    settings.audio_path = option_value(args, encode_option(L"--audio"));
    settings.gop = narrow(args, encode_option(L"--gop"));
    settings.threads = narrow(args, encode_option(L"--threads"));
    settings.quality = narrow(args, encode_option(L"--quality"));
    settings.allow_hardware = option_number(args, encode_option(L"--hw")) != 0;
    settings.faststart = option_number(args, encode_option(L"--faststart")) != 0;
    std::int64_t bitrate = option_number(args, encode_option(L"--bitrate"));
    settings.input_format = input_format_named(option_value(args, encode_option(L"--input")));
    settings.codec = video_codec_named(option_value(args, encode_option(L"--codec")));
    if (!settings.codec) return "--codec must be h264, hevc or av1";

    if (settings.out_path.empty()) return "--out is required";
    if (settings.width <= 0 || settings.height <= 0 || settings.width % 2 != 0 || settings.height % 2 != 0) {
        return "width/height must be positive even numbers";
    }
    if (settings.width > max_frame_side || settings.height > max_frame_side)
        return "the largest supported frame side is 4096 px";
    if (settings.fps_num <= 0 || settings.fps_den <= 0) return "fps must be positive";
    if (std::string message = read_fragmented(args, settings); !message.empty()) return message;
    // Live capture needs no count; one that is given is a bound and still positive.
    if (settings.frames <= 0 && (!settings.until_eof || frames_given)) return "--frames must be positive";

    if (bitrate <= 0) bitrate = derived_bitrate(settings.width, settings.height, settings.fps_num, settings.fps_den);
    if (bitrate < min_bitrate) bitrate = min_bitrate;
    if (bitrate > max_bitrate) bitrate = max_bitrate;
    settings.bitrate = bitrate;
    if (std::string message = read_rate_control(args, settings); !message.empty()) return message;

    // The MP4 would take the place of the file the frames are read from.
    if (os::is_standard_input(settings.out_path)) return "--out must not be the standard input file";

    if (std::string message = read_framed_audio(args, settings, audio); !message.empty()) return message;
    if (!settings.audio_path.empty()) {
        std::string message = load_wav(settings.audio_path, audio);
        if (!message.empty()) return message;
        // Writing the MP4 over the WAV would destroy the input; any spelling of the
        // same file is caught by its identity. An output that does not exist yet
        // cannot be the WAV.
        if (os::same_file(settings.out_path, settings.audio_path)) return "--out must not be the --audio file";
        settings.has_audio = audio.channels >= 1 && frame_count(audio) >= 1;
    }
    return std::string();
}
