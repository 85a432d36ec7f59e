/*
 * Reads the moov bytes of a fragmented MP4 into the movie timescale and a FragmentedTrack per
 * trak, then decides whether the file can go on. parse_fragmented_index walks the top level twice:
 * mvhd and the traks first, then mvex, whose trex defaults find their tracks by id. Within a trak,
 * parse_track_box calls itself down to stbl and hands edit lists and sample tables to their own
 * readers. They all write into the same track, and a false from a reader ends the walk. The checks
 * after the walks turn what was gathered into a refusal or none.
 */
#include "mp4/box_bytes.h"
#include "mp4/fragment_parts.h"

using mp4::box_type;
using mp4::BoxHeader;
using mp4::for_each_child;
using mp4::full_box;
using mp4::Payload;
using mp4::read_be;

namespace {

constexpr std::uint32_t trak_type = box_type("trak"), mvex_type = box_type("mvex");

// ---- the index ----

// An mvhd, tkhd or mdhd of version 0 or 1 that holds its two times, `middle` bytes
// and its duration, as the finished index rewrites them.
bool header_fits(const Payload& header, std::size_t middle) {
    // Version 1 stores times and duration in 8 bytes, version 0 in 4: a tkhd, with 8 bytes in the
    // middle, needs 20 bytes as version 0 and 32 as version 1.
    const std::size_t width = header.version == 1 ? 8 : 4;
    return header.version <= 1 && header.size >= 3 * width + middle;
}

// An edit list of another shape is noted as an edit that starts at -1, which the
// index then refuses as a layout this does not read.
bool parse_edit_list(const std::vector<std::uint8_t>& moov, std::size_t at, const BoxHeader& edts,
                     FragmentedTrack& track) {
    // has_edit is set once all entries have passed.
    const bool read =
        for_each_child(moov, at + edts.length, at + edts.size, [&](std::size_t child_at, const BoxHeader& child) {
            Payload elst;
            if (child.type != box_type("elst")) return true;
            if (!full_box(moov, child_at, child, elst) || elst.size < 4) return false;
            // An entry is a duration, a media time and a 4-byte rate: 2 * 4 + 4 = 12 bytes, or 2 *
            // 8 + 4 = 20 in version 1.
            const std::size_t entry = elst.version == 1 ? 20 : 12, count = read_be(elst.data, 4);
            if (count < 1 || count > 2 || elst.size < 4 + count * entry) return false;
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint8_t* e = elst.data + 4 + i * entry;
                const int width = elst.version == 1 ? 8 : 4;
                const auto duration = read_be(e, width);
                auto media_time = static_cast<std::int64_t>(read_be(e + width, width));
                // A 32-bit media time is signed: 0xffffffff was read as 4294967295 and has to
                // become -1 for the test of an empty entry.
                if (width == 4) media_time = static_cast<std::int32_t>(media_time);
                // With one entry, i = 0 is the last and must show media; with two, the first must
                // be empty and the second must not. Both rules come down to `empty` differing from
                // `last`.
                const bool empty = media_time == -1, last = i + 1 == count;
                // An empty entry first, then one at the normal rate; nothing else.
                if (empty == last || read_be(e + 2 * width, 4) != 0x00010000u || media_time < -1) return false;
                // An entry's duration is in the movie's timescale, its media time in the track's
                // own.
                if (empty) track.edit_empty = duration;
                if (!empty) track.edit_media_time = media_time;
            }
            track.has_edit = true;
            return true;
        });
    // An accepted list has a media time of 0 or more, so -1 cannot be mistaken for one. The walk
    // goes on, which lets the caller answer unsupported instead of not_fragmented.
    if (!read) {
        track.has_edit = true;
        track.edit_media_time = -1;
    }
    return true;
}

// The sample table must be empty: the samples are all in the fragments.
bool parse_sample_table(const std::vector<std::uint8_t>& moov, std::size_t at, const BoxHeader& stbl,
                        FragmentedTrack& track) {
    return for_each_child(moov, at + stbl.length, at + stbl.size, [&](std::size_t child_at, const BoxHeader& child) {
        Payload table;
        if (child.type == box_type("stsd") && full_box(moov, child_at, child, table) && table.size >= 4) {
            track.descriptions = static_cast<std::uint32_t>(read_be(table.data, 4));
            // The first sample entry starts at byte 4 with its size, and its type follows at byte
            // 8, hence the 12 bytes asked for.
            if (table.size >= 12) track.codec = static_cast<std::uint32_t>(read_be(table.data + 8, 4));
        }
        if (child.type == box_type("stts") || child.type == box_type("stsz")) {
            // stsz has a common sample size before its count; stts starts with the count. A count
            // other than 0 fails the track, and the file is then refused as not_fragmented.
            const std::size_t count_at = child.type == box_type("stsz") ? 4 : 0;
            return full_box(moov, child_at, child, table) && table.size >= count_at + 4 &&
                   read_be(table.data + count_at, 4) == 0;
        }
        return true;
    });
}

// Descends trak > mdia > minf > stbl, taking what each level says.
bool parse_track_box(const std::vector<std::uint8_t>& moov, std::size_t at, const BoxHeader& box,
                     FragmentedTrack& track) {
    return for_each_child(moov, at + box.length, at + box.size, [&](std::size_t child_at, const BoxHeader& child) {
        Payload header;
        const std::uint32_t type = child.type;
        if (type == box_type("tkhd") || type == box_type("mdhd")) {
            // What lies between the times and the duration is the track id and a reserved word in
            // tkhd (8 bytes), the timescale alone in mdhd (4). The check also covers the field
            // read below.
            if (!full_box(moov, child_at, child, header) || !header_fits(header, type == box_type("tkhd") ? 8 : 4))
                return false;
            const std::size_t field = header.version == 1 ? 16 : 8;  // after the two times
            (type == box_type("tkhd") ? track.id : track.timescale) =
                static_cast<std::uint32_t>(read_be(header.data + field, 4));
        } else if (type == box_type("hdlr")) {
            if (!full_box(moov, child_at, child, header) || header.size < 8) return false;
            track.video = read_be(header.data + 4, 4) == box_type("vide");
            track.audio = read_be(header.data + 4, 4) == box_type("soun");
        } else if (type == box_type("edts")) {
            return parse_edit_list(moov, child_at, child, track);
        } else if (type == box_type("stbl")) {
            return parse_sample_table(moov, child_at, child, track);
        } else if (type == box_type("mdia") || type == box_type("minf")) {
            return parse_track_box(moov, child_at, child, track);
        }
        return true;
    });
}

// Copies each trex's defaults to the tracks with its id. A trex with an unknown id changes
// nothing.
bool parse_extends(const std::vector<std::uint8_t>& moov, std::size_t at, const BoxHeader& mvex, FragmentedFile& file) {
    return for_each_child(moov, at + mvex.length, at + mvex.size, [&](std::size_t child_at, const BoxHeader& child) {
        Payload trex;
        if (child.type != box_type("trex")) return true;
        // Five 4-byte fields: track id, description, duration, size and flags.
        if (!full_box(moov, child_at, child, trex) || trex.size < 20) return false;
        const auto id = static_cast<std::uint32_t>(read_be(trex.data, 4));
        for (FragmentedTrack& track : file.tracks) {
            if (track.id != id) continue;
            track.default_description = static_cast<std::uint32_t>(read_be(trex.data + 4, 4));
            track.default_duration = static_cast<std::uint32_t>(read_be(trex.data + 8, 4));
            track.default_size = static_cast<std::uint32_t>(read_be(trex.data + 12, 4));
            track.default_flags = static_cast<std::uint32_t>(read_be(trex.data + 16, 4));
            track.has_trex = true;
        }
        return true;
    });
}

}  // namespace

// file.moov must already hold the index from its header on. Tracks are appended as they are met,
// so a refusal can leave some of them in `file`.
FragmentRefusal parse_fragmented_index(FragmentedFile& file) {
    const std::vector<std::uint8_t>& moov = file.moov;
    BoxHeader header;
    mp4::parse_box_header(moov.data(), moov.size(), false, header);
    bool has_mvex = false, tracks_fit = true;
    const bool fits = for_each_child(moov, header.length, moov.size(), [&](std::size_t at, const BoxHeader& child) {
        Payload mvhd;
        if (child.type == box_type("mvhd")) {
            if (!full_box(moov, at, child, mvhd) || !header_fits(mvhd, 4)) return false;
            file.movie_timescale = static_cast<std::uint32_t>(read_be(mvhd.data + (mvhd.version == 1 ? 16 : 8), 4));
        }
        if (child.type == trak_type) {
            FragmentedTrack track;
            track.trak_at = at;
            tracks_fit = tracks_fit && parse_track_box(moov, at, child, track);
            // The order of the traks is kept: the rebuilt index pairs its n-th trak with
            // tracks[n].
            file.tracks.push_back(std::move(track));
        }
        if (child.type == mvex_type) {
            // mvex may come before the tracks it speaks of: it is read once they are known.
            has_mvex = true;
        }
        return true;
    });
    // The timescales must not be 0, here and below, because rescale divides by the one it converts
    // to.
    if (!fits || !tracks_fit || !has_mvex || file.tracks.empty() || file.movie_timescale == 0)
        return FragmentRefusal::not_fragmented;
    // The result is not looked at: a track whose trex could not be read has no has_trex, and the
    // next loop refuses it.
    for_each_child(moov, header.length, moov.size(), [&](std::size_t at, const BoxHeader& child) {
        return child.type != mvex_type || parse_extends(moov, at, child, file);
    });
    for (const FragmentedTrack& track : file.tracks) {
        if (!track.has_trex || track.timescale == 0 || track.descriptions == 0) return FragmentRefusal::not_fragmented;
        // Catches the -1 that parse_edit_list leaves for a list it does not read.
        if (track.has_edit && track.edit_media_time < 0) return FragmentRefusal::unsupported;
    }
    return FragmentRefusal::none;
}
