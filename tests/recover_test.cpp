// The fragmented MP4 reader and the finishing rewrite in process, on a small
// fragmented file cut at every byte: each cut gives exactly the complete fragments
// before it, or a clean refusal, and a finished file; never a crash (this runs under
// the sanitizers too).
#include <gtest/gtest.h>

#include <cstdio>

#include "mp4/fragment_edits.h"
#include "mp4/fragment_parts.h"
#include "mp4/fragments.h"
#include "mp4/recovery.h"
#include "platform/os.h"
#include "support/files.h"
#include "support/shared_clips.h"
#include "support/stop_request.h"

namespace {

bool never_stop() {
    return false;
}

// A stop that comes at the `stop_at`-th question.
int questions = 0, stop_at = 0;
bool stop_at_question() {
    return ++questions >= stop_at;
}

std::size_t total_samples(const FragmentedFile& file) {
    std::size_t count = 0;
    for (const FragmentedTrack& track : file.tracks) count += track.samples.size();
    return count;
}

// Complete fragments (moof then mdat) at the start of `bytes`, by the top-level sizes alone.
long long complete_fragments(const std::string& bytes) {
    long long fragments = 0;
    std::string previous;
    for (std::size_t at = 0; bytes.size() - at >= 8;) {
        std::uint64_t size = 0;
        for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(bytes[at + i]);
        if (size < 8 || size > bytes.size() - at) break;
        const std::string type = bytes.substr(at + 4, 4);
        at += size;
        fragments += type == "mdat" && previous == "moof";
        previous = type;
    }
    return fragments;
}

struct Finished {
    FragmentReadResult read;
    FragmentedFile file;
    FinishResult written;
    long long bytes = 0;
};

// `bytes` read and finished through the os layer's files, as a run does it;
// `samples_after`, when given, gets the samples kept after each fragment.
Finished recover_bytes(const TempDir& dir, const std::string& bytes,
                       std::vector<std::size_t>* samples_after = nullptr) {
    Finished finished;
    const auto on_fragment = [&](std::uint64_t) {
        if (samples_after) samples_after->push_back(total_samples(finished.file));
    };
    // Fresh files: replacing a file's data by truncation makes the file system flush it.
    std::remove(dir.file("in.mp4").c_str());
    std::remove(dir.file("out.mp4").c_str());
    EXPECT_TRUE(write_file(dir.file("in.mp4"), bytes));
    EXPECT_TRUE(write_file(dir.file("out.mp4"), ""));
    os::OutputDirectory directory;
    os::DiskFile in, out;
    EXPECT_EQ(os::open_output_directory(os::utf8_to_wide(dir.file("out.mp4")), directory), 0);
    EXPECT_EQ(os::open_output_file(directory, L"in.mp4", false, in), 0);
    EXPECT_EQ(os::open_output_file(directory, L"out.mp4", true, out), 0);
    finished.read = read_fragments(in, never_stop, finished.file, on_fragment);
    if (SUCCEEDED(finished.read.status) && finished.file.fragments > 0)
        finished.written = write_finished(finished.file, in, out, finished.file.fragments % 2 == 0, never_stop);
    os::close_file(in);
    EXPECT_EQ(os::close_file(out), 0);
    os::close_output_directory(directory);
    finished.bytes = file_bytes(dir.file("out.mp4"));
    return finished;
}

std::string tiny_clip() {
    return shared_clip("recover_tiny_fragments.mp4",
                       "-f lavfi -i testsrc2=size=32x32:rate=10 -f lavfi -i sine=frequency=440:sample_rate=8000 -t 0.6 "
                       "-c:v libx264 -bf 2 -g 2 -c:a aac -b:a 8k -movflags frag_keyframe+empty_moov+default_base_moof");
}

TEST(RecoverInProcess, EveryCutGivesItsCompleteFragmentsOrARefusal) {
    const std::string whole = read_file(tiny_clip());
    ASSERT_GT(whole.size(), 1000u);
    TempDir dir;
    // The samples kept after each complete fragment of the whole file.
    std::vector<std::size_t> samples_after;
    recover_bytes(dir, whole, &samples_after);
    ASSERT_GE(samples_after.size(), 3u);
    std::size_t refused = 0, kept = 0;
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const std::string prefix = whole.substr(0, cut);
        const Finished finished = recover_bytes(dir, prefix);
        ASSERT_EQ(finished.read.status, S_OK);
        ASSERT_FALSE(finished.read.stopped);
        const long long fragments = complete_fragments(prefix);
        if (finished.read.refusal != FragmentRefusal::none) {
            // Only a cut before the index is whole is refused.
            ASSERT_EQ(finished.read.refusal, FragmentRefusal::not_fragmented);
            ASSERT_EQ(fragments, 0);
            ++refused;
            continue;
        }
        ASSERT_EQ(static_cast<long long>(finished.file.fragments), fragments);
        if (fragments == 0) continue;
        ASSERT_EQ(total_samples(finished.file), samples_after[static_cast<std::size_t>(fragments - 1)]);
        ASSERT_EQ(finished.file.file_size - finished.file.kept_end <= cut, true);
        ASSERT_EQ(finished.written.status, S_OK);
        ASSERT_GT(finished.bytes, 0);
        ++kept;
    }
    EXPECT_GT(refused, 0u);
    EXPECT_GT(kept, 0u);
}

// The reader asks about a stop before each fragment, the copy before each block: a
// stop at any of those questions ends the work there.
TEST(RecoverInProcess, AStopAtAnyQuestionEndsTheWork) {
    TempDir dir;
    const std::string whole = read_file(tiny_clip());
    ASSERT_TRUE(write_file(dir.file("in.mp4"), whole));
    ASSERT_TRUE(write_file(dir.file("out.mp4"), ""));
    os::OutputDirectory directory;
    os::DiskFile in, out;
    ASSERT_EQ(os::open_output_directory(os::utf8_to_wide(dir.file("out.mp4")), directory), 0);
    ASSERT_EQ(os::open_output_file(directory, L"in.mp4", false, in), 0);
    FragmentedFile file;
    const FragmentReadResult all = read_fragments(in, never_stop, file);
    ASSERT_GT(file.fragments, 2u);
    ASSERT_EQ(all.refusal, FragmentRefusal::none);
    for (stop_at = 1; stop_at <= static_cast<int>(file.fragments); ++stop_at) {
        questions = 0;
        FragmentedFile stopped;
        EXPECT_TRUE(read_fragments(in, stop_at_question, stopped).stopped) << stop_at;
    }
    ASSERT_EQ(os::open_output_file(directory, L"out.mp4", true, out), 0);
    questions = 0, stop_at = 1;
    const FinishResult written = write_finished(file, in, out, true, stop_at_question);
    EXPECT_TRUE(written.stopped);
    EXPECT_EQ(written.status, S_OK);
    os::close_file(in);
    os::close_file(out);
    os::close_output_directory(directory);
}

// A stop request of the host's (a real signal) while the command works leaves the
// destination as it was and no part file.
TEST(RecoverInProcess, AStopRequestLeavesNoPartFile) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir.file("part.mp4"), read_file(tiny_clip())));
    ASSERT_TRUE(write_file(dir.file("out.mp4"), "what was there"));
    const StopRequest stop;
    RecoveryRequest request;
    request.source_path = os::utf8_to_wide(dir.file("part.mp4"));
    request.out_path = os::utf8_to_wide(dir.file("out.mp4"));
    bool line_made = false;
    const RecoveryResult result = recover_fragmented(request, [&](const RecoveryFacts&) { line_made = true; });
    EXPECT_EQ(result.step, RecoveryStep::stopped);
    EXPECT_FALSE(line_made);
    EXPECT_EQ(read_file(dir.file("out.mp4")), "what was there");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"out.mp4", "part.mp4"}));
}

// Chunks past 4 GiB get 64-bit offsets (co64), each chunk of a track at the offset
// of the data before it, planned without such a file.
TEST(RecoverInProcess, ChunksPastFourGibGetWideOffsets) {
    TempDir dir;
    const Finished read = recover_bytes(dir, read_file(tiny_clip()));
    ASSERT_GT(read.file.chunks.size(), 2u);
    const std::uint64_t start = (std::uint64_t{1} << 32) - 100;
    std::vector<std::uint8_t> moov;
    ASSERT_TRUE(build_finished_index(read.file, plan_movie(read.file), start, true, moov));
    const std::string bytes(moov.begin(), moov.end());
    std::vector<std::uint64_t> expected[2];
    std::uint64_t at = start;
    for (const FragmentChunk& chunk : read.file.chunks) {
        expected[chunk.track].push_back(at);
        at += chunk.bytes;
    }
    std::size_t table = 0;
    for (int track = 0; track < 2; ++track) {
        table = bytes.find("co64", table + 1);
        ASSERT_NE(table, std::string::npos);
        auto be = [&](std::size_t from, int count) {
            std::uint64_t value = 0;
            for (int i = 0; i < count; ++i) value = value << 8 | static_cast<unsigned char>(bytes[from + i]);
            return value;
        };
        ASSERT_EQ(be(table + 8, 4), expected[track].size());
        for (std::size_t i = 0; i < expected[track].size(); ++i)
            EXPECT_EQ(be(table + 12 + 8 * i, 8), expected[track][i]) << track << " " << i;
    }
    EXPECT_EQ(bytes.find("stco"), std::string::npos);
}

}  // namespace
