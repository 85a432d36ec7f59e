/*
 * Writes the finished file's moov by walking the fragmented one and copying, rewriting or dropping
 * each box. rebuild and rebuild_child call each other down the chain to stbl, sharing one
 * IndexBuild whose `track` moves on after each trak. Durations and edit lists come from the
 * MoviePlan, and the sample tables from the samples and chunks read out of the fragments. The
 * plan, the tracks and the traks must therefore be in the same order. A false at some level ends
 * the whole build and leaves `out` partly written.
 */
#include <limits>

#include "mp4/box_bytes.h"
#include "mp4/fragment_edits.h"
#include "mp4/fragment_parts.h"

using mp4::append_be;
using mp4::begin_box;
using mp4::box_type;
using mp4::BoxHeader;
using mp4::end_box;
using mp4::read_be;

namespace {

// The largest 32-bit field value, and also the bit pattern of a 32-bit -1.
constexpr std::uint64_t max32 = std::numeric_limits<std::uint32_t>::max();

// The state of one build. It holds references, so the file, the plan and the output must outlive
// it.
struct IndexBuild {
    const FragmentedFile& file;
    const MoviePlan& plan;
    // Where the first chunk's bytes lie in the finished file; the other chunks follow without
    // gaps, in the order of file.chunks.
    std::uint64_t payload_start;
    // 64-bit chunk offsets for all tracks. Header and edit list versions are chosen separately, by
    // their own values.
    bool wide;
    std::vector<std::uint8_t>& out;
    std::size_t track = 0;  // the trak being written
};

void copy_box(IndexBuild& build, std::size_t at, const BoxHeader& box) {
    const auto begin = build.file.moov.begin() + static_cast<std::ptrdiff_t>(at);
    build.out.insert(build.out.end(), begin, begin + static_cast<std::ptrdiff_t>(box.size));
}

// mvhd, tkhd or mdhd with a new duration: version 1 where it no longer fits 32 bits.
// `middle` is what lies between the two times and the duration.
bool write_timed(IndexBuild& build, std::size_t at, const BoxHeader& box, std::size_t middle, std::uint64_t duration) {
    mp4::Payload source;
    if (!mp4::full_box(build.file.moov, at, box, source)) return false;
    const int width = source.version == 1 ? 8 : 4;
    // Where the duration ends: 3 * 4 + 4 = 16 for an mvhd of version 0.
    const std::size_t fields = 3 * static_cast<std::size_t>(width) + middle;
    if (source.version > 1 || source.size < fields) return false;
    // A version 1 header stays one even for a short duration. A duration of 4294967296 turns a
    // version 0 header into version 1, which widens both times too and adds 12 bytes.
    const bool wide = source.version == 1 || duration > max32;
    std::vector<std::uint8_t>& out = build.out;
    const std::size_t start = begin_box(out, box.type);
    // The version is the top byte and the flags the lower 24 bits; the source's flags are kept.
    append_be(out, wide ? 1u << 24 | source.flags : source.flags, 4);
    append_be(out, read_be(source.data, width), wide ? 8 : 4);
    append_be(out, read_be(source.data + width, width), wide ? 8 : 4);
    out.insert(out.end(), source.data + 2 * width, source.data + 2 * width + middle);
    append_be(out, duration, wide ? 8 : 4);
    // What follows the duration, such as the matrix of a tkhd or the language of an mdhd, does not
    // depend on the version and is copied.
    out.insert(out.end(), source.data + fields, source.data + source.size);
    return end_box(out, start);
}

// One entry for the media shown, with an empty one before it where the track starts late.
void write_edit_list(IndexBuild& build, const TrackPlan& track) {
    std::vector<std::uint8_t>& out = build.out;
    // A version 0 media time is signed, so its limit is half the others': 2147483648 would be read
    // as negative and needs version 1.
    const bool wide = track.empty > max32 || track.presented > max32 || track.media_time > max32 / 2;
    const int width = wide ? 8 : 4;
    const std::size_t edts = begin_box(out, box_type("edts")), elst = begin_box(out, box_type("elst"));
    append_be(out, wide ? 1u << 24 : 0, 4);
    append_be(out, track.empty ? 2 : 1, 4);
    if (track.empty) {
        append_be(out, track.empty, width);
        append_be(out, wide ? ~std::uint64_t{0} : max32, width);  // -1: nothing shown
        append_be(out, 0x00010000u, 4);
    }
    // The two values are in different units: `presented` in the movie's timescale, `media_time` in
    // the track's.
    append_be(out, track.presented, width);
    append_be(out, track.media_time, width);
    // The rate is 16.16 fixed point, so this is 1.0.
    append_be(out, 0x00010000u, 4);
    end_box(out, elst);
    end_box(out, edts);
}

// Run-length tables of one value per sample: stts and ctts.
template <typename Value>
void write_runs(std::vector<std::uint8_t>& out, std::uint32_t type, std::uint32_t version,
                const std::vector<FragmentSample>& samples, Value value) {
    const std::size_t start = begin_box(out, type);
    append_be(out, std::uint64_t{version} << 24, 4);
    const std::size_t count_at = out.size();
    // The number of runs is known only after the loop, which is why its place is held here and
    // filled in afterwards.
    append_be(out, 0, 4);
    std::uint32_t runs = 0;
    for (std::size_t i = 0; i < samples.size();) {
        // Durations 1024, 1024, 1024, 960 give the runs (3, 1024) and (1, 960). `j` starts past
        // `i`, so each pass takes at least one sample.
        std::size_t j = i + 1;
        while (j < samples.size() && value(samples[j]) == value(samples[i])) ++j;
        append_be(out, j - i, 4);
        // A negative composition offset goes out in two's complement, -512 as 0xfffffe00, which a
        // version 1 ctts reads back as signed.
        append_be(out, static_cast<std::uint32_t>(value(samples[i])), 4);
        ++runs;
        i = j;
    }
    mp4::write_be_at(out, count_at, runs, 4);
    end_box(out, start);
}

void write_sync_and_sizes(std::vector<std::uint8_t>& out, const std::vector<FragmentSample>& samples) {
    // An empty track has no front() to take a size from, so it goes the way of the list, with a
    // count of 0.
    bool all_sync = true, one_size = !samples.empty();
    for (const FragmentSample& sample : samples) {
        all_sync = all_sync && sample.sync;
        one_size = one_size && sample.size == samples.front().size;
    }
    // A track without stss has sync samples throughout, so the box is left out where that holds.
    if (!all_sync) {
        const std::size_t start = begin_box(out, box_type("stss"));
        append_be(out, 0, 4);
        const std::size_t count_at = out.size();
        append_be(out, 0, 4);
        std::uint32_t count = 0;
        // Sample numbers count from 1: sync samples at indexes 0 and 30 are written as 1 and 31.
        for (std::size_t i = 0; i < samples.size(); ++i)
            if (samples[i].sync) append_be(out, i + 1, 4), ++count;
        mp4::write_be_at(out, count_at, count, 4);
        end_box(out, start);
    }
    const std::size_t start = begin_box(out, box_type("stsz"));
    append_be(out, 0, 4);
    // A common size is stated once and no list follows; 0 announces a size for each sample after
    // the count.
    append_be(out, one_size ? samples.front().size : 0, 4);
    append_be(out, samples.size(), 4);
    if (!one_size)
        for (const FragmentSample& sample : samples) append_be(out, sample.size, 4);
    end_box(out, start);
}

// stsc and stco (co64 when wide) of the track's chunks.
void write_chunks(IndexBuild& build) {
    std::vector<std::uint8_t>& out = build.out;
    std::vector<std::uint64_t> offsets;
    std::size_t stsc = begin_box(out, box_type("stsc"));
    append_be(out, 0, 4);
    const std::size_t count_at = out.size();
    append_be(out, 0, 4);
    std::uint32_t runs = 0, last_samples = 0, last_description = 0;
    std::uint64_t position = build.payload_start;
    for (const FragmentChunk& chunk : build.file.chunks) {
        const std::uint64_t at = position;
        // Other tracks' chunks take up room as well, so the position moves before they are
        // skipped. From 1000, with chunks of 300 (this track), 200 (another) and 400 bytes (this
        // track), the offsets are 1000 and 1500.
        position += chunk.bytes;
        if (chunk.track != build.track) continue;
        offsets.push_back(at);
        // stsc has an entry only where the layout changes, while stco lists each chunk. `runs > 0`
        // makes sure the first chunk gets its entry.
        if (runs > 0 && chunk.samples == last_samples && chunk.description == last_description) continue;
        // The number of offsets so far is this chunk's number, counted from 1: chunks of 10, 10
        // and 4 samples give entries for chunk 1 and chunk 3.
        append_be(out, offsets.size(), 4);
        append_be(out, chunk.samples, 4);
        append_be(out, chunk.description, 4);
        last_samples = chunk.samples, last_description = chunk.description, ++runs;
    }
    mp4::write_be_at(out, count_at, runs, 4);
    end_box(out, stsc);
    const std::size_t stco = begin_box(out, box_type(build.wide ? "co64" : "stco"));
    append_be(out, 0, 4);
    append_be(out, offsets.size(), 4);
    for (std::uint64_t offset : offsets) append_be(out, offset, build.wide ? 8 : 4);
    end_box(out, stco);
}

// An AAC frame decodes whole only after the one before it: one sample of pre-roll for
// every sample (a sample group of type 'roll', distance -1), as FFmpeg marks AAC tracks.
void write_audio_roll(std::vector<std::uint8_t>& out, const std::vector<FragmentSample>& samples) {
    const std::size_t sgpd = begin_box(out, box_type("sgpd"));
    // Version 1 is the one that carries the entry length below.
    append_be(out, 1u << 24, 4);
    append_be(out, box_type("roll"), 4);
    append_be(out, 2, 4);  // each entry's length
    append_be(out, 1, 4);
    // -1 as a signed 16-bit number.
    append_be(out, 0xffff, 2);
    end_box(out, sgpd);
    const std::size_t sbgp = begin_box(out, box_type("sbgp"));
    append_be(out, 0, 4);
    append_be(out, box_type("roll"), 4);
    append_be(out, 1, 4);
    // A single run over the whole track, pointing at the one entry of sgpd, which counts from 1.
    append_be(out, samples.size(), 4);
    append_be(out, 1, 4);
    end_box(out, sbgp);
}

// Declared ahead because rebuild_child and rebuild call each other.
bool rebuild(IndexBuild& build, std::size_t at, const BoxHeader& box, int level);

void write_tables(IndexBuild& build) {
    const std::vector<FragmentSample>& samples = build.file.tracks[build.track].samples;
    write_runs(build.out, box_type("stts"), 0, samples, [](const FragmentSample& s) { return s.duration; });
    bool shifted = false, negative = false;
    // Without a ctts, samples are shown at their decode times, so zero offsets need no box. One
    // negative offset makes the whole table version 1.
    for (const FragmentSample& sample : samples) shifted |= sample.composition != 0, negative |= sample.composition < 0;
    if (shifted)
        write_runs(build.out, box_type("ctts"), negative ? 1 : 0, samples,
                   [](const FragmentSample& s) { return s.composition; });
    write_sync_and_sizes(build.out, samples);
    write_chunks(build);
    if (build.file.tracks[build.track].codec == box_type("mp4a") && !samples.empty())
        write_audio_roll(build.out, samples);
}

// The fragmented index's own tables (empty) and those that count its samples: all made anew.
constexpr std::uint32_t sample_tables[] = {box_type("stts"), box_type("ctts"), box_type("stss"), box_type("stsz"),
                                           box_type("stz2"), box_type("stsc"), box_type("stco"), box_type("co64"),
                                           box_type("sbgp"), box_type("sgpd"), box_type("cslg"), box_type("sdtp")};

bool is_sample_table(std::uint32_t type) {
    for (std::uint32_t table : sample_tables)
        if (type == table) return true;
    return false;
}

// The boxes from the index down to a track's sample table, the only ones rebuilt:
// moov > trak > mdia > minf > stbl.
constexpr std::uint32_t chain[] = {box_type("moov"), box_type("trak"), box_type("mdia"), box_type("minf"),
                                   box_type("stbl")};
// The place of stbl in `chain`; the two must change together, since it also bounds the lookup of
// chain[level + 1].
constexpr int table_level = 4;

// A child of a box of the chain at `level`: written with a new duration, left out
// (the fragments' extension, the old edit list, the empty tables), descended into, or
// copied as it is.
bool rebuild_child(IndexBuild& build, std::size_t at, const BoxHeader& child, int level) {
    const std::uint32_t type = child.type;
    const MoviePlan& plan = build.plan;
    if (level == 0 && type == box_type("mvhd")) return write_timed(build, at, child, 4, plan.duration);
    if (level == 1 && type == box_type("tkhd")) {
        // tkhd counts in the movie's timescale and includes the empty time before the start; mdhd
        // below has the media's own length in the track's timescale.
        const TrackPlan& track = plan.tracks[build.track];
        if (!write_timed(build, at, child, 8, track.empty + track.presented)) return false;
        // Written right after tkhd, so a track that had no edts can gain one; an old edts is
        // dropped further down.
        if (track.edit) write_edit_list(build, track);
        return true;
    }
    if (level == 2 && type == box_type("mdhd"))
        return write_timed(build, at, child, 4, plan.tracks[build.track].media_duration);
    if ((level == 0 && type == box_type("mvex")) || (level == 1 && type == box_type("edts")) ||
        (level == table_level && is_sample_table(type)))
        return true;
    // A type counts only directly under its parent in the chain; elsewhere a box of that type is
    // copied whole.
    if (level < table_level && type == chain[level + 1]) return rebuild(build, at, child, level + 1);
    copy_box(build, at, child);
    return true;
}

bool rebuild(IndexBuild& build, std::size_t at, const BoxHeader& box, int level) {
    // The tracks are those the index was read with, trak by trak.
    if (level == 1 && build.track >= build.file.tracks.size()) return false;
    std::vector<std::uint8_t>& out = build.out;
    // The size is settled by end_box after the children are written, so each parent takes in what
    // they gained or lost.
    const std::size_t start = begin_box(out, box.type);
    const bool fits = mp4::for_each_child(
        build.file.moov, at + box.length, at + box.size,
        [&](std::size_t child_at, const BoxHeader& child) { return rebuild_child(build, child_at, child, level); });
    if (!fits) return false;
    // The new tables follow the copied children of stbl, such as stsd.
    if (level == table_level) write_tables(build);
    // Moved on only here, because the headers, edit list and tables of this trak all look
    // themselves up by it.
    if (level == 1) ++build.track;
    return end_box(out, start);
}

}  // namespace

// `plan` needs one entry for each track, and `out` must not be file.moov, which is read
// throughout. The length of the result depends on `wide` but not on `payload_start`, as offsets
// have a fixed width.
bool build_finished_index(const FragmentedFile& file, const MoviePlan& plan, std::uint64_t payload_start, bool wide,
                          std::vector<std::uint8_t>& out) {
    out.clear();
    IndexBuild build{file, plan, payload_start, wide, out};
    BoxHeader header;
    if (!mp4::parse_box_header(file.moov.data(), file.moov.size(), false, header)) return false;
    // The last test makes sure no track was left without a trak.
    return header.type == chain[0] && rebuild(build, 0, header, 0) && build.track == file.tracks.size();
}
