// A fragmented MP4 (an ftyp, a moov whose mvex gives each track its defaults, then a
// moof and its mdat per fragment, as a recording that may be cut off at any moment is
// written) read into sample tables, and written again as an ordinary MP4: one moov
// with full sample tables and one mdat. Every complete fragment is kept; reading ends
// at the first fragment that is cut short or whose boxes do not check out. Only the
// os layer's file calls, the same on every platform.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/media_foundation.h"
#include "platform/os.h"

struct FragmentSample {
    std::uint32_t size = 0;
    std::uint32_t duration = 0;
    std::int32_t composition = 0;  // presentation minus decode time
    bool sync = false;
};

// The contiguous data of one trun: a chunk of the finished file.
struct FragmentChunk {
    std::uint64_t offset = 0;  // in the fragmented file
    std::uint64_t bytes = 0;
    std::uint32_t samples = 0;
    std::uint32_t track = 0;        // index into FragmentedFile::tracks
    std::uint32_t description = 1;  // its sample entry (stsd), from 1
};

struct FragmentedTrack {
    std::uint32_t id = 0;
    std::uint32_t timescale = 0;
    bool video = false, audio = false;  // the handler: 'vide', 'soun'
    std::uint32_t descriptions = 0;     // sample entries in its stsd
    std::uint32_t codec = 0;            // the type of its first sample entry ('avc1', 'mp4a')
    std::size_t trak_at = 0;            // its trak box in FragmentedFile::moov
    // Its trex defaults.
    std::uint32_t default_description = 1, default_duration = 0, default_size = 0, default_flags = 0;
    bool has_trex = false;
    // Its own edit list, when the index has one: one media entry, perhaps after an
    // empty one (in the movie's timescale).
    bool has_edit = false;
    std::int64_t edit_media_time = 0;
    std::uint64_t edit_empty = 0;
    bool started = false;
    std::uint64_t start_time = 0;  // the decode time of its first sample (its first tfdt)
    std::uint64_t next_time = 0;   // the decode time after its last sample
    // What FFmpeg's fragmented writer adds to the first AAC sample's duration to start
    // the others at the video's composition delay: taken off again (settle_audio_start).
    std::uint32_t start_padding = 0;
    std::vector<FragmentSample> samples;
};

struct FragmentedFile {
    std::uint64_t file_size = 0;
    std::vector<std::uint8_t> ftyp, moov;  // the boxes as read
    std::uint32_t movie_timescale = 0;
    std::vector<FragmentedTrack> tracks;
    std::vector<FragmentChunk> chunks;  // in the order of the file
    std::uint64_t fragments = 0;
    std::uint64_t kept_end = 0;  // the end of the last complete fragment, and of whole boxes after it
};

enum class FragmentRefusal {
    none,
    not_fragmented,  // no ftyp, no moov with mvex and trex for every track, or samples in the moov
    unsupported,     // flags, an edit list or a box layout this reader does not take
};

struct FragmentReadResult {
    HRESULT status = S_OK;  // a failed read
    bool stopped = false;   // `stop_requested` said so between two fragments
    FragmentRefusal refusal = FragmentRefusal::none;
};

// Reads `source` into `file`: its index, then fragment by fragment while they check
// out. `on_fragment(offset reached)` is called after each one.
FragmentReadResult read_fragments(const os::DiskFile& source, bool (*stop_requested)(), FragmentedFile& file,
                                  const std::function<void(std::uint64_t)>& on_fragment = {});

// Whether `source` starts as a fragmented recording that read_fragments takes (an ftyp,
// then an index whose mvex gives every track its defaults), read as read_fragments
// reads them and no further: no fragment is looked at. `status`: S_OK or a failed read's.
bool starts_as_fragmented(const os::DiskFile& source, HRESULT& status);

// An AAC sample always holds as many frames as the next: a first one longer than the
// second is given the second's duration and the difference noted as its track's
// start_padding, so that a player's decoder skips the priming frames, not more.
void settle_audio_start(FragmentedFile& file);

// What the finished file says of itself, for the run's line.
struct FinishedMovie {
    std::uint64_t frames = 0;  // samples of the first video track
    double seconds = 0;        // the movie's presented duration
    bool has_audio = false;    // an audio track with samples
};
FinishedMovie describe_movie(const FragmentedFile& file);

struct FinishResult {
    HRESULT status = S_OK;  // a failed read or write; E_INVALIDARG for tables too big for an MP4
    bool stopped = false;   // `stop_requested` said so between two blocks of the copy
};

// Writes the ordinary MP4 of `file` to `target` (an empty file written from its
// start), reading the samples' data from `source`: the ftyp, then the moov and the
// mdat (`index_first`) or the mdat and the moov. Each track gets an edit list that
// makes its presentation times those of a plain recording: the first video track's
// first presentation at 0 and every track moved by as much, or the track's own edit
// list where the index has one. `on_block(bytes written, bytes in all)` after each
// block; `stop_requested` before each one.
FinishResult write_finished(const FragmentedFile& file, const os::DiskFile& source, const os::DiskFile& target,
                            bool index_first, bool (*stop_requested)(),
                            const std::function<void(std::uint64_t, std::uint64_t)>& on_block = {});
