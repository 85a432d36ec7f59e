#include "encode/settings.h"

#include <algorithm>

#include "platform/os.h"

namespace {

// The narrow fields keep the low 32 bits of the 64-bit option value.
std::int32_t low_32_bits(std::int64_t value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

constexpr std::int64_t min_bitrate = 200000;
constexpr std::int64_t max_bitrate = 100000000;
constexpr std::int32_t max_frame_side = 4096;

// Quality versus speed: 70, a little towards quality from the middle, is about real
// time for 1080p in software. Values outside 0..100 are clamped to the nearer end
// (the encoders refuse them), so a host asking for "more than best" gets the best.
constexpr std::int64_t default_quality = 70;
constexpr std::int64_t max_quality = 100;

// 0.12 bits per pixel per frame. The order of the double operations decides the last
// digit after truncation, so it is kept as written.
std::int64_t derived_bitrate(std::int32_t width, std::int32_t height, std::int32_t fps_num, std::int32_t fps_den) {
    double value = static_cast<double>(height) * static_cast<double>(width);
    value = value * (static_cast<double>(fps_num) / static_cast<double>(fps_den));
    value = value * 0.12;
    return static_cast<std::int64_t>(value);
}

// Every option encode reads; strict mode refuses any other.
constexpr OptionName encode_options[] = {
    {L"--out", OptionValue::text},          {L"--width", OptionValue::number},
    {L"--height", OptionValue::number},     {L"--fps-num", OptionValue::number},
    {L"--fps-den", OptionValue::number},    {L"--frames", OptionValue::number},
    {L"--audio", OptionValue::text},        {L"--gop", OptionValue::number},
    {L"--threads", OptionValue::number},    {L"--hw", OptionValue::number},
    {L"--faststart", OptionValue::number},  {L"--bitrate", OptionValue::number},
    {L"--input", OptionValue::text},        {L"--quality", OptionValue::number},
    {L"--until-eof", OptionValue::number},  {L"--framed", OptionValue::number}, {L"--codec", OptionValue::text},
    {L"--audio-rate", OptionValue::number}, {L"--audio-channels", OptionValue::number},
};

// The audio of framed input: the rates and channel counts a WAV may have. Empty when
// the options are acceptable, else the message.
std::string read_framed_audio(const ArgList& args, EncodeSettings& settings, PcmAudio& audio) {
    const std::int64_t rate = option_int(args, L"--audio-rate", 0);
    const std::int64_t channels = option_int(args, L"--audio-channels", 2);
    const bool asked = !option_text(args, L"--audio-rate", L"").empty();
    if (!asked) {
        if (!option_text(args, L"--audio-channels", L"").empty()) return "--audio-channels needs --audio-rate";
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

}  // namespace

std::string read_encode_settings(const ArgList& args, EncodeSettings& settings, PcmAudio& audio) {
    settings = EncodeSettings{};
    if (std::string message = strict_option_problem(args, 1, encode_options); !message.empty()) return message;
    settings.out_path = option_text(args, L"--out", L"");
    settings.width = low_32_bits(option_int(args, L"--width", 0));
    settings.height = low_32_bits(option_int(args, L"--height", 0));
    settings.fps_num = low_32_bits(option_int(args, L"--fps-num", 24));
    settings.fps_den = low_32_bits(option_int(args, L"--fps-den", 1));
    settings.frames = option_int(args, L"--frames", 0);
    settings.framed = option_int(args, L"--framed", 0) != 0;
    // Framed input ends with the take, so it is live capture too.
    settings.until_eof = option_int(args, L"--until-eof", 0) != 0 || settings.framed;
    const bool frames_given = !option_text(args, L"--frames", L"").empty();
    settings.audio_path = option_text(args, L"--audio", L"");
    settings.gop = low_32_bits(option_int(args, L"--gop", 0));
    settings.threads = low_32_bits(option_int(args, L"--threads", 0));
    settings.quality = static_cast<std::int32_t>(
        std::clamp(option_int(args, L"--quality", default_quality), std::int64_t{0}, max_quality));
    settings.allow_hardware = option_int(args, L"--hw", 1) != 0;
    settings.faststart = option_int(args, L"--faststart", 0) != 0;
    std::int64_t bitrate = option_int(args, L"--bitrate", 0);
    settings.input_format = input_format_named(option_text(args, L"--input", L"rgba"));
    settings.codec = video_codec_named(option_text(args, L"--codec", L"h264"));
    if (!settings.codec) return "--codec must be h264, hevc or av1";

    if (settings.out_path.empty()) return "--out is required";
    if (settings.width <= 0 || settings.height <= 0 || settings.width % 2 != 0 || settings.height % 2 != 0) {
        return "width/height must be positive even numbers";
    }
    if (settings.width > max_frame_side || settings.height > max_frame_side)
        return "the largest supported frame side is 4096 px";
    if (settings.fps_num <= 0 || settings.fps_den <= 0) return "fps must be positive";
    // Live capture needs no count; one that is given is a bound and still positive.
    if (settings.frames <= 0 && (!settings.until_eof || frames_given)) return "--frames must be positive";

    if (bitrate <= 0) bitrate = derived_bitrate(settings.width, settings.height, settings.fps_num, settings.fps_den);
    if (bitrate < min_bitrate) bitrate = min_bitrate;
    if (bitrate > max_bitrate) bitrate = max_bitrate;
    settings.bitrate = bitrate;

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
