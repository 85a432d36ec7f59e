#include <bit>
#include <limits>
#include <type_traits>

#include "mp4/box_bytes.h"
#include "mp4/fragment_parts.h"

using mp4::box_type;
using mp4::BoxHeader;
using mp4::read_be;

namespace {

// The samples of all tracks together, which the tables hold in memory.
constexpr std::size_t most_samples = std::size_t{1} << 26;
// Decode times stay well inside 64 bits, so that sums of them never wrap.
constexpr std::uint64_t latest_time = std::uint64_t{1} << 62;

// tfhd flags: the ones the writers we read set, and nothing else.
constexpr std::uint32_t base_offset_given = 0x1, description_given = 0x2, duration_given = 0x8, size_given = 0x10,
                        flags_given = 0x20, base_is_moof = 0x20000;
constexpr std::uint32_t tfhd_known =
    base_offset_given | description_given | duration_given | size_given | flags_given | base_is_moof;
// trun flags.
constexpr std::uint32_t data_offset_given = 0x1, first_flags_given = 0x4, sample_duration = 0x100, sample_size = 0x200,
                        sample_flags = 0x400, sample_composition = 0x800;
constexpr std::uint32_t trun_known =
    data_offset_given | first_flags_given | sample_duration | sample_size | sample_flags | sample_composition;
constexpr std::uint32_t non_sync_sample = 0x10000;

// The tables and times as they were before a fragment, to go back to when it does
// not check out.
struct TrackState {
    std::size_t samples;
    std::uint32_t last_duration;  // a gap before the fragment lengthens it
    bool started;
    std::uint64_t start_time, next_time;
};
struct Snapshot {
    std::size_t chunks;
    std::vector<TrackState> tracks;
};

Snapshot take_snapshot(const FragmentedFile& file) {
    Snapshot snapshot{file.chunks.size(), {}};
    for (const FragmentedTrack& track : file.tracks)
        snapshot.tracks.push_back({track.samples.size(), track.samples.empty() ? 0 : track.samples.back().duration,
                                   track.started, track.start_time, track.next_time});
    return snapshot;
}

void restore(FragmentedFile& file, const Snapshot& snapshot) {
    file.chunks.resize(snapshot.chunks);
    for (std::size_t i = 0; i < file.tracks.size(); ++i) {
        FragmentedTrack& track = file.tracks[i];
        const TrackState& state = snapshot.tracks[i];
        track.samples.resize(state.samples);
        if (!track.samples.empty()) track.samples.back().duration = state.last_duration;
        track.started = state.started;
        track.start_time = state.start_time;
        track.next_time = state.next_time;
    }
}

std::size_t total_samples(const FragmentedFile& file) {
    std::size_t count = 0;
    for (const FragmentedTrack& track : file.tracks) count += track.samples.size();
    return count;
}

// One traf as it is read: its tfhd's defaults, where its data goes on.
struct TrackFragment {
    FragmentedTrack* track = nullptr;
    std::uint32_t index = 0;
    std::uint32_t description = 1, duration = 0, size = 0, flags = 0;
    std::uint64_t data_at = 0;  // where a trun without a data offset starts
    std::uint64_t base = 0;     // what a trun's data offset counts from
};

// The fragment's bounds, and where the previous traf's data ended.
struct FragmentBounds {
    std::uint64_t moof_at, data_begin, data_end;
    std::uint64_t previous_end;
    bool first_traf;
};

FragmentOutcome read_tfhd(FragmentedFile& file, const mp4::Payload& tfhd, FragmentBounds& bounds, TrackFragment& traf) {
    if (tfhd.flags & ~tfhd_known) return FragmentOutcome::refused;
    if (tfhd.size < 4) return FragmentOutcome::ends_here;
    const auto id = static_cast<std::uint32_t>(read_be(tfhd.data, 4));
    for (std::uint32_t i = 0; i < file.tracks.size(); ++i)
        if (file.tracks[i].id == id) traf.track = &file.tracks[i], traf.index = i;
    if (!traf.track) return FragmentOutcome::ends_here;
    const FragmentedTrack& track = *traf.track;
    traf.description = track.default_description, traf.duration = track.default_duration;
    traf.size = track.default_size, traf.flags = track.default_flags;
    std::size_t at = 4;
    auto field = [&](std::uint32_t flag, int width, auto& into) {
        if (!(tfhd.flags & flag)) return true;
        if (tfhd.size < at + width) return false;
        into = static_cast<std::remove_reference_t<decltype(into)>>(read_be(tfhd.data + at, width));
        at += static_cast<std::size_t>(width);
        return true;
    };
    std::uint64_t base = bounds.first_traf || (tfhd.flags & base_is_moof) ? bounds.moof_at : bounds.previous_end;
    if (!field(base_offset_given, 8, base) || !field(description_given, 4, traf.description) ||
        !field(duration_given, 4, traf.duration) || !field(size_given, 4, traf.size) ||
        !field(flags_given, 4, traf.flags))
        return FragmentOutcome::ends_here;
    if (traf.description < 1 || traf.description > track.descriptions) return FragmentOutcome::ends_here;
    traf.base = traf.data_at = base;
    return FragmentOutcome::kept;
}

// The decode time a tfdt gives: the track's first, or the end of what it had, with
// a gap added to its last sample.
bool take_decode_time(FragmentedTrack& track, std::uint64_t time) {
    if (time >= latest_time) return false;
    if (!track.started) {
        track.started = true;
        track.start_time = track.next_time = time;
        return true;
    }
    if (time < track.next_time) return false;
    if (time > track.next_time) {
        if (track.samples.empty()) return false;
        const std::uint64_t gap = time - track.next_time;
        if (gap > std::numeric_limits<std::uint32_t>::max() - track.samples.back().duration) return false;
        track.samples.back().duration += static_cast<std::uint32_t>(gap);
        track.next_time = time;
    }
    return true;
}

// A sample's flags, duration, size and composition offset from a trun entry and the defaults.
FragmentSample read_entry(const mp4::Payload& trun, const std::uint8_t*& entry, const TrackFragment& traf,
                          std::uint32_t flags, bool& fits) {
    FragmentSample sample;
    sample.duration = trun.flags & sample_duration ? static_cast<std::uint32_t>(read_be(entry, 4)) : traf.duration;
    entry += trun.flags & sample_duration ? 4 : 0;
    sample.size = trun.flags & sample_size ? static_cast<std::uint32_t>(read_be(entry, 4)) : traf.size;
    entry += trun.flags & sample_size ? 4 : 0;
    if (trun.flags & sample_flags) flags = static_cast<std::uint32_t>(read_be(entry, 4)), entry += 4;
    sample.sync = !(flags & non_sync_sample);
    if (trun.flags & sample_composition) {
        const auto offset = static_cast<std::uint32_t>(read_be(entry, 4));
        entry += 4;
        // Version 0 offsets are unsigned: one past 31 bits does not fit the tables.
        if (trun.version == 0 && offset > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
            fits = false;
        sample.composition = static_cast<std::int32_t>(offset);
    }
    return sample;
}

FragmentOutcome read_trun(FragmentedFile& file, const mp4::Payload& trun, const FragmentBounds& bounds,
                          TrackFragment& traf) {
    if (trun.flags & ~trun_known) return FragmentOutcome::refused;
    FragmentedTrack& track = *traf.track;
    if (!track.started && !take_decode_time(track, 0)) return FragmentOutcome::ends_here;
    std::size_t at = 4;
    if (trun.size < at) return FragmentOutcome::ends_here;
    const std::uint64_t count = read_be(trun.data, 4);
    std::uint64_t start = traf.data_at;
    if (trun.flags & data_offset_given) {
        if (trun.size < at + 4) return FragmentOutcome::ends_here;
        const auto offset = static_cast<std::int32_t>(read_be(trun.data + at, 4));
        at += 4;
        if (offset < 0 && static_cast<std::uint64_t>(-static_cast<std::int64_t>(offset)) > traf.base)
            return FragmentOutcome::ends_here;
        start = traf.base + static_cast<std::uint64_t>(static_cast<std::int64_t>(offset));
    }
    std::uint32_t first_flags = traf.flags;
    if (trun.flags & first_flags_given) {
        if (trun.size < at + 4) return FragmentOutcome::ends_here;
        first_flags = static_cast<std::uint32_t>(read_be(trun.data + at, 4));
        at += 4;
    }
    const unsigned entry_bytes = 4 * static_cast<unsigned>(std::popcount(trun.flags & 0xf00u));
    // Each sample has a byte at least, and its entry fits the box: the count is
    // bounded by the file before anything is kept.
    if (start < bounds.data_begin || start > bounds.data_end || count > bounds.data_end - start ||
        count * entry_bytes > trun.size - at || total_samples(file) + count > most_samples)
        return FragmentOutcome::ends_here;
    const std::uint8_t* entry = trun.data + at;
    std::uint64_t bytes = 0;
    bool fits = true;
    for (std::uint64_t i = 0; i < count && fits; ++i) {
        const FragmentSample sample = read_entry(trun, entry, traf, i == 0 ? first_flags : traf.flags, fits);
        bytes += sample.size;
        track.next_time += sample.duration;
        fits = fits && sample.size > 0 && bytes <= bounds.data_end - start && track.next_time < latest_time;
        track.samples.push_back(sample);
    }
    if (!fits) return FragmentOutcome::ends_here;
    if (count > 0)
        file.chunks.push_back({start, bytes, static_cast<std::uint32_t>(count), traf.index, traf.description});
    traf.data_at = start + bytes;
    return FragmentOutcome::kept;
}

}  // namespace

namespace {

FragmentOutcome read_traf(FragmentedFile& file, const std::vector<std::uint8_t>& moof, std::size_t at,
                          const BoxHeader& box, FragmentBounds& bounds) {
    TrackFragment traf;
    FragmentOutcome outcome = FragmentOutcome::kept;
    const bool fits =
        mp4::for_each_child(moof, at + box.length, at + box.size, [&](std::size_t child_at, const BoxHeader& child) {
            mp4::Payload payload;
            const bool known =
                child.type == box_type("tfhd") || child.type == box_type("tfdt") || child.type == box_type("trun");
            if (!known) return true;  // sample groups, auxiliary information: nothing the tables need
            if (!mp4::full_box(moof, child_at, child, payload)) return false;
            if (child.type == box_type("tfhd")) {
                outcome = traf.track ? FragmentOutcome::ends_here : read_tfhd(file, payload, bounds, traf);
            } else if (!traf.track) {
                outcome = FragmentOutcome::ends_here;  // a traf starts with its tfhd
            } else if (child.type == box_type("tfdt")) {
                const std::size_t width = payload.version == 1 ? 8 : 4;
                const bool taken = payload.size >= width &&
                                   take_decode_time(*traf.track, read_be(payload.data, static_cast<int>(width)));
                outcome = taken ? FragmentOutcome::kept : FragmentOutcome::ends_here;
            } else {
                outcome = read_trun(file, payload, bounds, traf);
            }
            return outcome == FragmentOutcome::kept;
        });
    if (outcome != FragmentOutcome::kept) return outcome;
    if (!fits || !traf.track) return FragmentOutcome::ends_here;
    bounds.previous_end = traf.data_at;
    bounds.first_traf = false;
    return FragmentOutcome::kept;
}

}  // namespace

FragmentOutcome add_fragment(FragmentedFile& file, const std::vector<std::uint8_t>& moof, std::uint64_t moof_at,
                             std::uint64_t data_begin, std::uint64_t data_end) {
    const Snapshot snapshot = take_snapshot(file);
    FragmentBounds bounds{moof_at, data_begin, data_end, moof_at, true};
    FragmentOutcome outcome = FragmentOutcome::kept;
    BoxHeader header;
    mp4::parse_box_header(moof.data(), moof.size(), false, header);
    const bool fits =
        mp4::for_each_child(moof, header.length, moof.size(), [&](std::size_t at, const BoxHeader& child) {
            if (child.type == box_type("traf")) outcome = read_traf(file, moof, at, child, bounds);
            return outcome == FragmentOutcome::kept;
        });
    if (outcome == FragmentOutcome::kept && (!fits || bounds.first_traf)) outcome = FragmentOutcome::ends_here;
    if (outcome != FragmentOutcome::kept) restore(file, snapshot);
    return outcome;
}
