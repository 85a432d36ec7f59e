/*
 * Runs ffmpeg and ffprobe as shell commands, encodes 16-bit samples into WAV bytes, and picks
 * single values out of one-line JSON text. Argument strings are spliced into the command unquoted
 * so that they split into options, which leaves their quoting to the caller; paths passed
 * separately go through shell_quote. The callback form of write_wav collects samples and hands
 * them to the vector form. JSON lookup copies text between offsets found by value_end and builds
 * no tree.
 */
#include "support/media.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/host.h"
#include "support/wav_bytes.h"

// A single-quoted shell string cannot contain a quote, so each one closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

bool make_media(const std::string& path, const std::string& arguments) {
    int code = -1;
    // With -nostdin ffmpeg leaves the caller's input alone, and -y replaces an older file without
    // asking. The code starts at -1, so only a reported 0 counts as success.
    shell_output("ffmpeg -nostdin -v error -y " + arguments + " " + shell_quote(path) + " 2>&1", &code);
    std::ifstream made(path);
    return code == 0 && made.good();
}

bool write_wav(const std::string& path, std::uint32_t rate, std::uint16_t channels,
               const std::vector<std::int16_t>& samples) {
    wav_bytes::Bytes data;
    data.reserve(samples.size() * 2);
    // The cast keeps the bit pattern, so -1 is stored as 0xFFFF.
    for (std::int16_t s : samples) wav_bytes::put16(data, static_cast<std::uint16_t>(s));
    wav_bytes::Bytes bytes = wav_bytes::pcm_file(channels, rate, data);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return out.good();
}

std::string ffprobe_text(const std::string& path, const std::string& arguments) {
    // The output options drop section wrappers and key names, leaving bare values one to a line.
    std::string out =
        shell_output("ffprobe -v error " + arguments + " -of default=nw=1:nk=1 " + shell_quote(path) + " 2>/dev/null");
    // Some containers list a stream twice (once more inside its program): the first answer counts.
    return out.substr(0, out.find('\n'));
}

std::vector<std::string> ffprobe_lines(const std::string& path, const std::string& arguments) {
    std::vector<std::string> lines;
    std::istringstream in(
        shell_output("ffprobe -v error " + arguments + " -of default=nw=1:nk=1 " + shell_quote(path) + " 2>/dev/null"));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

namespace {

// End of the value that starts at `at`: after a string, at the matching bracket,
// or at the next separator.
std::size_t value_end(const std::string& text, std::size_t at) {
    // Running out of text gives back `at` itself, so callers see an empty value.
    if (at >= text.size()) return at;
    if (text[at] == '"') {
        for (std::size_t i = at + 1; i < text.size(); ++i) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string.
            if (text[i] == '\\')
                ++i;
            else if (text[i] == '"')
                return i + 1;
        }
        return text.size();
    }
    if (text[at] == '{' || text[at] == '[') {
        int depth = 0;
        for (std::size_t i = at; i < text.size(); ++i) {
            if (text[i] == '{' || text[i] == '[') ++depth;
            if (text[i] == '}' || text[i] == ']') {
                if (--depth == 0) return i + 1;
            }
        }
        return text.size();
    }
    // The separator is not part of the value: for "12, " the end is 2.
    std::size_t end = text.find_first_of(",}]", at);
    return end == std::string::npos ? text.size() : end;
}

// Members of the object that starts at `at` ("{"), at nesting depth one only.
std::string member_of(const std::string& text, std::size_t at, const std::string& key) {
    std::size_t i = at + 1;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == ',')) ++i;
        if (i >= text.size() || text[i] == '}') break;
        std::size_t name_end = value_end(text, i);
        // Cuts off both quotes: "rate" in quotes at offset 5 ends at 11, so four characters are
        // taken from offset 6.
        std::string name = text.substr(i + 1, name_end - i - 2);
        i = name_end;
        while (i < text.size() && (text[i] == ':' || text[i] == ' ')) ++i;
        std::size_t end = value_end(text, i);
        if (name == key) {
            std::string value = text.substr(i, end - i);
            // Only the quotes go; escapes inside the string stay as written.
            if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
            return value;
        }
        // Stepping over the whole value, nested objects included, keeps inner names from matching.
        i = end;
    }
    return "";
}

}  // namespace

// For {"video": {"rate": 25}}, object video and key rate, the first lookup copies out {"rate": 25}
// and the second returns 25. An empty string value looks the same as an absent member.
std::string json_member(const std::string& document, const std::string& object, const std::string& key) {
    std::size_t start = document.find('{');
    if (start == std::string::npos) return "";
    if (object.empty()) return member_of(document, start, key);
    std::string inner = member_of(document, start, object);
    if (inner.empty() || inner.front() != '{') return "";
    return member_of(inner, 0, key);
}

// `format` must consume exactly one double. Results longer than 63 characters are cut to fit the
// buffer.
std::string format_double(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

void write_wav(const std::string& path, int rate, int channels, std::int64_t frames,
               const std::function<std::int16_t(std::int64_t, int)>& sample) {
    std::vector<std::int16_t> samples;
    samples.reserve(static_cast<std::size_t>(frames * channels));
    // The callback runs frame by frame and through the channels within each frame, which is the
    // interleaving the file needs.
    for (std::int64_t f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) samples.push_back(sample(f, c));
    }
    write_wav(path, static_cast<std::uint32_t>(rate), static_cast<std::uint16_t>(channels), samples);
}

// Unlike make_media, the output path has to be part of `arguments`, already quoted.
bool run_ffmpeg(const std::string& arguments) {
    int code = -1;
    shell_output("ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments + " 2>&1", &code);
    return code == 0;
}

std::string run_ffprobe(const std::string& arguments) { return shell_output("ffprobe -v error " + arguments); }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

long long file_bytes(const std::string& path) {
    struct stat info{};
    // Any stat failure gives -1, not just a missing file.
    if (stat(path.c_str(), &info) != 0) return -1;
    return static_cast<long long>(info.st_size);
}

// An empty file has size 0 and so exists; a directory passes as well.
bool file_exists(const std::string& path) { return file_bytes(path) >= 0; }
