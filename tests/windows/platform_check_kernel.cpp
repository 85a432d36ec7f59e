// The Windows platform checks of the kernel services: text, files, output files,
// clocks, standard input and the reader thread; and the report every check uses.
// Checks of the Windows platform layer, run under Wine by scripts/wine_checks (the
// cross build has no test framework): the Media Foundation vocabulary the commands
// use resolves against the SDK and its import libraries, the entry points bound at
// first use reach the system's Media Foundation, and the kernel services behave as
// the commands rely on. One "PASS name" or "FAIL name: detail" line per check; the
// exit code is the number of failures.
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

    bool ok = os::create_new_file(existing, existing) == 0 &&
              os::create_new_file(existing, existing) == static_cast<std::int32_t>(0x80070050u) &&
              os::create_new_file(dir + L"\\missing\\x.mp4", existing) == static_cast<std::int32_t>(0x80070003u);
    report("create_new_file creates only a new file", ok);

    ok = os::create_new_file(read_only, read_only) == 0 &&
         SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_READONLY);
    const std::int32_t statuses[] = {os::check_output_destination(dir + L"\\new.mp4"),
                                     os::check_output_destination(existing), os::check_output_destination(read_only),
                                     os::check_output_destination(dir), os::check_output_destination(L"NUL")};
    ok = ok && statuses[0] == 0 && statuses[1] == 0 && statuses[2] == access_denied && statuses[3] == access_denied &&
         statuses[4] == access_denied;
    std::string detail;
    for (std::int32_t status : statuses) detail += hex(status) + " ";
    report("check_output_destination: new, writable, read-only, directory, device", ok, detail);

    std::int64_t size = -1;
    ok = os::create_new_file(part, existing) == 0;
    HANDLE handle = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD written = 0;
    ok = ok && handle != INVALID_HANDLE_VALUE && WriteFile(handle, "mp4", 3, &written, nullptr);
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    ok = ok && os::replace_file(part, existing) == 0 && os::file_size(existing, size) && size == 3 &&
         !os::file_size(part, size) && os::replace_file(part, existing) != 0;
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

// Files opened for their bytes, and the fast start rewrite on them: a part file with
// its index last becomes one with the index first, its chunk offset shifted, through
// a second part file that takes the first one's place; a file it cannot rewrite
// leaves only the first part file.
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

std::string read_whole(const std::wstring& path) {
    os::DiskFile file;
    std::string bytes;
    std::int64_t size = 0;
    if (os::open_file_to_read(path, file) == 0 && os::disk_file_size(file, size) == 0) {
        bytes.resize(static_cast<std::size_t>(size));
        std::uint32_t got = 0;
        if (os::read_file_at(file, 0, bytes.data(), static_cast<std::uint32_t>(bytes.size()), got) != 0) got = 0;
        bytes.resize(got);
    }
    os::close_file(file);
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
    bool ok = write_whole(path, "0123456789");
    os::DiskFile file;
    std::int64_t size = -1;
    char bytes[8] = {};
    std::uint32_t got = 0, past_end = 9;
    ok = ok && os::open_file_to_read(path, file) == 0 && os::disk_file_size(file, size) == 0 && size == 10 &&
         os::read_file_at(file, 6, bytes, sizeof bytes, got) == 0 && std::string(bytes, got) == "6789" &&
         os::read_file_at(file, 20, bytes, sizeof bytes, past_end) == 0 && past_end == 0 && !os::delete_file(path);
    ok = ok && os::close_file(file) == 0 && os::open_file_to_write(path, file) == 0 &&
         os::write_to_file(file, "abc", 3) == 0 && os::close_file(file) == 0 && read_whole(path) == "abc";
    os::DiskFile device;
    ok = ok && os::open_file_to_read(L"NUL", device) != 0 && device.value == -1;
    report("files opened for their bytes: reads at an offset, writes, held while open", ok);
    os::delete_file(path);

    const std::string ftyp = box_text("ftyp", "isom" + be32_text(512) + "isom");
    const std::string mdat = box_text("mdat", std::string(64, 'm'));
    auto index_with_chunk_at = [](std::uint32_t offset) {
        const std::string stco = box_text("stco", be32_text(0) + be32_text(1) + be32_text(offset));
        return box_text("moov", box_text("trak", box_text("mdia", box_text("minf", box_text("stbl", stco)))));
    };
    const std::string moov = index_with_chunk_at(static_cast<std::uint32_t>(ftyp.size() + 8));
    OutputFile output{dir + L"\\out.mp4", dir + L"\\.out.mp4.1.quillmere-part"};
    ok = write_whole(output.part_path, ftyp + mdat + moov) && put_index_first(output).empty();
    const std::string shifted = index_with_chunk_at(static_cast<std::uint32_t>(ftyp.size() + moov.size() + 8));
    const std::string rewritten = read_whole(output.part_path);
    const std::vector<std::wstring> left = names_in(dir);
    ok = ok && rewritten == ftyp + shifted + mdat && left == std::vector<std::wstring>{L".out.mp4.1.quillmere-part"};
    report("fast start: the index moved in front of the media data, its chunk offset shifted", ok,
           std::to_string(rewritten.size()) + " bytes, " + std::to_string(left.size()) + " files");

    ok = write_whole(output.part_path, ftyp + mdat) &&
         put_index_first(output) == "finalising the MP4 failed (0xc00d36be)" &&
         names_in(dir) == std::vector<std::wstring>{L".out.mp4.1.quillmere-part"} &&
         read_whole(output.part_path) == ftyp + mdat;
    report("fast start: a file without its index is refused, only the first part file stays", ok);
    os::delete_file(output.part_path);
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
