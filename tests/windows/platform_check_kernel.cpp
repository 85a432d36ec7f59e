// The Windows platform checks of the kernel services: text, files, output files,
// clocks, standard input and the reader thread; and the report every check uses.
// Checks of the Windows platform layer, run under Wine by scripts/wine_checks (the
// cross build has no test framework): the Media Foundation vocabulary the commands
// use resolves against the SDK and its import libraries, the entry points bound at
// first use reach the system's Media Foundation, and the kernel services behave as
// the commands rely on. One "PASS name" or "FAIL name: detail" line per check; the
// exit code is the number of failures.
// winsock2.h first: windows.h would otherwise bring in the older winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/com_ref.h"
#include "base/media_foundation.h"
#include "base/options.h"
#include "base/result.h"
#include "mp4/faststart.h"
#include "mp4/output_file.h"
#include "platform/os.h"

#include "platform_check.h"

namespace {

int failures = 0;

}  // namespace

int failure_count() {
    return failures;
}

void report(const char* name, bool ok, const std::string& detail) {
    if (ok) {
        std::printf("PASS %s\n", name);
    } else {
        std::printf("FAIL %s: %s\n", name, detail.c_str());
        ++failures;
    }
    std::fflush(stdout);
}

std::string hex(HRESULT status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(static_cast<std::uint32_t>(status)));
    return text;
}

namespace {

// ---- kernel services ----

std::wstring temp_directory() {
    wchar_t base[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, base);
    std::wstring dir = std::wstring(base, length) + L"qm_platform_check_" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(dir.c_str(), nullptr);
    return dir;
}

std::string read_all_while_writing(HANDLE read, HANDLE write) {
    os::Thread* writer = os::start_thread([write] {
        for (const char* part : {"", "ab", "", "", "cd", ""}) {
            Sleep(20);
            DWORD written = 0;
            WriteFile(write, part, static_cast<DWORD>(std::strlen(part)), &written, nullptr);
        }
        Sleep(20);
        CloseHandle(write);
    });
    std::string received;
    os::InputHandle input{reinterpret_cast<std::intptr_t>(read)};
    char buffer[16];
    std::uint32_t got = 0;
    while (os::read_input(input, buffer, sizeof buffer, got) && got > 0) received.append(buffer, got);
    os::join_thread(writer);
    return received;
}

}  // namespace

void check_text() {
    struct Case {
        const char* name;
        std::wstring wide;
        std::string utf8;
    };
    const Case cases[] = {
        {"empty", L"", ""},
        {"ascii", L"H.264 Encoder MFT", "H.264 Encoder MFT"},
        {"latin and quote", L"Codec \u00e9\"\\", "Codec \xc3\xa9\"\\"},
        {"bmp", L"\u7de8\u78bc\u5668", "\xe7\xb7\xa8\xe7\xa2\xbc\xe5\x99\xa8"},
        {"surrogate pair", L"\U0001F3AC", "\xf0\x9f\x8e\xac"},
    };
    std::string wrong;
    for (const Case& c : cases) {
        if (os::utf16_to_utf8(c.wide.data(), c.wide.size()) != c.utf8) wrong += std::string(c.name) + " (to utf-8) ";
        if (os::utf8_to_wide(c.utf8) != c.wide) wrong += std::string(c.name) + " (to wide) ";
        if (os::native_path(c.wide) != c.utf8) wrong += std::string(c.name) + " (native path) ";
    }
    // A length shorter than the text converts only that prefix, an embedded NUL included.
    const wchar_t with_nul[] = L"ab\0cd";
    if (os::utf16_to_utf8(with_nul, 4) != std::string("ab\0c", 4)) wrong += "counted length ";
    report("utf-16 and utf-8 conversions", wrong.empty(), wrong);
}

void check_files() {
    std::wstring dir = temp_directory();
    std::wstring file = dir + L"\\fichier \u00e9t\u00e9.bin";
    std::wstring other = dir + L"\\other.bin";
    for (const std::wstring& path : {file, other}) {
        HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        std::vector<char> bytes(path == file ? 70001 : 3, 'x');
        DWORD written = 0;
        WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        CloseHandle(handle);
    }

    std::int64_t size = -1;
    bool ok = os::file_size(file, size) && size == 70001;
    std::int64_t untouched = -5;
    ok = ok && !os::file_size(dir + L"\\missing.bin", untouched) && untouched == -5;
    report("file_size of a file and of a missing file", ok, "size " + std::to_string(size));

    std::FILE* stream = os::open_for_reading(file);
    char first = 0;
    ok = stream && std::fread(&first, 1, 1, stream) == 1 && first == 'x';
    if (stream) std::fclose(stream);
    ok = ok && os::open_for_reading(dir + L"\\missing.bin") == nullptr;
    report("open_for_reading by a wide path", ok);

    // A pipe or a device opens without waiting, and is refused before any read.
    std::wstring pipe_name = L"\\\\.\\pipe\\quillmere_check_" + std::to_wstring(GetCurrentProcessId());
    // One instance for each of the two opens.
    HANDLE servers[2];
    for (HANDLE& server : servers)
        server = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 2, 0, 0, 0, nullptr);
    ok = servers[0] != INVALID_HANDLE_VALUE && servers[1] != INVALID_HANDLE_VALUE &&
         os::opens_as_non_regular_file(pipe_name) && os::open_for_reading(pipe_name) == nullptr &&
         os::opens_as_non_regular_file(L"NUL") && os::open_for_reading(L"NUL") == nullptr &&
         !os::opens_as_non_regular_file(file) && !os::opens_as_non_regular_file(dir + L"\\missing.bin");
    for (HANDLE server : servers)
        if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
    report("only regular files open for reading (a named pipe and NUL do not)", ok);

    // Another spelling of the same file: forward slashes, a dot segment, other case.
    std::wstring spelled = dir + L"/./FICHIER \u00c9T\u00c9.BIN";
    ok = os::same_file(file, file) && os::same_file(file, spelled) && !os::same_file(file, other) &&
         !os::same_file(file, dir + L"\\missing.bin") &&
         !os::same_file(dir + L"\\missing.bin", dir + L"\\missing.bin") && os::same_file(dir, dir + L"\\");
    report("same_file by volume and file index", ok);

    ok = os::delete_file(file) && !os::file_size(file, size) && !os::delete_file(file);
    report("delete_file", ok);
    os::delete_file(other);
    RemoveDirectoryW(dir.c_str());
}

// The output file services: what may be written, exclusive creation, the one-step
// replacement, the path parts the part file's name is made from.
void check_output_files() {
    const std::wstring dir = temp_directory();
    const std::wstring existing = dir + L"\\existing.mp4", part = dir + L"\\.existing.mp4.1.quillmere-part";
    const std::wstring read_only = dir + L"\\read-only.mp4";
    const std::int32_t access_denied = static_cast<std::int32_t>(0x80070005u);

    auto create_new = [](const std::wstring& path) {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        CloseHandle(file);
        return true;
    };
    os::OutputDirectory directory;
    bool ok =
        os::open_output_directory(existing, directory) == 0 && directory.path == dir + L"\\" && create_new(existing);
    report("open_output_directory", ok);

    ok = create_new(read_only) && SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_READONLY);
    const std::int32_t statuses[] = {
        os::check_output_destination(dir + L"\\new.mp4", dir + L"\\new.mp4"),
        os::check_output_destination(existing, existing), os::check_output_destination(read_only, read_only),
        os::check_output_destination(dir, dir), os::check_output_destination(L"NUL", L"NUL")};
    ok = ok && statuses[0] == 0 && statuses[1] == 0 && statuses[2] == access_denied && statuses[3] == access_denied &&
         statuses[4] == access_denied;
    std::string detail;
    for (std::int32_t status : statuses) detail += hex(status) + " ";
    report("check_output_destination: new, writable, read-only, directory, device", ok, detail);

    std::int64_t size = -1;
    const std::wstring part_name = L".existing.mp4.1.quillmere-part";
    HANDLE handle = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    DWORD written = 0;
    ok = handle != INVALID_HANDLE_VALUE && WriteFile(handle, "mp4", 3, &written, nullptr);
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    ok = ok && os::output_file_size(directory, part_name, size) && size == 3;
    os::take_on_access(directory, part_name, existing);
    ok = ok && os::replace_file(directory, part_name, existing) == 0 && os::file_size(existing, size) && size == 3 &&
         !os::file_size(part, size) && os::replace_file(directory, part_name, existing) != 0 &&
         !os::delete_output_file(directory, part_name);
    os::close_output_directory(directory);
    report("replace_file puts a file in the place of another", ok);

    ok = os::directory_part(L"C:\\a\\b.mp4") == L"C:\\a\\" && os::name_part(L"C:\\a\\b.mp4") == L"b.mp4" &&
         os::directory_part(L"C:b.mp4") == L"C:" && os::name_part(L"C:b.mp4") == L"b.mp4" &&
         os::directory_part(L"a/b.mp4") == L"a/" && os::directory_part(L"b.mp4").empty() &&
         os::name_part(L"b.mp4") == L"b.mp4" && os::random_bits() != os::random_bits();
    report("directory_part, name_part and random_bits", ok);

    ok = os::resolve_links(existing) == existing && !os::is_standard_input(existing) && !os::stop_requested();
    report("resolve_links of a plain file, is_standard_input, no stop request", ok);

    SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_NORMAL);
    for (const std::wstring& path : {existing, read_only, part}) os::delete_file(path);
    RemoveDirectoryW(dir.c_str());
}

// A destination that another handle holds: without FILE_SHARE_DELETE it is refused
// before anything is written; a hold released during the rename's retries is waited
// out; paths past MAX_PATH work in every output call.
void check_held_and_long_outputs() {
    const std::wstring dir = temp_directory();
    const std::wstring out = dir + L"\\held.mp4";
    auto make = [](const std::wstring& path, const char* bytes) {
        HANDLE file =
            CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        const bool ok = file != INVALID_HANDLE_VALUE &&
                        WriteFile(file, bytes, static_cast<DWORD>(std::strlen(bytes)), &written, nullptr);
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        return ok;
    };
    bool ok = make(out, "old");
    struct Hold {
        const char* name;
        DWORD share;
        std::int32_t expected;
    };
    const std::int32_t sharing_violation = static_cast<std::int32_t>(0x80070020u);
    std::string detail;
    for (const Hold& hold : {Hold{"read", FILE_SHARE_READ, sharing_violation},
                             Hold{"read+write", FILE_SHARE_READ | FILE_SHARE_WRITE, sharing_violation},
                             Hold{"read+write+delete", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  volume_renames_over_open_files(out) ? 0 : sharing_violation}}) {
        HANDLE held = CreateFileW(out.c_str(), GENERIC_READ, hold.share, nullptr, OPEN_EXISTING, 0, nullptr);
        const std::int32_t status = os::check_output_destination(out, out);
        if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
        ok = ok && held != INVALID_HANDLE_VALUE && status == hold.expected;
        detail += std::string(hold.name) + " " + hex(status) + " ";
    }
    report("check_output_destination refuses an --out held without FILE_SHARE_DELETE", ok, detail);

    // Held for 500 ms while the part file is put in place.
    os::OutputDirectory directory;
    ok = os::open_output_directory(out, directory) == 0 && make(dir + L"\\.held.mp4.2.quillmere-part", "new");
    HANDLE held = CreateFileW(out.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    os::Thread* releaser = os::start_thread([held] {
        Sleep(500);
        CloseHandle(held);
    });
    const std::uint64_t start = os::tick_count_ms();
    const std::int32_t placed = os::replace_file(directory, L".held.mp4.2.quillmere-part", out);
    const std::uint64_t waited = os::tick_count_ms() - start;
    if (releaser) os::join_thread(releaser);
    std::int64_t size = 0;
    ok = ok && held != INVALID_HANDLE_VALUE && releaser && placed == 0 && os::file_size(out, size) && size == 3;
    report("replace_file waits out a brief hold on --out", ok,
           hex(placed) + " after " + std::to_string(waited) + " ms");

    // A replaced file keeps its hidden attribute and its creation time.
    FILETIME old_created{}, new_created{};
    SetFileAttributesW(out.c_str(), FILE_ATTRIBUTE_HIDDEN);
    {
        HANDLE file =
            CreateFileW(out.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        GetFileTime(file, &old_created, nullptr, nullptr);
        CloseHandle(file);
    }
    Sleep(50);
    ok = make(dir + L"\\.held.mp4.3.quillmere-part", "newer");
    os::take_on_access(directory, L".held.mp4.3.quillmere-part", out);
    ok = ok && os::replace_file(directory, L".held.mp4.3.quillmere-part", out) == 0;
    {
        HANDLE file =
            CreateFileW(out.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        GetFileTime(file, &new_created, nullptr, nullptr);
        CloseHandle(file);
    }
    const DWORD attributes = GetFileAttributesW(out.c_str());
    ok = ok && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN);
    report("the replaced --out keeps its hidden attribute", ok, "attributes " + hex(static_cast<HRESULT>(attributes)));
    // Wine keeps no creation time of its own (it has the Unix file's times): only
    // reported here; a real Windows keeps it.
    std::printf("note: creation time %s after the replacement\n",
                CompareFileTime(&old_created, &new_created) == 0 ? "kept" : "not kept");
    SetFileAttributesW(out.c_str(), FILE_ATTRIBUTE_NORMAL);
    os::close_output_directory(directory);
    os::delete_file(out);

    // A destination of 250 characters: its part file's path passes MAX_PATH.
    std::wstring deep = dir;
    std::vector<std::wstring> folders;
    while (deep.size() < 200) {
        deep += L"\\" + std::wstring(40, L'd');
        folders.push_back(deep);
        CreateDirectoryW((L"\\\\?\\" + deep).c_str(), nullptr);
    }
    const std::wstring long_out = deep + L"\\" + std::wstring(250 - deep.size() - 5, L'n') + L".mp4";
    const std::wstring part_name = L"." + std::wstring(40, L'n') + L".0123456789abcdef.quillmere-part";
    os::OutputDirectory deep_directory;
    ok = long_out.size() == 250 && os::open_output_directory(long_out, deep_directory) == 0 &&
         make(deep_directory.path + part_name, "long") && os::check_output_destination(long_out, long_out) == 0 &&
         os::replace_file(deep_directory, part_name, long_out) == 0 && os::file_size(long_out, size) && size == 4 &&
         os::check_output_destination(long_out, long_out) == 0 && os::delete_file(long_out);
    report("a 250-character --out: part file, rename, size, delete", ok,
           "part path " + std::to_string((deep_directory.path + part_name).size()) + " characters");
    os::close_output_directory(deep_directory);
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) RemoveDirectoryW((L"\\\\?\\" + *it).c_str());
}

// Part files opened for their bytes, and the fast start rewrite on them: a part file
// with its index last becomes one with the index first, its chunk offset shifted,
// through a second part file made by MFCreateFile that then stands alone; a file it
// cannot rewrite leaves only the first part file.
namespace {

std::string be32_text(std::uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(value >> (24 - 8 * i));
    return out;
}

std::string box_text(const std::string& type, const std::string& body) {
    return be32_text(static_cast<std::uint32_t>(8 + body.size())) + type + body;
}

bool write_whole(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    const bool ok = file != INVALID_HANDLE_VALUE &&
                    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size();
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return ok;
}

// Read with the system's own calls, apart from the code under test.
std::string read_whole(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    std::string bytes;
    LARGE_INTEGER size{};
    if (file != INVALID_HANDLE_VALUE && GetFileSizeEx(file, &size)) {
        bytes.resize(static_cast<std::size_t>(size.QuadPart));
        DWORD got = 0;
        if (!ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr)) got = 0;
        bytes.resize(got);
    }
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return bytes;
}

std::vector<std::wstring> names_in(const std::wstring& dir) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

void check_file_contents() {
    const std::wstring dir = temp_directory();
    const std::wstring path = dir + L"\\bytes.bin";
    os::OutputDirectory directory;
    bool ok = write_whole(path, "0123456789") && os::open_output_directory(path, directory) == 0;
    os::DiskFile file;
    std::int64_t size = -1;
    char bytes[8] = {};
    std::uint32_t got = 0, past_end = 9;
    ok = ok && os::open_output_file(directory, L"bytes.bin", false, file) == 0 && os::disk_file_size(file, size) == 0 &&
         size == 10 && os::read_file_at(file, 6, bytes, sizeof bytes, got) == 0 && std::string(bytes, got) == "6789" &&
         os::read_file_at(file, 20, bytes, sizeof bytes, past_end) == 0 && past_end == 0 &&
         !os::delete_output_file(directory, L"bytes.bin");
    ok = ok && os::close_file(file) == 0 && os::open_output_file(directory, L"bytes.bin", true, file) == 0 &&
         os::write_to_file(file, "abc", 3) == 0 && os::close_file(file) == 0 && read_whole(path) == "abc";
    os::DiskFile device;
    ok = ok && os::open_output_file(os::OutputDirectory{}, L"NUL", false, device) != 0 && device.value == -1;
    report("part files opened for their bytes: reads at an offset, writes, held while open", ok);
    os::delete_file(path);
    os::close_output_directory(directory);

    const bool started = os::media_foundation_present() && SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) &&
                         SUCCEEDED(MFStartup(MF_VERSION, MFSTARTUP_LITE));
    const std::string ftyp = box_text("ftyp", "isom" + be32_text(512) + "isom");
    const std::string mdat = box_text("mdat", std::string(64, 'm'));
    auto index_with_chunk_at = [](std::uint32_t offset) {
        const std::string stco = box_text("stco", be32_text(0) + be32_text(1) + be32_text(offset));
        return box_text("moov", box_text("trak", box_text("mdia", box_text("minf", box_text("stbl", stco)))));
    };
    const std::string moov = index_with_chunk_at(static_cast<std::uint32_t>(ftyp.size() + 8));
    OutputFile output;
    const char* refusal = nullptr;
    // A part file as a run makes it, its contents then written as a finished file's.
    auto first_part = [&](const std::string& contents) {
        const bool made = SUCCEEDED(create_part_file(output));
        close_part_stream(output);
        return made && write_whole(part_path(output), contents);
    };
    ok =
        started && SUCCEEDED(choose_destination(dir + L"\\out.mp4", output, refusal)) && first_part(ftyp + mdat + moov);
    const std::wstring first = output.part_name;
    IndexFirstResult moved = put_index_first(output);
    const std::string shifted = index_with_chunk_at(static_cast<std::uint32_t>(ftyp.size() + moov.size() + 8));
    const std::string rewritten = read_whole(part_path(output));
    std::vector<std::wstring> left = names_in(dir);
    ok = ok && moved.status == S_OK && !moved.stopped && output.part_name != first &&
         rewritten == ftyp + shifted + mdat && left == std::vector<std::wstring>{output.part_name};
    report("fast start: the index moved in front of the media data, its chunk offset shifted", ok,
           hex(moved.status) + ", " + std::to_string(rewritten.size()) + " bytes, " + std::to_string(left.size()) +
               " files");
    remove_part_file(output);

    ok = started && first_part(ftyp + mdat);
    const std::wstring unrewritable = output.part_name;
    moved = put_index_first(output);
    ok = ok && moved.status == static_cast<HRESULT>(0xC00D36BEu) && output.part_name == unrewritable &&
         names_in(dir) == std::vector<std::wstring>{unrewritable} && read_whole(part_path(output)) == ftyp + mdat;
    report("fast start: a file without its index is refused, only the first part file stays", ok, hex(moved.status));
    remove_part_file(output);
    if (started) MFShutdown();
    RemoveDirectoryW(dir.c_str());
}

void check_clocks() {
    std::uint64_t tick = os::tick_count_ms();
    std::int64_t start = os::performance_counter();
    Sleep(20);
    std::int64_t end = os::performance_counter();
    bool ok = os::performance_frequency() > 0 && end > start && os::tick_count_ms() >= tick;
    report("clocks advance", ok);
}

// The read end of an anonymous pipe whose write end stays open: a read blocks.
struct Pipe {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    Pipe() { CreatePipe(&read, &write, nullptr, 0); }
    ~Pipe() {
        if (read) CloseHandle(read);
        if (write) CloseHandle(write);
    }
};

// Everything read_input gives from `read` until the end of the input, while a
// thread writes "", "ab", "", "", "cd", "" to `write` a little apart and closes it.
void check_threads() {
    {
        std::atomic<int> ran{0};
        os::Thread* thread = os::start_thread([&] { ran = 1; });
        bool started = thread != nullptr;
        os::join_thread(thread);
        report("start_thread and join_thread", started && ran == 1);
    }
    {
        Pipe pipe;
        const char bytes[] = "frame";
        DWORD written = 0;
        WriteFile(pipe.write, bytes, 5, &written, nullptr);
        char buffer[16] = {};
        std::uint32_t got = 0;
        os::InputHandle input{reinterpret_cast<std::intptr_t>(pipe.read)};
        bool ok = os::read_input(input, buffer, sizeof buffer, got) && got == 5 && std::memcmp(buffer, "frame", 5) == 0;
        CloseHandle(pipe.write);
        pipe.write = nullptr;
        // A closed pipe ends the input: the read fails, which ends a fill as short.
        ok = ok && !os::read_input(input, buffer, sizeof buffer, got) && got == 0;
        report("read_input: partial read, then the writer closes", ok);
    }
    // A host that writes nothing now and then: ReadFile then succeeds with no bytes,
    // which is not the end of the input; the close is. Wine makes such reads only on a
    // message-mode pipe, Windows on anonymous pipes too.
    {
        Pipe pipe;
        std::string received = read_all_while_writing(pipe.read, pipe.write);
        pipe.write = nullptr;
        report("read_input: zero-length writes on an anonymous pipe are not the end", received == "abcd",
               "received \"" + received + "\"");
    }
    {
        const wchar_t* name = L"\\\\.\\pipe\\qm_platform_check_zero_writes";
        HANDLE read = CreateNamedPipeW(name, PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                       1, 4096, 4096, 0, nullptr);
        HANDLE write = CreateFileW(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        std::string received = read_all_while_writing(read, write);
        CloseHandle(read);
        report("read_input: zero-length writes on a message-mode pipe are not the end", received == "abcd",
               "received \"" + received + "\"");
    }
    {
        // A message longer than the buffer: ReadFile fills the buffer and fails with
        // ERROR_MORE_DATA; those bytes are data and the rest follows.
        const wchar_t* name = L"\\\\.\\pipe\\qm_platform_check_long_messages";
        HANDLE read = CreateNamedPipeW(name, PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                       1, 4096, 4096, 0, nullptr);
        HANDLE write = CreateFileW(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        const std::string sent =
            "framedata"
            "xy";
        DWORD written = 0;
        WriteFile(write, "framedata", 9, &written, nullptr);
        WriteFile(write, "xy", 2, &written, nullptr);
        os::InputHandle input{reinterpret_cast<std::intptr_t>(read)};
        std::string received;
        char buffer[4];
        std::uint32_t got = 0;
        while (received.size() < sent.size() && os::read_input(input, buffer, sizeof buffer, got) && got > 0)
            received.append(buffer, got);
        CloseHandle(write);
        CloseHandle(read);
        report("read_input: a message longer than the buffer is data (ERROR_MORE_DATA)", received == sent,
               "received \"" + received + "\"");
    }
    {
        // A socket as standard input (a host that hands the child one end of a socket
        // pair): GetFileType says FILE_TYPE_PIPE for it too, and at its end a read
        // succeeds with no bytes, which there is the end. A reader that takes it for
        // a writer writing nothing reads for ever; the socket is closed under it then.
        WSADATA winsock{};
        WSAStartup(MAKEWORD(2, 2), &winsock);
        SOCKET listener = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        SOCKET writer = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
        connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address);
        SOCKET reader = accept(listener, nullptr, nullptr);
        send(writer, "abcd", 4, 0);
        shutdown(writer, SD_SEND);
        std::atomic<bool> ended{false};
        std::string received;
        os::InputHandle input{static_cast<std::intptr_t>(reader)};
        os::Thread* thread = os::start_thread([&] {
            char buffer[16];
            std::uint32_t got = 0;
            while (os::read_input(input, buffer, sizeof buffer, got) && got > 0) received.append(buffer, got);
            ended = true;
        });
        for (int i = 0; i < 500 && !ended; ++i) Sleep(10);
        bool ended_by_itself = ended;
        closesocket(reader);  // ends a reader that spins
        os::join_thread(thread);
        closesocket(writer);
        closesocket(listener);
        WSACleanup();
        report("read_input: a socket at its end is the end", ended_by_itself && received == "abcd",
               ended_by_itself ? "received \"" + received + "\"" : "still reading after 5 s");
    }
    {
        // A reader blocked on a pipe the other side keeps open; the cancel must end
        // the read. Cancels are repeated until the thread reports, since one made
        // before the thread enters ReadFile has nothing to cancel.
        Pipe pipe;
        std::atomic<int> outcome{0};  // 0 running, 1 read failed, 2 read succeeded
        os::InputHandle input{reinterpret_cast<std::intptr_t>(pipe.read)};
        os::Thread* thread = os::start_thread([&] {
            char buffer[64];
            std::uint32_t got = 0;
            outcome = os::read_input(input, buffer, sizeof buffer, got) ? 2 : 1;
        });
        Sleep(50);
        bool blocked = outcome == 0;
        for (int i = 0; i < 500 && outcome == 0; ++i) {
            Sleep(10);
            os::cancel_thread_read(thread);
        }
        bool cancelled = blocked && outcome == 1;
        if (outcome == 0) {
            // Not cancelled: unblock the reader so that the check can end.
            CloseHandle(pipe.write);
            pipe.write = nullptr;
        }
        os::join_thread(thread);
        report("cancel_thread_read ends a blocked read_input", cancelled, "outcome " + std::to_string(outcome.load()));
    }
    {
        // A detached thread runs on and frees its own body.
        HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        os::Thread* thread = os::start_thread([done] {
            Sleep(20);
            SetEvent(done);
        });
        bool started = thread != nullptr;
        os::detach_thread(thread);
        bool finished = WaitForSingleObject(done, 5000) == WAIT_OBJECT_0;
        CloseHandle(done);
        report("detach_thread lets the thread run to its end", started && finished);
    }
}
