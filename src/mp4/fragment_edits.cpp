#include "mp4/fragment_edits.h"

#include <algorithm>
#include <limits>

#include "mp4/box_bytes.h"

std::uint64_t rescale(std::uint64_t value, std::uint32_t from, std::uint32_t to) {
    if (from == 0) return 0;
    const std::uint64_t whole = value / from, rest = value % from;
    if (whole > std::numeric_limits<std::uint64_t>::max() / to - 1) return std::numeric_limits<std::uint64_t>::max();
    return whole * to + (rest * to + from / 2) / from;
}

namespace {

constexpr std::uint32_t mp4_audio = mp4::box_type("mp4a");

// The earliest presentation time of a track's samples and the end of the latest,
// counted from its first decode time.
struct Presentation {
    std::int64_t first = 0, end = 0;
};
Presentation presentation(const FragmentedTrack& track) {
    Presentation shown{std::numeric_limits<std::int64_t>::max(), 0};
    std::int64_t decode = 0;
    for (const FragmentSample& sample : track.samples) {
        shown.first = std::min(shown.first, decode + sample.composition);
        shown.end = std::max(shown.end, decode + sample.composition + std::int64_t{sample.duration});
        decode += sample.duration;
    }
    if (track.samples.empty()) shown.first = 0;
    return shown;
}

// `media_time` in the source's media timeline (whose first sample decodes at
// start_time), as the plan of the track whose own first sample decodes at 0.
void place(TrackPlan& plan, const FragmentedTrack& track, std::int64_t media_time, std::uint64_t empty,
           std::uint32_t movie_timescale) {
    const std::int64_t from_start = media_time - static_cast<std::int64_t>(track.start_time);
    plan.empty = empty;
    if (from_start < 0) {
        plan.empty += rescale(static_cast<std::uint64_t>(-from_start), track.timescale, movie_timescale);
        plan.media_time = 0;
    } else {
        plan.media_time = static_cast<std::uint64_t>(from_start);
    }
    // Up to the end of the last sample shown, which with B-frames lies past the media's decode end.
    const auto end = static_cast<std::uint64_t>(std::max<std::int64_t>(presentation(track).end, 0));
    const std::uint64_t shown = end > plan.media_time ? end - plan.media_time : 0;
    plan.presented = rescale(shown, track.timescale, movie_timescale);
    plan.edit = plan.media_time != 0 || plan.empty != 0;
}

}  // namespace

MoviePlan plan_movie(const FragmentedFile& file) {
    MoviePlan movie;
    // The shift, as a time of the reference track: 0 without a video track.
    std::uint64_t shift = 0;
    std::uint32_t shift_scale = 1;
    for (const FragmentedTrack& track : file.tracks) {
        if (!track.video || track.samples.empty()) continue;
        const std::int64_t first = static_cast<std::int64_t>(track.start_time) + presentation(track).first;
        shift = first > 0 ? static_cast<std::uint64_t>(first) : 0;
        shift_scale = track.timescale;
        break;
    }
    for (const FragmentedTrack& track : file.tracks) {
        TrackPlan plan;
        for (const FragmentSample& sample : track.samples) plan.media_duration += sample.duration;
        if (track.has_edit)
            place(plan, track, track.edit_media_time, track.edit_empty, file.movie_timescale);
        else
            place(plan, track,
                  static_cast<std::int64_t>(rescale(shift, shift_scale, track.timescale)) - track.start_padding, 0,
                  file.movie_timescale);
        movie.duration = std::max(movie.duration, plan.empty + plan.presented);
        movie.tracks.push_back(plan);
    }
    return movie;
}

void settle_audio_start(FragmentedFile& file) {
    for (FragmentedTrack& track : file.tracks) {
        if (track.codec != mp4_audio || track.samples.size() < 2 || track.has_edit) continue;
        FragmentSample& first = track.samples[0];
        const std::uint32_t usual = track.samples[1].duration;
        if (first.duration <= usual) continue;
        track.start_padding = first.duration - usual;
        first.duration = usual;
    }
}
