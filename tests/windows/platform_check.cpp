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
#include "platform/os.h"

namespace {

int failures = 0;

void report(const char* name, bool ok, const std::string& detail = std::string()) {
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

// ---- the vocabulary: every GUID the commands may name, taken by address ----

const GUID* const command_guids[] = {
    &GUID_NULL,
    &IID_IUnknown,
    &IID_IMFAttributes,
    &IID_IMFMediaType,
    &IID_IMFMediaBuffer,
    &IID_IMFSample,
    &IID_IMFSinkWriter,
    &IID_IMFSourceReader,
    &IID_IMFActivate,
    &IID_ICodecAPI,
    &IID_IMFTransform,
    &MFMediaType_Video,
    &MFMediaType_Audio,
    &MFVideoFormat_H264,
    &MFVideoFormat_HEVC,
    &MFVideoFormat_NV12,
    &MFAudioFormat_AAC,
    &MFAudioFormat_PCM,
    &MFAudioFormat_Float,
    &MFAudioFormat_MP3,
    &MF_MT_MAJOR_TYPE,
    &MF_MT_SUBTYPE,
    &MF_MT_AVG_BITRATE,
    &MF_MT_INTERLACE_MODE,
    &MF_MT_MPEG2_PROFILE,
    &MF_MT_FRAME_SIZE,
    &MF_MT_FRAME_RATE,
    &MF_MT_PIXEL_ASPECT_RATIO,
    &MF_MT_DEFAULT_STRIDE,
    &MF_MT_FIXED_SIZE_SAMPLES,
    &MF_MT_SAMPLE_SIZE,
    &MF_MT_ALL_SAMPLES_INDEPENDENT,
    &MF_MT_YUV_MATRIX,
    &MF_MT_VIDEO_NOMINAL_RANGE,
    &MF_MT_VIDEO_PRIMARIES,
    &MF_MT_TRANSFER_FUNCTION,
    &MF_MT_AUDIO_BITS_PER_SAMPLE,
    &MF_MT_AUDIO_SAMPLES_PER_SECOND,
    &MF_MT_AUDIO_NUM_CHANNELS,
    &MF_MT_AUDIO_AVG_BYTES_PER_SECOND,
    &MF_MT_AUDIO_BLOCK_ALIGNMENT,
    &MF_MT_AAC_AUDIO_PROFILE_LEVEL_INDICATION,
    &MF_MT_MPEG_SEQUENCE_HEADER,
    &MF_MT_USER_DATA,
    &MFSampleExtension_CleanPoint,
    &MFSampleExtension_DecodeTimestamp,
    &MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS,
    &MF_TRANSCODE_CONTAINERTYPE,
    &MFTranscodeContainerType_MPEG4,
    &MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING,
    &MF_SOURCE_READER_ENABLE_ADVANCED_VIDEO_PROCESSING,
    &MF_PD_DURATION,
    &MFT_CATEGORY_VIDEO_ENCODER,
    &MFT_CATEGORY_AUDIO_ENCODER,
    &MFT_FRIENDLY_NAME_Attribute,
    &MF_TRANSFORM_FLAGS_Attribute,
    &MFT_ENUM_HARDWARE_URL_Attribute,
    &CODECAPI_AVEncCommonRateControlMode,
    &CODECAPI_AVEncCommonMeanBitRate,
    &CODECAPI_AVEncMPVGOPSize,
    &CODECAPI_AVEncCommonQualityVsSpeed,
};

// Constants the commands pass, with the values the program depends on.
static_assert(MF_VERSION == 0x20070);
static_assert(MFSTARTUP_LITE == 1);
static_assert(MFT_ENUM_FLAG_ALL == 0x3F && MFT_ENUM_FLAG_HARDWARE == 0x4 && MFT_ENUM_FLAG_SORTANDFILTER == 0x40);
static_assert(MF_SOURCE_READER_FIRST_VIDEO_STREAM == 0xFFFFFFFC);
static_assert(MF_SOURCE_READER_FIRST_AUDIO_STREAM == 0xFFFFFFFD);
static_assert(MF_SOURCE_READER_ALL_STREAMS == 0xFFFFFFFE);
static_assert(MF_SOURCE_READERF_ENDOFSTREAM == 0x2 && MF_SOURCE_READERF_ERROR == 0x1);
static_assert(MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED == 0x20);
static_assert(MFVideoInterlace_Progressive == 2 && MFVideoTransferMatrix_BT709 == 1);
static_assert(MFNominalRange_16_235 == 2 && MFVideoPrimaries_BT709 == 2 && MFVideoTransFunc_709 == 5);
static_assert(eAVEncH264VProfile_High == 100 && eAVEncCommonRateControlMode_UnconstrainedVBR == 2);
static_assert(static_cast<std::uint32_t>(MF_E_ATTRIBUTENOTFOUND) == 0xC00D36E6u);
static_assert(static_cast<std::uint32_t>(MF_E_END_OF_STREAM) == 0xC00D3E84u);
static_assert(COINIT_MULTITHREADED == 0);

void check_vocabulary() {
    std::string missing;
    for (std::size_t i = 0; i < std::size(command_guids); ++i) {
        // GUID_NULL is the one entry that is all zero.
        if (i > 0 && IsEqualGUID(*command_guids[i], GUID_NULL)) missing += std::to_string(i) + " ";
    }
    report("sdk names resolve to non-null GUIDs", missing.empty(), "entries " + missing);
}

// ---- the runtime library the commands rely on ----

void check_runtime() {
    struct Case {
        const char* value;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"640px", 640},
        {"0x100", 0},
        {"abc", 0},
        {"-2", -2},
        {"+8", 8},
        {"  16", 16},
        {"99999999999999999999", INT64_MAX},
        {"-99999999999999999999", INT64_MIN},
    };
    std::string wrong;
    for (const Case& c : cases) {
        ArgList args = {L"encode", L"--width", os::utf8_to_wide(c.value)};
        if (option_int(args, L"--width", 7) != c.expected) wrong += std::string(c.value) + " ";
    }
    report("option_int converts as wcstoll does", wrong.empty(), wrong);

    // Documents print numbers with printf conversions; they must read as on Linux.
    char text[128];
    std::snprintf(text, sizeof text, "%.6f %.4f %.1f %.1f %lld %llu %u %d", 1.0 / 3, 2.5, 2.25, 0.05, INT64_MIN,
                  UINT64_MAX, 4294967295u, -7);
    std::string want = "0.333333 2.5000 2.2 0.1 -9223372036854775808 18446744073709551615 4294967295 -7";
    report("printf number formats", want == text, text);
    report("hresult_text",
           hresult_text(static_cast<std::int32_t>(0x80070002u)) == "0x80070002" && hresult_text(1) == "0x00000001",
           hresult_text(static_cast<std::int32_t>(0x80070002u)));
}

// ---- Media Foundation through the bound entry points ----

void check_media_foundation() {
    report("media foundation present", os::media_foundation_present());
    HRESULT status = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    report("CoInitializeEx", SUCCEEDED(status), hex(status));
    status = MFStartup(MF_VERSION, MFSTARTUP_LITE);
    report("MFStartup", SUCCEEDED(status), hex(status));
    if (FAILED(status)) {
        CoUninitialize();
        return;
    }

    {
        ComRef<IMFAttributes> attributes;
        status = MFCreateAttributes(attributes.put(), 2);
        UINT32 value = 7;
        bool ok = SUCCEEDED(status) && SUCCEEDED(attributes->SetUINT32(MF_MT_AVG_BITRATE, 123456)) &&
                  SUCCEEDED(attributes->GetUINT32(MF_MT_AVG_BITRATE, &value)) && value == 123456;
        UINT32 untouched = 42;
        HRESULT missing = attributes ? attributes->GetUINT32(MF_MT_SAMPLE_SIZE, &untouched) : E_FAIL;
        ok = ok && missing == MF_E_ATTRIBUTENOTFOUND && untouched == 42;
        report("MFCreateAttributes: set, get, missing key", ok, hex(status) + " " + hex(missing));
    }
    {
        ComRef<IMFMediaType> type;
        status = MFCreateMediaType(type.put());
        GUID major = GUID_NULL;
        UINT64 size = 0;
        bool ok = SUCCEEDED(status) && SUCCEEDED(type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video)) &&
                  SUCCEEDED(type->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{640} << 32) | 360)) &&
                  SUCCEEDED(type->GetMajorType(&major)) && IsEqualGUID(major, MFMediaType_Video) &&
                  SUCCEEDED(type->GetUINT64(MF_MT_FRAME_SIZE, &size)) && size == ((UINT64{640} << 32) | 360);
        report("MFCreateMediaType: major type and frame size", ok, hex(status));
    }
    {
        ComRef<IMFSample> sample;
        ComRef<IMFMediaBuffer> buffer;
        HRESULT sample_status = MFCreateSample(sample.put());
        status = MFCreateMemoryBuffer(4096, buffer.put());
        bool ok = SUCCEEDED(sample_status) && SUCCEEDED(status);
        BYTE* data = nullptr;
        DWORD max_length = 0;
        if (ok && SUCCEEDED(buffer->Lock(&data, &max_length, nullptr))) {
            ok = max_length >= 4096;
            std::memset(data, 0x5A, 4096);
            buffer->Unlock();
        } else {
            ok = false;
        }
        ok = ok && SUCCEEDED(buffer->SetCurrentLength(4096)) && SUCCEEDED(sample->AddBuffer(buffer.get())) &&
             SUCCEEDED(sample->SetSampleTime(333667)) && SUCCEEDED(sample->SetSampleDuration(333666));
        ComRef<IMFMediaBuffer> contiguous;
        LONGLONG duration = 0;
        DWORD length = 0;
        ok = ok && SUCCEEDED(sample->ConvertToContiguousBuffer(contiguous.put())) &&
             SUCCEEDED(contiguous->GetCurrentLength(&length)) && length == 4096 &&
             SUCCEEDED(sample->GetSampleDuration(&duration)) && duration == 333666;
        report("MFCreateSample and MFCreateMemoryBuffer: lock, length, times", ok,
               hex(sample_status) + " " + hex(status));
    }
    {
        MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
        IMFActivate** activates = nullptr;
        UINT32 count = 0;
        status = MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_ALL, nullptr, &output, &activates, &count);
        for (UINT32 i = 0; i < count; ++i) activates[i]->Release();
        CoTaskMemFree(activates);
        std::printf("     MFTEnumEx (H.264 encoders) returned %s with %u entries\n", hex(status).c_str(), count);
        report("MFTEnumEx is reachable", status != static_cast<HRESULT>(0x8007007Fu), hex(status));
    }
    {
        ComRef<IMFByteStream> stream;
        status = MFCreateFile(MF_ACCESSMODE_READ, MF_OPENMODE_FAIL_IF_NOT_EXIST, MF_FILEFLAGS_NONE,
                              L"C:\\no such directory\\missing.mp4", stream.put());
        report("MFCreateFile fails for a missing file",
               FAILED(status) && !stream && status != static_cast<HRESULT>(0x8007007Fu), hex(status));
    }
    {
        ComRef<IMFSinkWriter> writer;
        status = MFCreateSinkWriterFromURL(L"C:\\no such directory\\out.mp4", nullptr, nullptr, writer.put());
        report("MFCreateSinkWriterFromURL fails in a missing directory",
               FAILED(status) && status != static_cast<HRESULT>(0x8007007Fu), hex(status));
    }

    status = MFShutdown();
    report("MFShutdown", SUCCEEDED(status), hex(status));
    CoUninitialize();
}

// ---- kernel services ----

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

std::wstring temp_directory() {
    wchar_t base[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, base);
    std::wstring dir = std::wstring(base, length) + L"qm_platform_check_" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(dir.c_str(), nullptr);
    return dir;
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

// The planted-library check: a mfplat.dll beside this program. Without
// harden_process, LoadLibraryW's default search order (the program's own directory
// first) finds it; after it, only System32 is searched. Exit code 0 when the
// planted library was loaded.
int load_planted(bool hardened) {
    if (hardened) os::harden_process();
    HMODULE module = LoadLibraryW(L"mfplat.dll");
    bool planted = module && GetProcAddress(module, "qm_planted_library") != nullptr;
    std::printf("%s\n", planted ? "planted library loaded" : "system library loaded");
    return planted ? 0 : 1;
}

// The named-pipe server of scripts/wine_checks: instances of \\.\pipe\<name> that
// accept connections and never write, kept for `seconds`, so that a program that
// reads from one would wait for ever. "ready" on standard output once they exist.
int serve_pipe(const std::wstring& name, int seconds) {
    std::vector<HANDLE> instances;
    for (int i = 0; i < 8; ++i) {
        HANDLE pipe = CreateNamedPipeW((L"\\\\.\\pipe\\" + name).c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE,
                                       PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) return 1;
        instances.push_back(pipe);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(seconds) * 1000);
    for (HANDLE pipe : instances) CloseHandle(pipe);
    return 0;
}

void check_hardening() {
    os::harden_process();
    int input = _fileno(stdin);
    bool binary = input < 0 || _setmode(input, _O_BINARY) == _O_BINARY;
    report("harden_process: standard input in binary mode", binary);
    UINT mode = GetErrorMode();
    report(
        "harden_process: no error dialogs",
        (mode & (SEM_NOGPFAULTERRORBOX | SEM_FAILCRITICALERRORS)) == (SEM_NOGPFAULTERRORBOX | SEM_FAILCRITICALERRORS),
        std::to_string(mode));
}

}  // namespace

// How command code calls the SDK, written as it is written against the work-alike;
// never run, only compiled, so that a name or a type the two disagree on shows up
// here first.
HRESULT command_code_shapes(IMFSinkWriter* writer, IMFSourceReader* reader, IMFMediaType* type, IMFSample* sample) {
    DWORD stream = 0;
    HRESULT status = writer->AddStream(type, &stream);
    writer->SetInputMediaType(stream, type, nullptr);
    ComRef<ICodecAPI> codec;
    writer->GetServiceForStream(stream, GUID_NULL, IID_ICodecAPI, codec.put_void());
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_UI4;
    value.ulVal = eAVEncCommonRateControlMode_UnconstrainedVBR;
    codec->SetValue(&CODECAPI_AVEncCommonRateControlMode, &value);
    ComRef<IMFTransform> transform;
    writer->GetServiceForStream(stream, GUID_NULL, IID_IMFTransform, transform.put_void());
    ComRef<IMFAttributes> attributes;
    transform->GetAttributes(attributes.put());
    UINT32 length = 0;
    attributes->GetStringLength(MFT_ENUM_HARDWARE_URL_Attribute, &length);
    type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    type->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{640} << 32) | 360);
    UINT8* blob = nullptr;
    UINT32 blob_size = 0;
    type->GetAllocatedBlob(MF_MT_MPEG_SEQUENCE_HEADER, &blob, &blob_size);
    CoTaskMemFree(blob);
    writer->BeginWriting();
    sample->SetSampleTime(LONGLONG{0});
    LONGLONG duration = 0;
    sample->GetSampleDuration(&duration);
    writer->WriteSample(stream, sample);
    writer->Finalize();

    reader->SetStreamSelection(MF_SOURCE_READER_ALL_STREAMS, FALSE);
    reader->SetStreamSelection(MF_SOURCE_READER_FIRST_VIDEO_STREAM, TRUE);
    ComRef<IMFMediaType> native;
    reader->GetNativeMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, native.put());
    reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, type);
    ComRef<IMFMediaType> current;
    reader->GetCurrentMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, current.put());
    PROPVARIANT position;
    PropVariantInit(&position);
    position.vt = VT_I8;
    position.hVal.QuadPart = 0;
    reader->SetCurrentPosition(GUID_NULL, position);
    PROPVARIANT total;
    PropVariantInit(&total);
    reader->GetPresentationAttribute(MF_SOURCE_READER_MEDIASOURCE, MF_PD_DURATION, &total);
    ULONGLONG hundred_ns = total.uhVal.QuadPart;
    PropVariantClear(&total);
    DWORD actual = 0, flags = 0;
    LONGLONG timestamp = 0;
    ComRef<IMFSample> read;
    reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &actual, &flags, &timestamp, read.put());
    ComRef<IMFMediaBuffer> buffer;
    read->ConvertToContiguousBuffer(buffer.put());
    BYTE* data = nullptr;
    DWORD max_length = 0, current_length = 0;
    buffer->Lock(&data, &max_length, &current_length);
    buffer->SetCurrentLength(std::min(current_length, max_length));
    buffer->Unlock();
    UINT32 clean = 0;
    read->GetUINT32(MFSampleExtension_CleanPoint, &clean);
    return status | static_cast<HRESULT>(hundred_ns & 1) | ((flags & MF_SOURCE_READERF_ENDOFSTREAM) ? 1 : 0);
}

int wmain(int argc, wchar_t** argv) {
    if (argc > 2 && std::wstring(argv[1]) == L"--planted") return load_planted(std::wstring(argv[2]) == L"hardened");
    if (argc > 3 && std::wstring(argv[1]) == L"--pipe-server") return serve_pipe(argv[2], _wtoi(argv[3]));
    check_hardening();
    check_vocabulary();
    check_runtime();
    check_text();
    check_files();
    check_output_files();
    check_clocks();
    check_threads();
    check_media_foundation();
    return failures;
}
