// The fast start rewrite (mp4/faststart.h) on its own: MP4 files that ffmpeg wrote
// with the index last, hostile files, offsets past 4 GiB planned without such a
// file, stops; the part files it leaves; and `mux --faststart 1` in process where
// the writer reports success for an MP4 that cannot be rewritten.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>

#include "main/commands.h"
#include "mp4/faststart.h"
#include "mp4/output_file.h"
#include "mux/mux.h"
#include "platform/ffmpeg/core/fault_control.h"
#include "platform/os.h"
#include "support/capture.h"
#include "support/document.h"
#include "support/ffmpeg_tools.h"
#include "support/files.h"
#include "support/host.h"
#include "support/mp4_boxes.h"
#include "support/shared_clips.h"
#include "support/stop_request.h"
#include "support/wav.h"

namespace {

constexpr HRESULT not_rewritable = static_cast<HRESULT>(0xC00D36BEu);  // MF_E_INVALID_FILE_FORMAT
constexpr std::uint64_t four_gib = std::uint64_t{1} << 32;

// 24 frames of H.264 (B-frames) and a second of AAC, the index last as ffmpeg writes it.
std::string av_clip() {
    return shared_clip("faststart_av.mp4",
                       "-f lavfi -i testsrc2=size=96x64:rate=24 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                       "-frames:v 24 -t 1 -c:v libx264 -bf 2 -c:a aac");
}

bool never_stop() {
    return false;
}

struct Rewritten {
    IndexFirstResult result;
    std::string bytes;
};

// "in.mp4" to read and "out.mp4" emptied to write, in `dir`, opened through the
// directory as the run opens its part files.
struct FilePair {
    os::OutputDirectory directory;
    os::DiskFile from, to;
    explicit FilePair(const TempDir& dir) {
        EXPECT_EQ(os::open_output_directory(os::utf8_to_wide(dir.file("out.mp4")), directory), 0);
        EXPECT_EQ(os::open_output_file(directory, L"in.mp4", false, from), 0);
        EXPECT_EQ(os::open_output_file(directory, L"out.mp4", true, to), 0);
    }
    ~FilePair() {
        os::close_file(from);
        os::close_file(to);
        os::close_output_directory(directory);
    }
};

// `source` rewritten through the os layer's files, as the run does it.
Rewritten rewrite(const std::string& source, bool (*stop)() = never_stop) {
    TempDir dir;
    const std::string out = dir.file("out.mp4");
    EXPECT_TRUE(write_file(dir.file("in.mp4"), source));
    EXPECT_TRUE(write_file(out, "leftover"));
    FilePair files(dir);
    Rewritten rewritten{write_index_first(files.from, files.to, stop), ""};
    EXPECT_EQ(os::close_file(files.from), 0);
    EXPECT_EQ(os::close_file(files.to), 0);
    rewritten.bytes = read_file(out);
    return rewritten;
}

// Every packet of every stream, copied: its stream, times, size and checksum.
std::string packets(const std::string& mp4) {
    TempDir dir;
    const std::string path = dir.file("packets.mp4");
    EXPECT_TRUE(write_file(path, mp4));
    std::string lines;
    EXPECT_TRUE(run_ffmpeg("-i " + shell_quote(path) + " -map 0 -c copy -f framemd5 -", &lines));
    return lines;
}

// ---- files as ffmpeg writes them ----

struct RealCase {
    const char* name;
    std::vector<int> wide_tracks;  // tracks whose stco becomes a co64 before the rewrite
};

void PrintTo(const RealCase& c, std::ostream* out) {
    *out << c.name;
}

class IndexFirst : public ::testing::TestWithParam<RealCase> {};

TEST_P(IndexFirst, SamplesAndTablesStayWhatTheyWere) {
    std::string source = read_file(av_clip());
    ASSERT_FALSE(source.empty());
    for (int track : GetParam().wide_tracks) source = with_wide_chunk_offsets(source, track);
    ASSERT_FALSE(source.empty());

    const Rewritten rewritten = rewrite(source);
    ASSERT_EQ(rewritten.result.status, S_OK);
    EXPECT_FALSE(rewritten.result.stopped);
    EXPECT_EQ(rewritten.bytes.size(), source.size());
    EXPECT_EQ(top_level_boxes(source), (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
    EXPECT_EQ(top_level_boxes(rewritten.bytes), (std::vector<std::string>{"ftyp", "free", "moov", "mdat"}));
    EXPECT_EQ(top_level_box(rewritten.bytes, "mdat"), top_level_box(source, "mdat"));
    // A table holds the kind of offsets it held: small ones need no widening.
    EXPECT_EQ(chunk_offset_tables(rewritten.bytes), chunk_offset_tables(source));
    EXPECT_EQ(packets(rewritten.bytes), packets(source));

    TempDir dir;
    const std::string path = dir.file("rewritten.mp4");
    ASSERT_TRUE(write_file(path, rewritten.bytes));
    HostRun decode = run_command("/bin/sh", {"-c", "ffmpeg -nostdin -v error -i " + shell_quote(path) + " -f null -"});
    EXPECT_EQ(decode.exit_code, 0);
    EXPECT_EQ(decode.err, "");
    EXPECT_EQ(ffprobe_value(path, "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames"), "24");
}

INSTANTIATE_TEST_SUITE_P(Tables, IndexFirst,
                         ::testing::Values(RealCase{"stco_in_both", {}}, RealCase{"stco_and_co64", {1}},
                                           RealCase{"co64_in_both", {0, 1}}),
                         [](const ::testing::TestParamInfo<RealCase>& info) { return std::string(info.param.name); });

TEST(IndexFirstAlready, AFileWithItsIndexFirstIsCopiedAsItIs) {
    TempDir dir;
    const std::string fast = dir.file("fast.mp4");
    ASSERT_TRUE(run_ffmpeg("-i " + shell_quote(av_clip()) + " -c copy -movflags +faststart " + shell_quote(fast)));
    const std::string source = read_file(fast);
    const Rewritten rewritten = rewrite(source);
    EXPECT_EQ(rewritten.result.status, S_OK);
    EXPECT_TRUE(rewritten.bytes == source);
}

// ---- crafted indexes ----

std::string chunk_table(bool wide, const std::vector<std::uint64_t>& offsets) {
    std::string body = be32(static_cast<std::uint32_t>(offsets.size()));
    for (std::uint64_t offset : offsets) body += wide ? be64(offset) : be32(static_cast<std::uint32_t>(offset));
    return full_box(wide ? "co64" : "stco", 0, body);
}

// A track whose sample table holds `table` between two boxes that must stay as they are.
std::string track(const std::string& table) {
    const std::string stbl = box("stbl", full_box("stsd", 0, be32(0)) + table + sample_sizes(2));
    return box("trak",
               full_box("tkhd", 0, std::string(80, '\0')) +
                   box("mdia", full_box("mdhd", 0, std::string(20, '\0')) + box("minf", box("dinf", "") + stbl)));
}

std::string index_of(const std::vector<std::string>& tables) {
    std::string body = full_box("mvhd", 0, std::string(96, '\0'));
    for (const std::string& table : tables) body += track(table);
    return box("moov", body);
}

const std::string ftyp = box("ftyp", "isom" + be32(512) + "isomiso2mp41");

// A box type as Mp4Box holds it.
std::uint32_t type_of(const std::string& name) {
    std::uint32_t value = 0;
    for (char c : name) value = value << 8 | static_cast<unsigned char>(c);
    return value;
}

std::vector<std::uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

struct Table {
    std::string type;
    std::vector<std::uint64_t> offsets;
};

std::uint64_t be_at(const std::string& bytes, std::size_t at, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
}

// The chunk offset tables of an index, read strictly: every box of the chain must be
// exactly as long as its children. Sets `sizes_agree` false where one is not.
void read_tables(const std::string& bytes, std::size_t begin, std::size_t end, int level, std::vector<Table>& tables,
                 bool& sizes_agree) {
    static const char* const chain[] = {"trak", "mdia", "minf", "stbl"};
    std::size_t at = begin;
    while (at + 8 <= end) {
        std::uint64_t size = be_at(bytes, at, 4), header = 8;
        if (size == 1) size = be_at(bytes, at + 8, 8), header = 16;
        const std::string type = bytes.substr(at + 4, 4);
        if (size < header || at + size > end) break;
        if (level < 4 && type == chain[level]) {
            read_tables(bytes, at + static_cast<std::size_t>(header), at + static_cast<std::size_t>(size), level + 1,
                        tables, sizes_agree);
        } else if (level == 4 && (type == "stco" || type == "co64")) {
            const int width = type == "co64" ? 8 : 4;
            const std::uint64_t count = be_at(bytes, at + static_cast<std::size_t>(header) + 4, 4);
            sizes_agree = sizes_agree && size == header + 8 + count * width;
            Table table{type, {}};
            for (std::uint64_t i = 0; i < count; ++i)
                table.offsets.push_back(be_at(bytes, at + static_cast<std::size_t>(header) + 8 + i * width, width));
            tables.push_back(table);
        }
        at += static_cast<std::size_t>(size);
    }
    sizes_agree = sizes_agree && at == end;
}

std::vector<Table> tables_of(const std::vector<std::uint8_t>& moov, bool& sizes_agree) {
    const std::string bytes(moov.begin(), moov.end());
    std::vector<Table> tables;
    sizes_agree = bytes.size() >= 8 && bytes.compare(4, 4, "moov") == 0;
    if (!sizes_agree) return tables;
    const bool wide_header = be_at(bytes, 0, 4) == 1;
    const std::uint64_t size = wide_header ? be_at(bytes, 8, 8) : be_at(bytes, 0, 4);
    sizes_agree = size == bytes.size();
    read_tables(bytes, wide_header ? 16 : 8, bytes.size(), 0, tables, sizes_agree);
    return tables;
}

// A file of ftyp, `media` bytes of mdat, the index, then `after` bytes of a second
// mdat, planned from its layout alone.
struct Layout {
    std::uint64_t media = 0;
    std::uint64_t after = 0;
    bool wide_moov_header = false;
};

IndexMove plan(const Layout& layout, const std::vector<std::string>& tables, HRESULT& status) {
    std::string moov = index_of(tables);
    if (layout.wide_moov_header) moov = be32(1) + "moov" + be64(moov.size() + 8) + moov.substr(8);
    const std::uint64_t moov_at = ftyp.size() + layout.media;
    std::vector<Mp4Box> boxes = {{type_of("ftyp"), 0, ftyp.size()},
                                 {type_of("mdat"), ftyp.size(), layout.media},
                                 {type_of("moov"), moov_at, moov.size()}};
    if (layout.after) boxes.push_back({type_of("mdat"), moov_at + moov.size(), layout.after});
    IndexMove move;
    status = plan_index_move(boxes, moov_at + moov.size() + layout.after, bytes_of(moov), move);
    return move;
}

struct PlanCase {
    const char* name;
    Layout layout;
    std::vector<Table> before;
    std::vector<std::string> kinds_after;  // the table types the new index has
    std::uint64_t growth;                  // bytes the index grew by
};

void PrintTo(const PlanCase& c, std::ostream* out) {
    *out << c.name;
}

class IndexPlan : public ::testing::TestWithParam<PlanCase> {};

// Each offset moves by what moved in front of it: the whole new index for data before
// the old index, the index's growth for data after it.
TEST_P(IndexPlan, OffsetsFollowTheirData) {
    const PlanCase& c = GetParam();
    std::vector<std::string> tables;
    for (const Table& table : c.before) tables.push_back(chunk_table(table.type == "co64", table.offsets));
    HRESULT status = E_FAIL;
    const IndexMove move = plan(c.layout, tables, status);
    ASSERT_EQ(status, S_OK);
    ASSERT_FALSE(move.already_first);
    EXPECT_EQ(move.insert_at, ftyp.size());
    EXPECT_EQ(move.moov.size(), move.moov_size + c.growth);
    if (c.layout.wide_moov_header) {
        EXPECT_EQ(be_at(std::string(move.moov.begin(), move.moov.begin() + 4), 0, 4), 1u);
    }

    bool sizes_agree = false;
    const std::vector<Table> after = tables_of(move.moov, sizes_agree);
    EXPECT_TRUE(sizes_agree);
    ASSERT_EQ(after.size(), c.before.size());
    const std::uint64_t moov_end = ftyp.size() + c.layout.media + move.moov_size;
    for (std::size_t t = 0; t < after.size(); ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(after[t].type, c.kinds_after[t]);
        ASSERT_EQ(after[t].offsets.size(), c.before[t].offsets.size());
        for (std::size_t i = 0; i < after[t].offsets.size(); ++i) {
            const std::uint64_t old = c.before[t].offsets[i];
            EXPECT_EQ(after[t].offsets[i], old >= moov_end ? old + c.growth : old + move.moov.size()) << i;
        }
    }
}

constexpr std::uint64_t five_gib = 5 * four_gib / 4;

// `count` offsets one apart from `first`.
std::vector<std::uint64_t> many(std::uint64_t first, std::size_t count) {
    std::vector<std::uint64_t> offsets(count);
    for (std::size_t i = 0; i < count; ++i) offsets[i] = first + i;
    return offsets;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IndexPlan,
    ::testing::Values(
        // Small offsets stay 32-bit; a co64 stays one.
        PlanCase{"stco_and_co64_past_4_gib",
                 {five_gib, 0, false},
                 {{"stco", {40, 1000}}, {"co64", {four_gib + 10, five_gib}}},
                 {"stco", "co64"},
                 0},
        // An offset that the index in front of it pushes past 32 bits widens its table
        // (and only that table), and the index grows by 4 bytes an entry.
        PlanCase{"pushed_past_32_bits",
                 {five_gib, 0, false},
                 {{"stco", {40, four_gib - 100, four_gib - 90}}, {"stco", {50}}},
                 {"co64", "stco"},
                 12},
        // Data after the index moves only by the index's growth.
        PlanCase{"media_after_the_index",
                 {five_gib, 4096, false},
                 // (the co64 offsets lie in the second mdat, past the index's few hundred bytes)
                 {{"stco", {four_gib - 10}}, {"co64", {ftyp.size() + five_gib + 2000, ftyp.size() + five_gib + 3000}}},
                 {"co64", "co64"},
                 4},
        // An index with a 64-bit size keeps that header.
        PlanCase{"index_with_a_64_bit_size", {five_gib, 0, true}, {{"stco", {four_gib - 5}}}, {"co64"}, 4}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

// The second table fits beside the old index but not once the first has widened: it
// widens in the next round, and both move by the final index's size.
TEST(IndexPlanRounds, ATableWidenedByAnotherOnesGrowth) {
    const std::vector<std::uint64_t> first = many(four_gib - 500, 400);
    const std::uint64_t old_size = index_of({chunk_table(false, first), chunk_table(false, {0})}).size();
    // Past 32 bits only once the first table's 1600 bytes of growth come on top.
    const std::uint64_t second = four_gib - old_size - 800;
    HRESULT status = E_FAIL;
    const IndexMove move =
        plan({five_gib, 0, false}, {chunk_table(false, first), chunk_table(false, {second})}, status);
    ASSERT_EQ(status, S_OK);
    ASSERT_EQ(move.moov.size(), old_size + 1604);
    bool sizes_agree = false;
    const std::vector<Table> after = tables_of(move.moov, sizes_agree);
    EXPECT_TRUE(sizes_agree);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].type, "co64");
    EXPECT_EQ(after[0].offsets.front(), first.front() + old_size + 1604);
    EXPECT_EQ(after[1].type, "co64");
    EXPECT_EQ(after[1].offsets, std::vector<std::uint64_t>{second + old_size + 1604});
}

// ---- hostile files through the rewrite ----

// ftyp, 64 bytes of media, then an index whose one chunk is the media.
std::string small_file(const std::string& moov_body_extra = "") {
    const std::string moov = index_of({chunk_table(false, {ftyp.size() + 8})});
    return ftyp + box("mdat", std::string(64, 'm')) + box("moov", moov.substr(8) + moov_body_extra);
}

TEST(IndexFirstRefuses, FilesItCannotRewrite) {
    const std::string media = box("mdat", std::string(64, 'm'));
    const std::string valid = small_file();
    ASSERT_EQ(rewrite(valid).result.status, S_OK);
    const std::size_t moov_at = ftyp.size() + media.size();
    auto moov_with = [&](const std::string& table) { return ftyp + media + index_of({table}); };
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"no_index", ftyp + media},
        {"no_media", ftyp + index_of({chunk_table(false, {40})})},
        {"two_indexes", valid + index_of({chunk_table(false, {40})})},
        {"fragments", valid + box("moof", std::string(8, '\0'))},
        {"cut_inside_the_index", valid.substr(0, valid.size() - 5)},
        {"bytes_after_the_last_box", valid + "abc"},
        {"size_past_the_end", ftyp + be32(1000) + "mdat" + std::string(64, 'm') + valid.substr(moov_at)},
        {"size_below_a_header", ftyp + be32(4) + "free" + valid.substr(ftyp.size())},
        {"64_bit_size_overflow", ftyp + be32(1) + "mdat" + be64(~std::uint64_t{0}) + std::string(64, 'm')},
        {"64_bit_size_below_its_header", ftyp + be32(1) + "free" + be64(8) + valid.substr(ftyp.size())},
        {"child_past_its_parent", ftyp + media + box("moov", be32(4000) + "trak" + std::string(100, '\0'))},
        {"size_zero_inside_the_index", ftyp + media + box("moov", be32(0) + "trak" + std::string(100, '\0'))},
        {"entry_count_past_the_table", moov_with(full_box("stco", 0, be32(1000) + be32(40)))},
        {"table_without_a_count", moov_with(box("stco", "\0\0"))},
        {"chunk_inside_the_index", moov_with(chunk_table(false, {moov_at + 20}))},
        {"chunk_past_the_end", moov_with(chunk_table(true, {valid.size() + 1000}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Rewritten rewritten = rewrite(c.bytes);
        EXPECT_EQ(rewritten.result.status, not_rewritable);
        EXPECT_FALSE(rewritten.result.stopped);
    }
}

int stop_asks = 0;
bool stop_on_second_ask() {
    return ++stop_asks >= 2;
}

TEST(IndexFirstStops, BetweenTwoBlocksOfTheCopy) {
    // Three megabytes of media: more than one block.
    const std::string moov = index_of({chunk_table(false, {ftyp.size() + 8})});
    const std::string source = ftyp + box("mdat", std::string(3 << 20, 'm')) + moov;
    stop_asks = 0;
    const Rewritten rewritten = rewrite(source, stop_on_second_ask);
    EXPECT_TRUE(rewritten.result.stopped);
    EXPECT_EQ(stop_asks, 2);
    EXPECT_LT(rewritten.bytes.size(), source.size());
}

// A real file past 4 GiB, sparse: a 64-bit mdat of 5 GiB that is one hole, the index
// after it. The copy is stopped after the new index is written, so what the rewrite
// made of the index can be read back without copying gigabytes.
TEST(IndexFirstStops, AfterTheIndexOfAFilePast4GiB) {
    const std::uint64_t media = five_gib;
    const std::uint64_t media_at = ftyp.size() + 16;
    const std::string moov = index_of(
        {chunk_table(false, {media_at, four_gib - 50}), chunk_table(true, {four_gib + 100, media_at + media - 10})});
    const std::string head = ftyp + be32(1) + "mdat" + be64(16 + media);
    TempDir dir;
    const std::string in = dir.file("in.mp4"), out = dir.file("out.mp4");
    const int fd = open(in.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    const bool made =
        pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
        pwrite(fd, moov.data(), moov.size(), static_cast<off_t>(media_at + media)) == static_cast<ssize_t>(moov.size());
    struct stat info {};
    fstat(fd, &info);
    close(fd);
    ASSERT_TRUE(made);
    if (info.st_blocks * 512 > (1 << 20)) GTEST_SKIP() << "this file system does not keep holes";
    ASSERT_TRUE(write_file(out, ""));

    IndexFirstResult result;
    {
        FilePair files(dir);
        ASSERT_GE(files.to.value, 0);
        stop_asks = 0;
        result = write_index_first(files.from, files.to, stop_on_second_ask);
    }
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.status, S_OK);

    // ftyp, then the new index: the first table widened (4 bytes for each of its 2 entries).
    const std::string written = read_file(out);
    ASSERT_EQ(written.size(), ftyp.size() + moov.size() + 8);
    EXPECT_EQ(written.substr(0, ftyp.size()), ftyp);
    const std::string new_moov = written.substr(ftyp.size());
    bool sizes_agree = false;
    const std::vector<Table> tables = tables_of(bytes_of(new_moov), sizes_agree);
    EXPECT_TRUE(sizes_agree);
    const std::uint64_t shift = new_moov.size();
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[0].type, "co64");
    EXPECT_EQ(tables[0].offsets, (std::vector<std::uint64_t>{media_at + shift, four_gib - 50 + shift}));
    EXPECT_EQ(tables[1].type, "co64");
    EXPECT_EQ(tables[1].offsets, (std::vector<std::uint64_t>{four_gib + 100 + shift, media_at + media - 10 + shift}));
}

// ---- the part files ----

class PutIndexFirst : public ::testing::Test {
protected:
    // The run's part file, made as a run makes it, beside a destination that holds "old".
    void SetUp() override {
        destination_ = dir_.file("out.mp4");
        ASSERT_TRUE(write_file(destination_, "old"));
        const char* refusal = nullptr;
        ASSERT_EQ(choose_destination(os::utf8_to_wide(destination_), file_, refusal), S_OK);
        ASSERT_EQ(create_part_file(file_), S_OK);
        close_part_stream(file_);
    }
    void TearDown() override { remove_part_file(file_); }

    // The part file `name` written or read through the held directory (it may have no name yet).
    void write_part(const std::wstring& name, const std::string& bytes) {
        os::DiskFile part;
        ASSERT_EQ(os::open_output_file(file_.directory, name, true, part), 0);
        EXPECT_EQ(os::write_to_file(part, bytes.data(), static_cast<std::uint32_t>(bytes.size())), 0);
        EXPECT_EQ(os::close_file(part), 0);
    }
    std::string read_part(const std::wstring& name) {
        os::DiskFile part;
        std::int64_t size = 0;
        std::string bytes;
        if (os::open_output_file(file_.directory, name, false, part) != 0 || os::disk_file_size(part, size) != 0)
            return "<none>";
        bytes.resize(static_cast<std::size_t>(size));
        std::uint32_t got = 0;
        EXPECT_EQ(os::read_file_at(part, 0, bytes.data(), static_cast<std::uint32_t>(size), got), 0);
        bytes.resize(got);
        os::close_file(part);
        return bytes;
    }
    // Whether the directory holds "out.mp4" and nothing but `part` besides (by its name,
    // where the file system gives unnamed files none until the rename).
    bool holds_only_out_and(const std::wstring& part) const {
        const std::vector<std::string> names = dir_.names();
        return std::count(names.begin(), names.end(), "out.mp4") == 1 &&
               std::all_of(names.begin(), names.end(),
                           [&](const std::string& name) { return name == "out.mp4" || name == os::native_path(part); });
    }

    TempDir dir_;
    std::string destination_;
    OutputFile file_;
};

TEST_F(PutIndexFirst, TheRewriteBecomesTheRunsOnlyPartFile) {
    const std::string source = read_file(av_clip());
    const std::wstring first = file_.part_name;
    write_part(first, source);
    const IndexFirstResult moved = put_index_first(file_);
    EXPECT_EQ(moved.status, S_OK);
    EXPECT_FALSE(moved.stopped);
    EXPECT_NE(file_.part_name, first);
    EXPECT_TRUE(read_part(file_.part_name) == rewrite(source).bytes);
    EXPECT_EQ(read_part(first), "<none>");  // the finished file is gone, named or not
    EXPECT_EQ(read_file(destination_), "old");
    EXPECT_TRUE(holds_only_out_and(file_.part_name));
    EXPECT_EQ(put_in_place(file_), S_OK);
    EXPECT_TRUE(read_file(destination_) == rewrite(source).bytes);
    EXPECT_EQ(dir_.names(), std::vector<std::string>{"out.mp4"});
}

TEST_F(PutIndexFirst, AFailureOrAStopRemovesOnlyTheSecondPartFile) {
    const std::wstring first = file_.part_name;
    const std::string odd = ftyp + box("mdat", std::string(64, 'm'));
    write_part(first, odd);
    IndexFirstResult moved = put_index_first(file_);
    EXPECT_EQ(moved.status, not_rewritable);
    EXPECT_EQ(file_.part_name, first);
    EXPECT_TRUE(holds_only_out_and(first));
    EXPECT_TRUE(read_part(first) == odd);

    write_part(first, read_file(av_clip()));
    {
        StopRequest stop;
        moved = put_index_first(file_);
    }
    EXPECT_TRUE(moved.stopped) << std::hex << moved.status;
    EXPECT_EQ(file_.part_name, first);
    EXPECT_TRUE(holds_only_out_and(first));
    EXPECT_EQ(read_file(destination_), "old");
    remove_part_file(file_);
    EXPECT_TRUE(file_.left.empty());
    EXPECT_EQ(dir_.names(), std::vector<std::string>{"out.mp4"});
}

// ---- mux in process, with a writer that leaves an MP4 that is not whole ----

TEST(FaststartRun, AnMp4ThatCannotBeRewrittenFailsTheRunAndLeavesOutAlone) {
    const std::string video = shared_clip("faststart_run.mp4",
                                          "-f lavfi -i testsrc2=size=96x64:rate=10:duration=1 -c:v libx264 -preset "
                                          "ultrafast");
    const std::string wav = shared_wav("faststart_run.wav", 48000, 2, 48000, square_wave);
    for (const char* fault : {"IMFSinkWriter::Finalize:no moov", "IMFSinkWriter::Finalize:cut short"}) {
        SCOPED_TRACE(fault);
        mfx::ScopedFaults faults;
        mfx::inject_fault(fault, E_FAIL);
        TempDir dir;
        const std::string out = dir.file("out.mp4");
        ASSERT_TRUE(write_file(out, "old"));
        ArgList args{L"mux", L"--video", os::utf8_to_wide(video), L"--audio", os::utf8_to_wide(wav)};
        args.insert(args.end(), {L"--out", os::utf8_to_wide(out), L"--faststart", L"1"});
        Captured result = capture_stdout([&] { return run_command(args); });
        EXPECT_EQ(result.code, 1);
        EXPECT_EQ(result.output, failure_line("finalising the MP4 failed (0xc00d36be)"));
        EXPECT_EQ(read_file(out), "old");
        EXPECT_EQ(dir.names(), std::vector<std::string>{"out.mp4"});
    }
}

}  // namespace
