#include <algorithm>
#include <limits>

#include "mp4/box_bytes.h"
#include "mp4/fragment_edits.h"
#include "mp4/fragment_parts.h"

namespace {

constexpr std::uint64_t max32 = std::numeric_limits<std::uint32_t>::max();
constexpr HRESULT not_rewritable = MF_E_INVALID_FILE_FORMAT;
constexpr HRESULT too_big = E_INVALIDARG;
constexpr HRESULT file_ended = static_cast<HRESULT>(0x80070026u);  // HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)
// The copy moves this much per read and write, and asks about a stop in between.
constexpr std::uint32_t copy_block = 1u << 20;

struct Output {
    const os::DiskFile& source;
    const os::DiskFile& target;
    bool (*stop_requested)();
    const std::function<void(std::uint64_t, std::uint64_t)>& on_block;
    std::uint64_t total = 0, written = 0;
    std::vector<std::uint8_t> buffer;
    FinishResult result;

    bool write(const std::uint8_t* bytes, std::size_t count) {
        while (count > 0) {
            const auto part = static_cast<std::uint32_t>(std::min<std::size_t>(count, copy_block));
            result.status = os::write_to_file(target, bytes, part);
            if (FAILED(result.status)) return false;
            bytes += part, count -= part, written += part;
        }
        if (on_block) on_block(written, total);
        return true;
    }
    // Bytes [from, from + count) of the source appended.
    bool copy(std::uint64_t from, std::uint64_t count) {
        while (count > 0) {
            if (stop_requested()) {
                result.stopped = true;
                return false;
            }
            const auto block = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, copy_block));
            std::uint32_t got = 0;
            result.status = os::read_file_at(source, static_cast<std::int64_t>(from), buffer.data(), block, got);
            if (SUCCEEDED(result.status) && got < block) result.status = file_ended;
            if (FAILED(result.status) || !write(buffer.data(), got)) return false;
            from += got, count -= got;
        }
        return true;
    }
    // Every chunk's data in the order of the file, neighbours in one copy.
    bool copy_chunks(const std::vector<FragmentChunk>& chunks) {
        for (std::size_t i = 0; i < chunks.size();) {
            const std::uint64_t from = chunks[i].offset;
            std::uint64_t to = from + chunks[i].bytes;
            for (++i; i < chunks.size() && chunks[i].offset == to; ++i) to += chunks[i].bytes;
            if (!copy(from, to - from)) return false;
        }
        return true;
    }
};

std::vector<std::uint8_t> mdat_header(std::uint64_t payload) {
    std::vector<std::uint8_t> header;
    if (payload + 8 > max32) {
        mp4::append_be(header, 1, 4);
        mp4::append_be(header, mp4::box_type("mdat"), 4);
        mp4::append_be(header, payload + 16, 8);
    } else {
        mp4::append_be(header, payload + 8, 4);
        mp4::append_be(header, mp4::box_type("mdat"), 4);
    }
    return header;
}

}  // namespace

FinishedMovie describe_movie(const FragmentedFile& file) {
    FinishedMovie movie;
    bool video_seen = false;
    for (const FragmentedTrack& track : file.tracks) {
        if (track.video && !video_seen) movie.frames = track.samples.size(), video_seen = true;
        movie.has_audio = movie.has_audio || (track.audio && !track.samples.empty());
    }
    const MoviePlan plan = plan_movie(file);
    if (file.movie_timescale) movie.seconds = static_cast<double>(plan.duration) / file.movie_timescale;
    return movie;
}

FinishResult write_finished(const FragmentedFile& file, const os::DiskFile& source, const os::DiskFile& target,
                            bool index_first, bool (*stop_requested)(),
                            const std::function<void(std::uint64_t, std::uint64_t)>& on_block) {
    const MoviePlan plan = plan_movie(file);
    std::uint64_t payload = 0;
    for (const FragmentChunk& chunk : file.chunks) payload += chunk.bytes;
    const std::vector<std::uint8_t> header = mdat_header(payload);
    const std::uint64_t head = file.ftyp.size() + header.size();
    std::vector<std::uint8_t> moov;
    if (!build_finished_index(file, plan, 0, false, moov)) return {not_rewritable, false};
    // 64-bit chunk offsets when the last chunk could start past 32 bits.
    const bool wide = head + payload + (index_first ? moov.size() : 0) > max32;
    if (index_first && !build_finished_index(file, plan, 0, wide, moov)) return {too_big, false};
    if (!build_finished_index(file, plan, head + (index_first ? moov.size() : 0), wide, moov)) return {too_big, false};

    Output out{source, target, stop_requested, on_block, head + payload + moov.size(), 0, {}, {}};
    out.buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(copy_block, payload)));
    if (out.write(file.ftyp.data(), file.ftyp.size()) && (!index_first || out.write(moov.data(), moov.size())) &&
        out.write(header.data(), header.size()) && out.copy_chunks(file.chunks) && !index_first)
        out.write(moov.data(), moov.size());
    return out.result;
}
