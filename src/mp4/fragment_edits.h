// How each track of a fragmented MP4 is presented once it is an ordinary one: the
// edit list its trak gets and the durations its headers say.
#pragma once

#include <cstdint>
#include <vector>

#include "mp4/fragments.h"

struct TrackPlan {
    std::uint64_t media_duration = 0;  // its samples' durations, in its timescale
    std::uint64_t media_time = 0;      // where its presentation starts in its media, in its timescale
    std::uint64_t empty = 0;           // time before it starts, in the movie's timescale
    std::uint64_t presented = 0;       // its presented media, in the movie's timescale
    bool edit = false;                 // whether it needs an edit list
};

struct MoviePlan {
    std::vector<TrackPlan> tracks;
    std::uint64_t duration = 0;  // the longest track's, in the movie's timescale
};

// FFmpeg's fragmented writers put no edit list in the index: a video track with
// B-frames starts its presentation at its composition delay, and the audio tracks
// are moved by as much (the AAC priming is the first audio sample's, lengthened to
// that delay). Every track is moved back by the first video track's first
// presentation time, which gives the times of a plain recording; a track's own edit
// list, where the index has one, is kept instead. Without video, times stay as they are.
MoviePlan plan_movie(const FragmentedFile& file);

// value * to / from, rounded to the nearest; saturated.
std::uint64_t rescale(std::uint64_t value, std::uint32_t from, std::uint32_t to);
