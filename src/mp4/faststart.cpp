#include "mp4/faststart.h"

#include <algorithm>
#include <limits>

#include "mp4/box_bytes.h"

namespace {

using mp4::append_be;
using mp4::box_type;
using mp4::BoxHeader;
using mp4::read_be;
using mp4::write_be_at;

constexpr std::uint32_t moov_type = box_type("moov"), mdat_type = box_type("mdat"), moof_type = box_type("moof");
constexpr std::uint32_t stco_type = box_type("stco"), co64_type = box_type("co64");
// The boxes from the index down to a track's sample table, the only ones whose
// contents change: moov > trak > mdia > minf > stbl > stco or co64.
constexpr std::uint32_t chain[] = {moov_type, box_type("trak"), box_type("mdia"), box_type("minf"), box_type("stbl")};
constexpr int table_level = 5;  // where stco and co64 sit, inside stbl

constexpr HRESULT not_rewritable = MF_E_INVALID_FILE_FORMAT;
// A new index bigger than its header's 32-bit size field can say.
constexpr HRESULT index_too_big = static_cast<HRESULT>(0x80070216u);  // HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW)
// The file ended before a box that its header announced.
constexpr HRESULT file_ended = static_cast<HRESULT>(0x80070026u);  // HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)

// The copy moves this much per read and write, and asks about a stop in between.
constexpr std::uint32_t copy_block = 1u << 20;

// The header of the box at `bytes` among `available` bytes (mp4/box_bytes.h).
bool parse_header(const std::uint8_t* bytes, std::uint64_t available, bool to_end, BoxHeader& header) {
    return mp4::parse_box_header(bytes, available, to_end, header);
}

// A chunk offset table found in the index.
struct OffsetTable {
    std::size_t at = 0;         // its box in the index bytes
    std::uint32_t header = 8;   // its header's length
    std::uint64_t size = 0;     // its box's size
    bool wide = false;          // co64 in the file
    bool widen = false;         // stco that becomes co64
    std::uint32_t entries = 0;  // offsets, after the version, the flags and the count
};

std::uint32_t entry_bytes(const OffsetTable& table) {
    return table.wide ? 8 : 4;
}

std::uint64_t entry_at(const std::vector<std::uint8_t>& moov, const OffsetTable& table, std::uint32_t i) {
    return read_be(moov.data() + table.at + table.header + 8 + std::size_t{i} * entry_bytes(table), entry_bytes(table));
}

// The child boxes in [begin, end) of `moov` (a box's contents after its header), each
// given to `visit(at, child header)`; false when one does not fit or `visit` says so.
// Fewer than 8 bytes left at the end are padding, kept as they are.
template <typename Visit>
bool for_each_child(const std::vector<std::uint8_t>& moov, std::size_t begin, std::size_t end, Visit&& visit) {
    std::size_t at = begin;
    while (end - at >= 8) {
        BoxHeader child;
        if (!parse_header(moov.data() + at, end - at, false, child)) return false;
        if (!visit(at, child)) return false;
        at += static_cast<std::size_t>(child.size);
    }
    return true;
}

// Every stco and co64 of the tracks' sample tables, in file order, each checked to
// hold its entries. False when a box on the way does not fit its parent.
bool find_tables(const std::vector<std::uint8_t>& moov, std::size_t at, const BoxHeader& box, int level,
                 std::vector<OffsetTable>& tables) {
    const std::size_t begin = at + box.length, end = at + static_cast<std::size_t>(box.size);
    return for_each_child(moov, begin, end, [&](std::size_t child_at, const BoxHeader& child) {
        if (level + 1 < table_level) {
            return child.type != chain[level + 1] || find_tables(moov, child_at, child, level + 1, tables);
        }
        if (child.type != stco_type && child.type != co64_type) return true;
        OffsetTable table{child_at, child.length, child.size, child.type == co64_type};
        if (child.size - child.length < 8) return false;
        const std::uint64_t entries = read_be(moov.data() + child_at + child.length + 4, 4);
        if (entries * entry_bytes(table) > child.size - child.length - 8) return false;
        table.entries = static_cast<std::uint32_t>(entries);
        tables.push_back(table);
        return true;
    });
}

// Where the data at `offset` of the old file is in the new one.
struct OffsetShift {
    std::uint64_t insert_at, moov_end, old_size, new_size;
    std::uint64_t operator()(std::uint64_t offset) const {
        if (offset >= moov_end) return offset - old_size + new_size;
        if (offset >= insert_at) return offset + new_size;
        return offset;
    }
};

// The box at `at` written again to `out`: the chain's boxes with new sizes, the
// offset tables with shifted (and perhaps widened) entries, everything else as it is.
bool rebuild(const std::vector<std::uint8_t>& moov, std::size_t at, const BoxHeader& box, int level,
             const std::vector<OffsetTable>& tables, std::size_t& next_table, const OffsetShift& shift,
             std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    const std::uint8_t* bytes = moov.data() + at;
    if (level == table_level) {
        const OffsetTable& table = tables[next_table++];
        const bool wide = table.wide || table.widen;
        out.insert(out.end(), bytes, bytes + 4);  // the size, set below
        append_be(out, wide ? co64_type : stco_type, 4);
        if (table.header == 16) out.insert(out.end(), bytes + 8, bytes + 16);
        out.insert(out.end(), bytes + table.header, bytes + table.header + 8);  // version, flags, count
        for (std::uint32_t i = 0; i < table.entries; ++i) append_be(out, shift(entry_at(moov, table, i)), wide ? 8 : 4);
        const std::size_t entries_end = table.header + 8 + std::size_t{table.entries} * entry_bytes(table);
        out.insert(out.end(), bytes + entries_end, bytes + table.size);
    } else {
        out.insert(out.end(), bytes, bytes + box.length);
        const std::size_t begin = at + box.length, end = at + static_cast<std::size_t>(box.size);
        std::size_t copied = begin;
        bool fits = for_each_child(moov, begin, end, [&](std::size_t child_at, const BoxHeader& child) {
            const bool changes = level + 1 < table_level ? child.type == chain[level + 1]
                                                         : child.type == stco_type || child.type == co64_type;
            out.insert(out.end(), moov.begin() + static_cast<std::ptrdiff_t>(copied),
                       moov.begin() + static_cast<std::ptrdiff_t>(child_at));
            copied = child_at + static_cast<std::size_t>(child.size);
            if (!changes) {
                out.insert(out.end(), moov.begin() + static_cast<std::ptrdiff_t>(child_at),
                           moov.begin() + static_cast<std::ptrdiff_t>(copied));
                return true;
            }
            return rebuild(moov, child_at, child, level + 1, tables, next_table, shift, out);
        });
        if (!fits) return false;
        out.insert(out.end(), moov.begin() + static_cast<std::ptrdiff_t>(copied),
                   moov.begin() + static_cast<std::ptrdiff_t>(end));
    }
    const std::uint64_t size = out.size() - start;
    const std::size_t header = level == table_level ? tables[next_table - 1].header : box.length;
    if (header == 16) {
        write_be_at(out, start, 1, 4);
        write_be_at(out, start + 8, size, 8);
    } else {
        // A 32-bit size, also for a box that ran to the end of the file.
        if (size > std::numeric_limits<std::uint32_t>::max()) return false;
        write_be_at(out, start, size, 4);
    }
    return true;
}

}  // namespace

HRESULT plan_index_move(const std::vector<Mp4Box>& boxes, std::uint64_t file_size,
                        const std::vector<std::uint8_t>& moov, IndexMove& move) {
    move = IndexMove{};
    const Mp4Box* index = nullptr;
    const Mp4Box* first_media = nullptr;
    for (const Mp4Box& box : boxes) {
        // Fragments carry offsets of their own, and a second index is not ours to pick.
        if (box.type == moof_type || (box.type == moov_type && index)) return not_rewritable;
        if (box.type == moov_type) index = &box;
        if (box.type == mdat_type && !first_media) first_media = &box;
    }
    if (!index || !first_media || moov.size() != index->size || index->offset + index->size > file_size)
        return not_rewritable;
    move.moov_offset = index->offset;
    move.moov_size = index->size;
    if (index->offset < first_media->offset) {
        move.already_first = true;
        return S_OK;
    }
    move.insert_at = first_media->offset;

    BoxHeader header;
    if (!parse_header(moov.data(), moov.size(), true, header) || header.type != moov_type || header.size != moov.size())
        return not_rewritable;
    std::vector<OffsetTable> tables;
    if (!find_tables(moov, 0, header, 0, tables)) return not_rewritable;

    // Every chunk must lie in the file, outside the index.
    const std::uint64_t moov_end = index->offset + index->size;
    for (const OffsetTable& table : tables) {
        for (std::uint32_t i = 0; i < table.entries; ++i) {
            const std::uint64_t offset = entry_at(moov, table, i);
            if (offset > file_size || (offset >= index->offset && offset < moov_end)) return not_rewritable;
        }
    }

    // Widening a table makes the index bigger, which moves the chunks after it
    // further: until no stco table has an offset past 32 bits.
    OffsetShift shift{move.insert_at, moov_end, index->size, index->size};
    for (bool widened = true; widened;) {
        widened = false;
        shift.new_size = index->size;
        for (const OffsetTable& table : tables)
            if (table.widen) shift.new_size += std::uint64_t{4} * table.entries;
        for (OffsetTable& table : tables) {
            if (table.wide || table.widen) continue;
            for (std::uint32_t i = 0; i < table.entries && !table.widen; ++i)
                table.widen = shift(entry_at(moov, table, i)) > std::numeric_limits<std::uint32_t>::max();
            widened = widened || table.widen;
        }
    }

    std::size_t next_table = 0;
    move.moov.reserve(static_cast<std::size_t>(shift.new_size));
    if (!rebuild(moov, 0, header, 0, tables, next_table, shift, move.moov)) return index_too_big;
    return S_OK;
}

namespace {

struct Copier {
    const os::DiskFile& source;
    const os::DiskFile& target;
    bool (*stop_requested)();
    std::vector<std::uint8_t> buffer;
    IndexFirstResult result;

    // Bytes [from, to) of the source appended to the target.
    bool copy(std::uint64_t from, std::uint64_t to) {
        while (from < to) {
            if (stop_requested()) {
                result.stopped = true;
                return false;
            }
            const auto block = static_cast<std::uint32_t>(std::min<std::uint64_t>(to - from, copy_block));
            std::uint32_t got = 0;
            if (!read(from, buffer.data(), block, got) || !write(buffer.data(), got)) return false;
            from += got;
        }
        return true;
    }
    bool read(std::uint64_t at, std::uint8_t* into, std::uint32_t bytes, std::uint32_t& got) {
        result.status = os::read_file_at(source, static_cast<std::int64_t>(at), into, bytes, got);
        if (SUCCEEDED(result.status) && got < bytes) result.status = file_ended;
        return SUCCEEDED(result.status);
    }
    bool write(const std::uint8_t* bytes, std::size_t count) {
        while (count > 0) {
            const auto part = static_cast<std::uint32_t>(std::min<std::size_t>(count, copy_block));
            result.status = os::write_to_file(target, bytes, part);
            if (FAILED(result.status)) return false;
            bytes += part;
            count -= part;
        }
        return true;
    }
};

// The top-level boxes of a file of `file_size` bytes, read header by header.
HRESULT read_top_level(Copier& io, std::uint64_t file_size, std::vector<Mp4Box>& boxes) {
    for (std::uint64_t at = 0; at < file_size;) {
        std::uint8_t bytes[16];
        std::uint32_t got = 0;
        const auto wanted = static_cast<std::uint32_t>(std::min<std::uint64_t>(sizeof bytes, file_size - at));
        if (!io.read(at, bytes, wanted, got)) return io.result.status;
        BoxHeader header;
        // A size of 0 says that the box runs to the end of the file.
        if (!parse_header(bytes, file_size - at, true, header)) return not_rewritable;
        boxes.push_back({header.type, at, header.size});
        at += header.size;
    }
    return S_OK;
}

// `into.size()` bytes of the source from `at`, in pieces a single read takes.
bool read_whole(Copier& io, std::uint64_t at, std::vector<std::uint8_t>& into) {
    for (std::size_t done = 0; done < into.size();) {
        const auto part = static_cast<std::uint32_t>(std::min<std::size_t>(into.size() - done, copy_block));
        std::uint32_t got = 0;
        if (!io.read(at + done, into.data() + done, part, got)) return false;
        done += got;
    }
    return true;
}

}  // namespace

IndexFirstResult write_index_first(const os::DiskFile& source, const os::DiskFile& target, bool (*stop_requested)()) {
    Copier io{source, target, stop_requested, {}, {}};
    std::int64_t size = 0;
    if (HRESULT status = os::disk_file_size(source, size); FAILED(status)) return {status, false};
    const auto file_size = static_cast<std::uint64_t>(size);

    std::vector<Mp4Box> boxes;
    if (HRESULT status = read_top_level(io, file_size, boxes); FAILED(status)) return {status, false};
    auto index = std::find_if(boxes.begin(), boxes.end(), [](const Mp4Box& box) { return box.type == moov_type; });
    if (index == boxes.end()) return {not_rewritable, false};
    std::vector<std::uint8_t> moov(static_cast<std::size_t>(index->size));
    if (!read_whole(io, index->offset, moov)) return io.result;

    IndexMove move;
    if (HRESULT status = plan_index_move(boxes, file_size, moov, move); FAILED(status)) return {status, false};
    moov = {};
    io.buffer.resize(copy_block);
    if (move.already_first) {
        io.copy(0, file_size);
        return io.result;
    }
    if (io.copy(0, move.insert_at) && io.write(move.moov.data(), move.moov.size()) &&
        io.copy(move.insert_at, move.moov_offset))
        io.copy(move.moov_offset + move.moov_size, file_size);
    return io.result;
}

namespace {

// The finished part file and its rewrite, both open for their bytes; unless the
// rewrite is done, it is removed when this goes and the finished file is again the
// run's part file, for the run's clean-up.
struct Rewrite {
    OutputFile& file;
    std::wstring finished;
    os::DiskFile source, target;
    bool done = false;
    ~Rewrite() {
        os::close_file(source);
        os::close_file(target);
        if (done) return;
        remove_part_file(file);
        file.part_name = finished;
    }
};

}  // namespace

IndexFirstResult put_index_first(OutputFile& file) {
    const std::wstring finished = file.part_name;
    // The rewrite is made as the first part file was, in the same held directory.
    if (HRESULT status = create_part_file(file); FAILED(status)) return {status, false};
    close_part_stream(file);
    Rewrite rewrite{file, finished, {}, {}};
    HRESULT status = os::open_output_file(file.directory, finished, false, rewrite.source);
    if (SUCCEEDED(status)) status = os::open_output_file(file.directory, file.part_name, true, rewrite.target);
    if (FAILED(status)) return {status, false};

    IndexFirstResult written = write_index_first(rewrite.source, rewrite.target, os::stop_requested);
    if (written.stopped) return written;
    os::close_file(rewrite.source);
    // A write that the system could not complete may show only here.
    if (HRESULT closed = os::close_file(rewrite.target); SUCCEEDED(written.status)) written.status = closed;
    if (FAILED(written.status)) return written;
    // The rewrite is the run's part file from here; the finished one is not needed.
    if (!os::delete_output_file(file.directory, finished)) file.left = file.directory.path + finished;
    rewrite.done = true;
    return written;
}
