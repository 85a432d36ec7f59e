#include "mp4/output_file.h"

#include <algorithm>
#include <string_view>

#include "mp4/part_stream.h"
#include "platform/os.h"

namespace {

// A name as long as the file system allows leaves no room for the part file's
// additions; the start of it is enough to tell whose part file it is.
constexpr std::size_t kept_name_length = 40;
// Exclusive creation fails on a name in use; a few fresh names settle that.
constexpr int creation_tries = 8;

std::wstring hex_text(std::uint64_t value) {
    std::wstring text(16, L'0');
    for (int i = 15; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = L"0123456789abcdef"[value & 15];
    return text;
}

constexpr std::wstring_view part_suffix = L".quillmere-part";
constexpr std::size_t part_digits = 16;

// What every part file name of the destination starts with: "." and the start of its name, then ".".
std::wstring part_name_head(const std::wstring& destination) {
    return L"." + os::name_part(destination).substr(0, kept_name_length) + L".";
}

// ".<name>.<16 hex digits>.quillmere-part", for the destination's directory.
std::wstring part_name_for(const std::wstring& destination) {
    return part_name_head(destination) + hex_text(os::random_bits()) + std::wstring(part_suffix);
}

constexpr HRESULT file_exists = static_cast<HRESULT>(0x80070050u);    // HRESULT_FROM_WIN32(ERROR_FILE_EXISTS)
constexpr HRESULT access_denied = static_cast<HRESULT>(0x80070005u);  // HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)

}  // namespace

HRESULT choose_destination(const std::wstring& out_path, OutputFile& file, const char*& refusal) {
    refusal = nullptr;
    file.destination = os::resolve_links(out_path);
    file.part_name.clear();
    // The host's capture of the line itself: replacing it would lose the line.
    if (const int stream = os::standard_stream_of(file.destination); stream != 0) {
        refusal =
            stream == 1 ? "--out must not be the standard output file" : "--out must not be the standard error file";
        return access_denied;
    }
    // Before anything is created: a read-only file fails as the writer would fail on
    // it, what is not a regular file is never touched, and what the rename at the end
    // could not replace is refused before any frame is read.
    std::int32_t status = os::check_output_destination(out_path, file.destination);
    if (status == 0) status = os::open_output_directory(file.destination, file.directory);
    return static_cast<HRESULT>(status);
}

HRESULT create_part_file(OutputFile& file) {
    HRESULT status = file_exists;
    for (int attempt = 0; attempt < creation_tries && status == file_exists; ++attempt) {
        std::wstring name = part_name_for(file.destination);
        file.stream.reset();
        status = MFCreateFile(MF_ACCESSMODE_READWRITE, MF_OPENMODE_FAIL_IF_EXIST, MF_FILEFLAGS_NONE,
                              (file.directory.path + name).c_str(), file.stream.put());
        if (SUCCEEDED(status) && !file.stream) status = E_POINTER;
        if (SUCCEEDED(status)) file.part_name = std::move(name);
    }
    return status;
}

HRESULT create_held_part_file(OutputFile& file) {
    std::int32_t status = file_exists;
    for (int attempt = 0; attempt < creation_tries && status == file_exists; ++attempt) {
        std::wstring name = part_name_for(file.destination);
        file.stream.reset();
        os::DiskFile disk;
        status = os::create_held_file(file.directory, name, disk);
        if (status != 0) continue;
        file.fragments = std::make_shared<PartStreamFacts>();
        file.stream = make_part_stream(disk, file.fragments);
        file.part_name = std::move(name);
        // Created, so removed as any part file is when the stream cannot be made.
        if (!file.stream) return E_OUTOFMEMORY;
    }
    return static_cast<HRESULT>(status);
}

bool is_part_name_for(const std::wstring& destination, const std::wstring& name) {
    const std::wstring head = part_name_head(destination);
    if (name.size() != head.size() + part_digits + part_suffix.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(head.size() + part_digits, part_suffix.size(), part_suffix) != 0)
        return false;
    const auto lower_hex = [](wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'); };
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(head.size()),
                       name.begin() + static_cast<std::ptrdiff_t>(head.size() + part_digits), lower_hex);
}

std::wstring part_path(const OutputFile& file) {
    return file.directory.path + file.part_name;
}

void close_part_stream(OutputFile& file) {
    if (file.stream) file.stream->Close();
    file.stream.reset();
}

void remove_part_file(OutputFile& file) {
    close_part_stream(file);
    if (file.part_name.empty()) return;
    if (!os::delete_output_file(file.directory, file.part_name)) file.left = part_path(file);
    file.part_name.clear();
}

bool part_file_size(const OutputFile& file, std::int64_t& bytes) {
    return !file.part_name.empty() && os::output_file_size(file.directory, file.part_name, bytes);
}

HRESULT put_in_place(OutputFile& file) {
    close_part_stream(file);
    os::take_on_access(file.directory, file.part_name, file.destination);
    const HRESULT status = os::replace_file(file.directory, file.part_name, file.destination);
    if (status == S_OK) file.part_name.clear();
    return status;
}
