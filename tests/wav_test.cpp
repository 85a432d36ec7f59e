/*
 * Feeds load_wav files built byte by byte and compares its message and the decoded audio with what
 * each case expects. A table of named cases runs through one parameterized test, where an empty
 * expected message means that the file must load. Separate tests cover paths that cannot be
 * opened, a file without read permission, which may need a forked child that gives up root, and
 * the arithmetic of frame_count.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include <gtest/gtest.h>

#include "audio/wav.h"
#include "platform/os.h"
#include "support/files.h"
#include "support/wav.h"

namespace {

using namespace wav_bytes;

// The tests compare these texts whole with what load_wav returns, so a change of wording there has
// to be made here too.
const std::string not_found = "audio WAV not found";
const std::string not_riff = "audio is not a RIFF/WAVE file";
const std::string no_fmt = "audio WAV has no fmt chunk";
const std::string not_pcm16 = "audio WAV must be 16-bit PCM";
const std::string not_mono_stereo = "audio WAV must be mono or stereo";
const std::string bad_rate = "audio WAV must be 44.1 or 48 kHz (AAC encoder)";

// The defaulted arguments let a failing case stop after its message: the test does not look at
// channels, rate or samples once a fault is expected.
struct WavCase {
    WavCase(const char* name, Bytes file, std::string message, std::int32_t channels = 0, std::int32_t sample_rate = 0,
            Bytes pcm = {})
        : name(name),
          file(std::move(file)),
          message(std::move(message)),
          channels(channels),
          sample_rate(sample_rate),
          pcm(std::move(pcm)) {}
    // Becomes the last part of the test's name, so it has to be unique in the table and made of
    // letters, digits and underscores.
    const char* name;
    Bytes file;
    std::string message;  // empty: loads
    std::int32_t channels;
    std::int32_t sample_rate;
    Bytes pcm;  // expected samples on success
};

// Joins raw bytes without touching any size field, so bytes appended to a finished RIFF file lie
// beyond the length its header states.
Bytes cat(std::vector<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Cuts a copy to its first `size` bytes. Size fields inside keep their old values, which is how a
// file that ends too early is made.
Bytes take(Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

// With its 8-byte chunk header this is 24 bytes long. The 12-byte RIFF header comes before it,
// hence sums such as 12 + 8 + 10 for a cut 10 bytes into the body.
const Bytes fmt_stereo48 = chunk("fmt ", format_body(1, 2, 48000, 16));
const Bytes fmt_mono44 = chunk("fmt ", format_body(1, 1, 44100, 16));

// Cases with several faults fix the order in which they are named: 24 bits, 6 channels and 96 kHz
// is reported as not 16-bit PCM, the same with 16 bits as not mono or stereo, and a bad rate comes
// last.
std::vector<WavCase> wav_cases() {
    // 16 bytes are 8 mono or 4 stereo frames, so no case using them loses a partial frame.
    const Bytes samples = counting(16);
    // One byte more than 37500 stereo frames, so the large case also expects the odd last byte to
    // be dropped.
    const Bytes big = counting(150001);  // more than two 64 KiB reads
    // An extensible body holds its sub-format tag at bytes 24 and 25 (16 + 2 + 2 + 4 bytes come
    // first), so 26 bytes are enough to load and 24 are not. Where a data chunk ends inside a
    // frame, the expected samples are cut to whole frames: 7 stereo bytes leave 4, 11 leave 8, and
    // 7 mono bytes leave 6.
    return {
        {"list_between_fmt_and_data", riff({fmt_stereo48, chunk("LIST", counting(10)), chunk("data", samples)}), "", 2,
         48000, samples},
        {"data_before_fmt", riff({chunk("data", samples), fmt_stereo48}), "", 2, 48000, samples},
        {"odd_list_has_a_pad_byte", riff({fmt_mono44, chunk("LIST", counting(3)), chunk("data", samples)}), "", 1,
         44100, samples},
        {"extensible_pcm", riff({chunk("fmt ", extensible_body(1, 2, 44100, 16)), chunk("data", samples)}), "", 2,
         44100, samples},
        {"extensible_pcm_26_byte_body",
         riff({chunk("fmt ", extensible_body(1, 1, 48000, 16, 26)), chunk("data", samples)}), "", 1, 48000, samples},
        {"extensible_float", riff({chunk("fmt ", extensible_body(3, 2, 48000, 16)), chunk("data", samples)}),
         not_pcm16},
        {"extensible_18_byte_body", riff({chunk("fmt ", extensible_body(1, 2, 48000, 16, 18)), chunk("data", samples)}),
         not_pcm16},
        {"extensible_24_byte_body", riff({chunk("fmt ", extensible_body(1, 2, 48000, 16, 24)), chunk("data", samples)}),
         not_pcm16},
        // The body claims 40 bytes but the file ends 20 bytes into it: SubFormat is not there.
        {"extensible_cut_short", take(riff({chunk("fmt ", extensible_body(1, 2, 48000, 16))}), 12 + 8 + 20), not_pcm16},
        {"old_14_byte_fmt", riff({chunk("fmt ", take(format_body(1, 2, 48000, 16), 14)), chunk("data", samples)}),
         no_fmt},
        {"fmt_cut_below_16_bytes", take(riff({fmt_stereo48}), 12 + 8 + 10), no_fmt},
        {"capital_FMT", riff({chunk("FMT ", format_body(1, 2, 48000, 16)), chunk("data", samples)}), no_fmt},
        {"rifx", riff({fmt_stereo48, chunk("data", samples)}, "RIFX"), not_riff},
        {"rf64", riff({fmt_stereo48, chunk("data", samples)}, "RF64"), not_riff},
        {"not_wave", cat({{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '}, fmt_stereo48}), not_riff},
        {"empty_file", {}, not_riff},
        {"eleven_bytes", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'}, not_riff},
        {"twelve_bytes", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}, no_fmt},
        {"nineteen_bytes", take(riff({fmt_stereo48}), 19), no_fmt},
        {"data_longer_than_file", riff({fmt_mono44, chunk("data", counting(10), 1000)}), "", 1, 44100, counting(10)},
        {"data_size_all_ones", riff({fmt_stereo48, chunk("data", counting(7), 0xFFFFFFFF)}), "", 2, 48000, counting(4)},
        {"odd_bytes_mono", riff({fmt_mono44, chunk("data", counting(7))}), "", 1, 44100, counting(6)},
        {"stereo_drops_1_byte", riff({fmt_stereo48, chunk("data", counting(9))}), "", 2, 48000, counting(8)},
        {"stereo_drops_3_bytes", riff({fmt_stereo48, chunk("data", counting(11))}), "", 2, 48000, counting(8)},
        {"two_data_chunks_last_wins", riff({fmt_stereo48, chunk("data", counting(8)), chunk("data", counting(4, 50))}),
         "", 2, 48000, counting(4, 50)},
        {"two_fmt_chunks_last_wins", riff({fmt_mono44, chunk("data", samples), fmt_stereo48}), "", 2, 48000, samples},
        {"bad_fmt_overwritten_by_good",
         riff({chunk("fmt ", format_body(1, 6, 96000, 24)), fmt_mono44, chunk("data", samples)}), "", 1, 44100,
         samples},
        {"good_fmt_overwritten_by_bad", riff({fmt_mono44, chunk("fmt ", format_body(1, 1, 22050, 16))}), bad_rate},
        {"fmt_without_data", riff({fmt_stereo48}), "", 2, 48000, {}},
        {"empty_data", riff({fmt_stereo48, chunk("data", {})}), "", 2, 48000, {}},
        {"fewer_than_8_trailing_bytes", cat({riff({fmt_mono44, chunk("data", samples)}), {'d', 'a', 't', 'a', 9}}), "",
         1, 44100, samples},
        // Position arithmetic in 32 bits would wrap back onto this chunk and loop.
        {"huge_chunk_ends_the_walk",
         riff({fmt_mono44, chunk("data", samples), chunk("junk", {}, 0xFFFFFFF8), chunk("data", counting(2))}), "", 1,
         44100, samples},
        {"pcm_8_bit", riff({chunk("fmt ", format_body(1, 1, 44100, 8)), chunk("data", samples)}), not_pcm16},
        {"float_tag", riff({chunk("fmt ", format_body(3, 2, 48000, 16)), chunk("data", samples)}), not_pcm16},
        {"24_bit_6_channels_96k", riff({chunk("fmt ", format_body(1, 6, 96000, 24)), chunk("data", samples)}),
         not_pcm16},
        {"16_bit_6_channels_96k", riff({chunk("fmt ", format_body(1, 6, 96000, 16)), chunk("data", samples)}),
         not_mono_stereo},
        {"zero_channels", riff({chunk("fmt ", format_body(1, 0, 48000, 16))}), not_mono_stereo},
        {"mono_22050", riff({chunk("fmt ", format_body(1, 1, 22050, 16)), chunk("data", samples)}), bad_rate},
        {"large_file", riff({fmt_stereo48, chunk("data", big)}), "", 2, 48000, take(big, 150000)},
    };
}

// The plain tests below share this suite name but not this class; the table's tests are registered
// as Table/WavFile.
class WavFile : public ::testing::TestWithParam<WavCase> {};

TEST_P(WavFile, LoadsOrNamesTheFault) {
    const WavCase& c = GetParam();
    TempDir dir;
    // Stops the test here on failure, since a missing file would otherwise show up as a wrong
    // message from load_wav.
    ASSERT_TRUE(write_file(dir.file("in.wav"), c.file));
    PcmAudio audio;
    EXPECT_EQ(load_wav(os::utf8_to_wide(dir.file("in.wav")), audio), c.message);
    if (!c.message.empty()) return;
    EXPECT_EQ(audio.channels, c.channels);
    EXPECT_EQ(audio.sample_rate, c.sample_rate);
    EXPECT_EQ(audio.pcm_bytes, c.pcm);
    // A frame takes 2 bytes per channel: 16 stereo bytes make 4 frames. The division is sound
    // because each loading case has 1 or 2 channels.
    EXPECT_EQ(frame_count(audio), static_cast<std::int64_t>(c.pcm.size()) / (c.channels * 2));
}

INSTANTIATE_TEST_SUITE_P(Table, WavFile, ::testing::ValuesIn(wav_cases()),
                         [](const ::testing::TestParamInfo<WavCase>& info) { return std::string(info.param.name); });

TEST(WavFile, UnopenablePathsAreNotFound) {
    TempDir dir;
    // A regular file used as a parent directory below: "plain/inside.wav" fails because "plain" is
    // no folder, not because a name is missing. The folder case differs again, as Linux lets a
    // directory be opened for reading and fails the read.
    ASSERT_TRUE(write_file(dir.file("plain"), pcm_file(2, 48000, counting(8))));
    ::mkdir(dir.file("folder.wav").c_str(), 0755);
    for (const std::string& path : {dir.file("missing.wav"), dir.file("folder.wav"), dir.file("plain/inside.wav")}) {
        PcmAudio audio;
        EXPECT_EQ(load_wav(os::utf8_to_wide(path), audio), not_found) << path;
    }
}

// What load_wav says for `path`, asked by a process without root's right to read
// every file: as root, a forked child drops to "nobody" first (chmod 000 does not
// stop root). Empty optional when the privileges cannot be dropped.
std::optional<std::string> load_as_unprivileged(const std::string& path) {
    if (geteuid() != 0) {
        PcmAudio audio;
        return load_wav(os::utf8_to_wide(path), audio);
    }
    // Carries the child's message back, since memory is no longer shared after the fork.
    int report[2];
    if (pipe(report) != 0) return std::nullopt;
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        // The group goes first: once setuid has given up root, setgid would be refused.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        PcmAudio audio;
        const std::string message = load_wav(os::utf8_to_wide(path), audio);
        const ssize_t ignored = write(report[1], message.data(), message.size());
        (void)ignored;
        // Ends the child without exit handlers or a second flush of copied output buffers, and
        // keeps it from returning into the test.
        _exit(0);
    }
    // While the parent holds a write end, the read loop below would not see the end of the data.
    close(report[1]);
    std::string message;
    char block[256];
    for (ssize_t n; (n = read(report[0], block, sizeof block)) > 0;) message.append(block, static_cast<std::size_t>(n));
    close(report[0]);
    int status = 0;
    // Waiting comes after the pipe is drained, so a child blocked on a full pipe cannot hold up
    // both sides.
    waitpid(child, &status, 0);
    // An empty message also means a successful load, so the exit status has to tell it from a
    // child that could not drop its privileges.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return message;
}

TEST(WavFile, UnreadableFileIsNotFound) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    // Both files have the same valid content and differ in their mode, so a different answer comes
    // from the permissions. The folder was opened to 0755 so that "nobody" can reach them.
    ASSERT_TRUE(write_file(dir.file("locked.wav"), pcm_file(2, 48000, counting(8))));
    ASSERT_TRUE(write_file(dir.file("open.wav"), pcm_file(2, 48000, counting(8))));
    ::chmod(dir.file("locked.wav").c_str(), 0);
    ::chmod(dir.file("open.wav").c_str(), 0644);
    const auto locked = load_as_unprivileged(dir.file("locked.wav"));
    const auto open = load_as_unprivileged(dir.file("open.wav"));
    if (!locked || !open) GTEST_SKIP() << "cannot drop root privileges to test a file without read access";
    EXPECT_EQ(*open, "");  // the same process may read a readable file
    EXPECT_EQ(*locked, not_found);
}

TEST(FrameCount, WholeFramesOnly) {
    PcmAudio audio;
    // 11 bytes are 2 stereo frames with 3 bytes over, or 5 mono frames with 1 over. Zero or
    // negative channel counts must give 0 instead of a division by zero.
    audio.pcm_bytes.resize(11);
    audio.channels = 2;
    EXPECT_EQ(frame_count(audio), 2);
    audio.channels = 1;
    EXPECT_EQ(frame_count(audio), 5);
    audio.channels = 0;
    EXPECT_EQ(frame_count(audio), 0);
    audio.channels = -1;
    EXPECT_EQ(frame_count(audio), 0);
}

}  // namespace
