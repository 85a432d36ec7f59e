#include <algorithm>

#include "mp4/box_bytes.h"
#include "mp4/fragment_parts.h"

using mp4::box_type;
using mp4::BoxHeader;

namespace {

constexpr std::uint32_t ftyp_type = box_type("ftyp"), moov_type = box_type("moov"), moof_type = box_type("moof");
constexpr std::uint32_t mdat_type = box_type("mdat");

// The ftyp, the index and each moof are read whole; more than this is no recording's.
constexpr std::uint64_t largest_ftyp = 4096;
constexpr std::uint64_t largest_box_read = 64u << 20;

constexpr HRESULT file_ended = static_cast<HRESULT>(0x80070026u);  // HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)
constexpr std::uint32_t read_block = 1u << 20;

struct Source {
    const os::DiskFile& file;
    std::uint64_t size = 0;
    HRESULT status = S_OK;

    // `into.size()` bytes from `at`, in pieces a single read takes.
    bool read(std::uint64_t at, std::vector<std::uint8_t>& into) {
        for (std::size_t done = 0; done < into.size();) {
            const auto part = static_cast<std::uint32_t>(std::min<std::size_t>(into.size() - done, read_block));
            std::uint32_t got = 0;
            status = os::read_file_at(file, static_cast<std::int64_t>(at + done), into.data() + done, part, got);
            if (SUCCEEDED(status) && got < part) status = file_ended;
            if (FAILED(status)) return false;
            done += got;
        }
        return true;
    }
    // The header of the box at `at`: false on a failed read; `whole` says whether
    // the box fits in the file (a size of 0 never does: a recording is cut off
    // anywhere, so the size to the end of the file tells nothing).
    bool header(std::uint64_t at, BoxHeader& box, bool& whole) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min<std::uint64_t>(16, size - at)));
        if (!read(at, bytes)) return false;
        whole = mp4::parse_box_header(bytes.data(), size - at, false, box);
        return true;
    }
    // The whole box at `at`.
    bool box(std::uint64_t at, const BoxHeader& header, std::vector<std::uint8_t>& bytes) {
        bytes.resize(static_cast<std::size_t>(header.size));
        return read(at, bytes);
    }
};

// The ftyp and the moov at the start, with whatever boxes lie between them; the
// offset after the moov, or 0 when the file does not start so.
std::uint64_t read_head(Source& source, FragmentedFile& file, FragmentReadResult& result) {
    BoxHeader box;
    bool whole = false;
    if (!source.header(0, box, whole)) return 0;
    if (!whole || box.type != ftyp_type || box.size > largest_ftyp || !source.box(0, box, file.ftyp)) {
        result.refusal = FragmentRefusal::not_fragmented;
        return 0;
    }
    for (std::uint64_t at = box.size; at < source.size; at += box.size) {
        if (!source.header(at, box, whole)) return 0;
        if (!whole || box.type == moof_type || box.type == mdat_type) break;
        if (box.type != moov_type) continue;
        if (box.size > largest_box_read) break;
        if (!source.box(at, box, file.moov)) return 0;
        result.refusal = parse_fragmented_index(file);
        return result.refusal == FragmentRefusal::none ? at + box.size : 0;
    }
    result.refusal = FragmentRefusal::not_fragmented;
    return 0;
}

// The fragment whose moof starts at `at`, added when it checks out: the offset after
// its mdat, or 0 when it ends the recovery.
std::uint64_t read_fragment(Source& source, FragmentedFile& file, std::uint64_t at, const BoxHeader& moof_box,
                            FragmentReadResult& result) {
    std::vector<std::uint8_t> moof;
    BoxHeader data;
    bool whole = false;
    const std::uint64_t data_at = at + moof_box.size;
    if (moof_box.size > largest_box_read || data_at >= source.size || !source.header(data_at, data, whole) || !whole ||
        data.type != mdat_type || !source.box(at, moof_box, moof))
        return 0;
    const FragmentOutcome outcome = add_fragment(file, moof, at, data_at + data.length, data_at + data.size);
    if (outcome == FragmentOutcome::refused) result.refusal = FragmentRefusal::unsupported;
    return outcome == FragmentOutcome::kept ? data_at + data.size : 0;
}

}  // namespace

FragmentReadResult read_fragments(const os::DiskFile& source_file, bool (*stop_requested)(), FragmentedFile& file,
                                  const std::function<void(std::uint64_t)>& on_fragment) {
    file = FragmentedFile{};
    FragmentReadResult result;
    std::int64_t size = 0;
    if (HRESULT status = os::disk_file_size(source_file, size); FAILED(status)) return {status, false};
    Source source{source_file, static_cast<std::uint64_t>(size)};
    file.file_size = source.size;
    std::uint64_t at = read_head(source, file, result);
    if (at == 0) return {source.status, false, result.refusal};
    file.kept_end = at;
    while (at < source.size) {
        if (stop_requested()) return {S_OK, true};
        BoxHeader box;
        bool whole = false;
        if (!source.header(at, box, whole)) return {source.status, false};
        if (!whole || box.type == mdat_type || box.type == moov_type) break;
        if (box.type != moof_type) {
            // A whole box of another kind (an mfra at the end, free space) is no loss.
            at += box.size;
            file.kept_end = at;
            continue;
        }
        const std::uint64_t next = read_fragment(source, file, at, box, result);
        if (FAILED(source.status)) return {source.status, false};
        if (result.refusal != FragmentRefusal::none) return result;
        if (next == 0) break;
        ++file.fragments;
        at = file.kept_end = next;
        if (on_fragment) on_fragment(at);
    }
    settle_audio_start(file);
    return result;
}

bool starts_as_fragmented(const os::DiskFile& source_file, HRESULT& status) {
    std::int64_t size = 0;
    if (status = os::disk_file_size(source_file, size); FAILED(status)) return false;
    Source source{source_file, static_cast<std::uint64_t>(size)};
    FragmentedFile file;
    file.file_size = source.size;
    FragmentReadResult result;
    const bool fragmented = source.size > 0 && read_head(source, file, result) != 0;
    status = source.status;
    return fragmented;
}
