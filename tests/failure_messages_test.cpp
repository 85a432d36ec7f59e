// Every message the program can print is listed in schemas/failure.schema.json: the
// sources are scanned for message text, and each piece found has a sample message
// here that must match the patterns of exactly the kind given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "base/result.h"
#include "support/json_text.h"
#include "support/schema.h"

#ifndef QM_SOURCE_DIR
#define QM_SOURCE_DIR "."
#endif

namespace {

struct MessageSample {
    const char* piece;   // text as it stands in a literal of the source
    const char* kind;    // the member of the schema's $defs it belongs to
    const char* sample;  // a whole message made with it
};

const MessageSample samples[] = {
    {"--out is required", "options", "--out is required"},
    {"width/height must be positive even numbers", "options", "width/height must be positive even numbers"},
    {"the largest supported frame side is 4096 px", "options", "the largest supported frame side is 4096 px"},
    {"fps must be positive", "options", "fps must be positive"},
    {"--frames must be positive", "options", "--frames must be positive"},
    {"--codec must be h264, hevc or av1", "options", "--codec must be h264, hevc or av1"},
    {"--rate-control must be cbr, vbr, peak or constant-quality", "options",
     "--rate-control must be cbr, vbr, peak or constant-quality"},
    {"--bitrate does not apply to --rate-control constant-quality", "options",
     "--bitrate does not apply to --rate-control constant-quality"},
    {"--peak-bitrate must not be below the mean bit rate", "options",
     "--peak-bitrate must not be below the mean bit rate"},
    {"--audio-channels needs --audio-rate", "options", "--audio-channels needs --audio-rate"},
    {"--audio-rate needs --framed 1", "options", "--audio-rate needs --framed 1"},
    {"--finish needs --fragmented 1", "options", "--finish needs --fragmented 1"},
    {"--audio-rate and --audio cannot be used together", "options", "--audio-rate and --audio cannot be used together"},
    {"--audio-rate must be 44100 or 48000", "options", "--audio-rate must be 44100 or 48000"},
    {"--audio-channels must be 1 or 2", "options", "--audio-channels must be 1 or 2"},
    {"mux needs --video and --out", "options", "mux needs --video and --out"},
    {"unknown option ", "options", "unknown option --fps"},
    {": write the value as its own argument", "options", "--width=320: write the value as its own argument"},
    {" needs a number", "options", "--width needs a number"},
    {" needs a value", "options", "--out needs a value"},
    {" is not a number", "options", "--frames: 10x is not a number"},
    {" is out of range (", "options", "--width: 4294967360 is out of range (-2147483648 to 2147483647)"},
    {"recover needs the file to recover and --out", "options", "recover needs the file to recover and --out"},
    {"--out must not be the file to recover", "output_file", "--out must not be the file to recover"},
    {"cannot open the file to recover", "input_stream", "cannot open the file to recover (0x80070002)"},
    {"leftovers needs --out", "options", "leftovers needs --out"},
    {"cannot list the directory of --out", "output_file", "cannot list the directory of --out (0x80070003)"},
    {"the file to recover is in use by another run", "input_stream", "the file to recover is in use by another run"},
    {"the file to recover is not a fragmented MP4", "input_stream", "the file to recover is not a fragmented MP4"},
    {"the file to recover uses a fragment layout this program does not read", "input_stream",
     "the file to recover uses a fragment layout this program does not read"},
    {"the file to recover holds no complete fragment", "input_stream",
     "the file to recover holds no complete fragment"},
    {"reading the file to recover failed", "input_stream", "reading the file to recover failed (0x80070026)"},
    {"audio WAV not found", "audio", "audio WAV not found"},
    {"audio WAV cannot be opened (", "audio", "audio WAV cannot be opened (0x80070004)"},
    {"audio WAV cannot be read (", "audio", "audio WAV cannot be read (0x8007001e)"},
    {"audio is not a RIFF/WAVE file", "audio", "audio is not a RIFF/WAVE file"},
    {"audio WAV has no fmt chunk", "audio", "audio WAV has no fmt chunk"},
    {"audio WAV must be 16-bit PCM", "audio", "audio WAV must be 16-bit PCM"},
    {"audio WAV must be mono or stereo", "audio", "audio WAV must be mono or stereo"},
    {"audio WAV must be 44.1 or 48 kHz (AAC encoder)", "audio", "audio WAV must be 44.1 or 48 kHz (AAC encoder)"},
    {"AAC encoding failed", "audio", "AAC encoding failed (0x80004005)"},
    {"AAC stream rejected", "audio", "AAC stream rejected (0xc00d36b4)"},
    {"AAC stream refused", "audio", "AAC stream refused (0xc00d36b4)"},
    {"AAC encoder refused PCM input", "audio", "AAC encoder refused PCM input (0xc00d36b4)"},
    {"the frame stream ended after ", "input_stream", "the frame stream ended after 3 of 10 frames"},
    {"the frame stream ended before its first frame", "input_stream", "the frame stream ended before its first frame"},
    {": unknown kind ", "input_stream", "chunk 3: unknown kind VID1"},
    {": END0 with a payload of ", "input_stream", "chunk 9: END0 with a payload of 4 bytes"},
    {": a video payload of ", "input_stream",
     "chunk 2: a video payload of 4294967295 bytes is not one frame of 12288 bytes"},
    {" bytes is not one frame of ", "input_stream",
     "chunk 2: a video payload of 8 bytes is not one frame of 12288 bytes"},
    {": video time ", "input_stream", "chunk 4: video time 100 is not after the previous frame's 100"},
    {" is before the first chunk's ", "input_stream", "chunk 2: video time -5 is before the first chunk's 0"},
    {" is not after the previous frame's ", "input_stream",
     "chunk 4: video time 99 is not after the previous frame's 100"},
    {": audio chunks need --audio-rate (not --audio)", "input_stream",
     "chunk 1: audio chunks need --audio-rate (not --audio)"},
    {": an audio payload of ", "input_stream",
     "chunk 5: an audio payload of 7 bytes is not whole sample frames of 4 bytes"},
    {" bytes is not whole sample frames of ", "input_stream",
     "chunk 5: an audio payload of 6 bytes is not whole sample frames of 4 bytes"},
    {" bytes is longer than one second", "input_stream",
     "chunk 5: an audio payload of 192004 bytes is longer than one second"},
    {"Media Foundation cannot open the file", "input_stream", "Media Foundation cannot open the file (0xc00d36c4)"},
    {"cannot open the video-only file", "input_stream", "cannot open the video-only file (0x80070002)"},
    {"the video-only file has no video", "input_stream", "the video-only file has no video (0xc00d36b3)"},
    {"the video-only file has no frames", "input_stream", "the video-only file has no frames"},
    {"reading video sample ", "input_stream", "reading video sample 12 failed (0x8007001e)"},
    {"decoding failed at frame ", "input_stream", "decoding failed at frame 4 (0xc00d36b2)"},
    {"cannot start the frame reader", "input_stream", "cannot start the frame reader (0x80070004)"},
    {"reading the audio stream failed", "input_stream", "reading the audio stream failed (0x8007001e)"},
    {"no H.264 decoder for this file", "input_stream", "no H.264 decoder for this file (0xc00d5212)"},
    {"no AAC decoder for this file", "input_stream", "no AAC decoder for this file (0xc00d5212)"},
    {"--out must not be the standard input file", "output_file", "--out must not be the standard input file"},
    {"--out must not be the standard output file", "output_file", "--out must not be the standard output file"},
    {"--out must not be the standard error file", "output_file", "--out must not be the standard error file"},
    {"--out must not be the --audio file", "output_file", "--out must not be the --audio file"},
    {"--out must not be the --video or --audio file", "output_file", "--out must not be the --video or --audio file"},
    {"cannot create the MP4 file", "output_file", "cannot create the MP4 file (0x80070005)"},
    {"BeginWriting failed", "output_file", "BeginWriting failed (0x80070070)"},
    {"writing video sample ", "output_file", "writing video sample 7 failed (0x80070070)"},
    {"finalising the MP4 failed", "output_file", "finalising the MP4 failed (0x80070070)"},
    {"; the part file ", "output_file",
     "finalising the MP4 failed (0x80070070); the part file /tmp/x/.out.mp4.0123456789abcdef.quillmere-part could "
     "not be removed"},
    {"; the recording so far is in ", "input_stream",
     "the frame stream ended after 60 of 70 frames; the recording so far is in "
     "/t/.o.mp4.0123456789abcdef.quillmere-part"},
    {" could not be removed", "input_stream",
     "the frame stream ended after 0 of 2 frames; the part file C:\\x\\.o.mp4.1.quillmere-part could not be removed"},
    {"Media Foundation is not available on this Windows (mfplat.dll / mfreadwrite.dll not in System32); "
     "Windows N editions need the Media Feature Pack",
     "platform",
     "Media Foundation is not available on this Windows (mfplat.dll / mfreadwrite.dll not in System32); Windows N "
     "editions need the Media Feature Pack"},
    {"Media Foundation is not available on this system (libquillmere-mfenc-mf.so or the FFmpeg libraries "
     "it links could not be loaded)",
     "platform",
     "Media Foundation is not available on this system (libquillmere-mfenc-mf.so or the FFmpeg libraries it links "
     "could not be loaded)"},
    {"Media Foundation is not available on this Windows (", "platform",
     "Media Foundation is not available on this Windows (0x80004005); Windows N editions need the Media Feature Pack"},
    {"); Windows N editions need the Media Feature Pack", "out_of_memory",
     "Media Foundation is not available on this Windows (0x8007000e); Windows N editions need the Media Feature "
     "Pack: out of memory"},
    {"COM initialisation failed ", "platform", "COM initialisation failed 0x80010106"},
    {"Windows has no H.264 / AAC encoder (Windows N edition without the Media Feature Pack?)", "platform",
     "Windows has no H.264 / AAC encoder (Windows N edition without the Media Feature Pack?)"},
    {"MFCreateAttributes failed ", "platform", "MFCreateAttributes failed 0x80004005"},
    {" stream rejected", "platform", "H.264 stream rejected (0xc00d36b4): size 4096x4096"},
    {" encoder refused NV12 input", "platform", "HEVC encoder refused NV12 input (0xc00d36b4)"},
    {" encoding failed at frame ", "platform", "AV1 encoding failed at frame 9 (0x80004005)"},
    {" encoder on this machine", "platform", "no HEVC encoder on this machine"},
    {" encoder has no rate control ", "platform", "the AV1 encoder has no rate control peak"},
    {"H.264 passthrough refused", "platform", "H.264 passthrough refused (0xc00d36b4)"},
    {"stopped by signal ", "stopped", "stopped by signal 15"},
    {"stopped by a console control event", "stopped", "stopped by a console control event"},
    {"out of memory", "out_of_memory", "out of memory"},
    {": out of memory", "out_of_memory",
     "BeginWriting failed (0x8007000e): out of memory; the part file /t/.a.quillmere-part could not be removed"},
    // What the output volume said, whatever the step.
    {": the disk is full", "output_file", "H.264 encoding failed at frame 32 (0x80070070): the disk is full"},
    {": the file is too large for its volume", "output_file",
     "writing video sample 7 failed (0x800700df): the file is too large for its volume; the part file "
     "/t/.a.quillmere-part could not be removed"},
    {": the disk quota is exceeded", "output_file",
     "H.264 stream rejected (0x80070718): the disk quota is exceeded: size 64x64"},
};

// Literal text in the source that is not a message of its own.
const std::set<std::string> not_messages = {
    // main's last-resort line, written whole without memory; its message is "out of memory".
    R"({\"ok\": false, \"error\": \"out of memory\"})",
};

// The narrow string literals of a C++ source, adjacent ones joined, comments and
// character literals skipped.
std::vector<std::string> string_literals(const std::string& s) {
    std::vector<std::string> out;
    bool join = false;  // only white space since the last literal ended
    for (std::size_t i = 0; i < s.size();) {
        if (s.compare(i, 2, "//") == 0) {
            i = s.find('\n', i);
            join = false;
            continue;
        }
        if (s.compare(i, 2, "/*") == 0) {
            i = s.find("*/", i) + 2;
            join = false;
            continue;
        }
        const char c = s[i];
        const bool after_word = i > 0 && (std::isalnum(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '_');
        if (c == '\'' && !(i > 0 && std::isdigit(static_cast<unsigned char>(s[i - 1])))) {  // not a digit separator
            std::size_t j = i + 1;
            while (j < s.size() && s[j] != '\'') j += s[j] == '\\' ? 2 : 1;
            i = j + 1;
            join = false;
            continue;
        }
        if (c == '"') {
            std::size_t j = i + 1;
            while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
            const std::string text = s.substr(i + 1, j - i - 1);
            if (after_word) {  // L"..." and other prefixed literals: wide text is no message
                join = false;
            } else if (join && !out.empty()) {
                out.back() += text;
            } else {
                out.push_back(text);
            }
            join = !after_word;
            i = j + 1;
            continue;
        }
        if (!std::isspace(static_cast<unsigned char>(c))) join = false;
        ++i;
    }
    return out;
}

// Message text: words separated by a space. Member names, JSON pieces, formats and
// single words (codec names, "true") have none.
bool looks_like_message(const std::string& literal) {
    auto word_end = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ')'; };
    auto word_start = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '(' || c == '<'; };
    for (std::size_t i = 1; i + 1 < literal.size(); ++i)
        if (literal[i] == ' ' && word_end(literal[i - 1]) && word_start(literal[i + 1])) return true;
    return false;
}

std::string unescaped(const std::string& literal) {
    std::string out;
    for (std::size_t i = 0; i < literal.size(); ++i)
        out += literal[i] == '\\' && ++i < literal.size() ? literal[i] : literal[i];
    return out;
}

// Where each message piece of the program's own code stands: src/ without the
// work-alike, which reports statuses and never words.
std::vector<std::pair<std::string, std::string>> source_messages() {
    namespace fs = std::filesystem;
    const fs::path root = fs::path(QM_SOURCE_DIR) / "src";
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const fs::path& path = entry.path();
        if (path.extension() != ".cpp" && path.extension() != ".h") continue;
        const std::string relative = fs::relative(path, root).generic_string();
        if (relative.rfind("platform/ffmpeg/", 0) == 0) continue;
        std::ifstream file(path, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        for (const std::string& literal : string_literals(text.str())) {
            if (looks_like_message(literal) && !not_messages.count(literal))
                found.emplace_back(unescaped(literal), relative);
        }
    }
    return found;
}

// The kinds whose patterns match `message`: the line checked against the failure
// schema with "error" narrowed to one kind, by the tests' validator.
std::vector<std::string> kinds_matching(const JsonValue&, const std::string& message) {
    return failure_kinds("{\"ok\": false, \"error\": \"" + json_escape(message) + "\"}\n");
}

TEST(FailureMessages, EveryMessageInTheSourceHasASample) {
    const auto found = source_messages();
    ASSERT_GT(found.size(), 40u);  // the scan reads the sources
    std::set<std::string> pieces;
    for (const auto& [piece, file] : found) {
        pieces.insert(piece);
        const bool listed = std::any_of(std::begin(samples), std::end(samples),
                                        [&](const MessageSample& s) { return piece == s.piece; });
        EXPECT_TRUE(listed) << "\"" << piece << "\" in src/" << file << " has no sample in this table";
    }
    for (const MessageSample& s : samples)
        EXPECT_TRUE(pieces.count(s.piece)) << "\"" << s.piece << "\" is no longer in the source";
}

TEST(FailureMessages, EverySampleMatchesExactlyItsKind) {
    const JsonValue* schema = nullptr;
    ASSERT_EQ(load_schema("failure", &schema), "");
    for (const MessageSample& s : samples) {
        SCOPED_TRACE(s.sample);
        EXPECT_NE(std::string(s.sample).find(s.piece), std::string::npos);
        EXPECT_EQ(kinds_matching(*schema, s.sample), std::vector<std::string>{s.kind});
        EXPECT_EQ(validate_line("{\"ok\": false, \"error\": \"" + json_escape(s.sample) + "\"}\n", *schema), "");
    }
}

// The usage line is made from the command table; the exported table carries it.
TEST(FailureMessages, TheUsageLineIsAnOptionsMessage) {
    const JsonValue* schema = nullptr;
    ASSERT_EQ(load_schema("failure", &schema), "");
    const std::string usage = table_usage_line();
    ASSERT_EQ(usage.rfind("usage: quillmere_mfenc ", 0), 0u) << usage;
    EXPECT_EQ(kinds_matching(*schema, usage), std::vector<std::string>{"options"});
    // A usage line with a command more or less is not the program's.
    EXPECT_TRUE(kinds_matching(*schema, usage + " | frobnicate").empty());
}

// What matches no pattern is refused: a host's classification would have no answer.
TEST(FailureMessages, UnlistedTextIsRefused) {
    const JsonValue* schema = nullptr;
    ASSERT_EQ(load_schema("failure", &schema), "");
    for (const char* message : {"something went wrong", "cannot create the MP4 file", "out of memory!",
                                "BeginWriting failed (0x8007000E)", "stopped by signal"}) {
        SCOPED_TRACE(message);
        EXPECT_TRUE(kinds_matching(*schema, message).empty());
        EXPECT_NE(validate_line("{\"ok\": false, \"error\": \"" + json_escape(message) + "\"}\n", *schema), "");
    }
}

}  // namespace
