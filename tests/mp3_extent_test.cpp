// Where an MP3 file's frames end, on files built frame by frame: only what follows
// the last frame for more than the resync window is cut.
#include <gtest/gtest.h>

#include "platform/ffmpeg/reader/mp3_extent.h"
#include "support/bytes_reader.h"

namespace {

// An MPEG-1 layer III frame at 128 kb/s and 44.1 kHz: 417 bytes.
std::string frame() {
    // The length is 144 * 128000 / 44100 = 417.96 rounded down, as the header's padding bit is
    // clear. The 0x55 filler holds no 0xFF, so no sync word can start inside a frame.
    std::string f(417, '\x55');
    f[0] = '\xFF';
    f[1] = '\xFB';
    f[2] = '\x90';
    f[3] = '\x64';
    return f;
}

std::string frames(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += frame();
    return out;
}

std::uint64_t media_end(const std::string& file) {
    return mfx::mp3_media_end(reader_of(file), file.size());
}

TEST(Mp3MediaEnd, OnlyWhatFollowsTheLastFrameFarEnoughIsCut) {
    // The explicit length of 10 keeps the zero bytes, at which a plain literal would end. The last
    // header byte, 0x20, declares the 32 bytes that follow.
    const std::string id3 = std::string("ID3\x04\x00\x00\x00\x00\x00\x20", 10) + std::string(32, 'x');
    const std::string tag = "TAG" + std::string(125, ' ');
    const std::string nothing(mfx::mp3_resync_window + 1, '\0');
    struct Case {
        const char* name;
        std::string file;
        std::uint64_t expected;
    };
    // Twenty frames are 8340 bytes. A tail of 1000 zeros stays, giving 9340, while one a byte
    // longer than the window goes entirely, back to 8340. Zeros with frames after them stay too:
    // 108340.
    const Case cases[] = {
        {"frames", frames(20), frames(20).size()},
        {"tags_around_the_frames", id3 + frames(20) + tag, id3.size() + frames(20).size() + tag.size()},
        {"less_than_the_window_of_nothing", frames(20) + std::string(1000, '\0'), frames(20).size() + 1000},
        {"nothing_in_the_middle", frames(10) + std::string(100000, '\0') + frames(10), frames(20).size() + 100000},
        {"more_than_the_window_of_nothing", frames(20) + nothing, frames(20).size()},
        {"tags_then_nothing", id3 + frames(20) + nothing, id3.size() + frames(20).size()},
    };
    for (const Case& c : cases) EXPECT_EQ(media_end(c.file), c.expected) << c.name;
}

}  // namespace
