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
#include "platform_check.h"

namespace {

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

// Holds `path` open for reading with the sharing `share` ("read", "read+write",
// "read+write+delete") for `ms` milliseconds, as another program would; prints "held"
// once it holds it. "writing": open for writing too, sharing only reading, as a run
// holds the part file it writes.
int hold_file(const wchar_t* path, const std::wstring& share, int ms) {
    const DWORD mode = share == L"read" || share == L"writing" ? FILE_SHARE_READ
                       : share == L"read+write"                ? FILE_SHARE_READ | FILE_SHARE_WRITE
                                                               : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const DWORD access = share == L"writing" ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    HANDLE file = CreateFileW(path, access, mode, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    std::printf("held\n");
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(ms));
    CloseHandle(file);
    return 0;
}

int wmain(int argc, wchar_t** argv) {
    if (argc > 4 && std::wstring(argv[1]) == L"--hold") return hold_file(argv[2], argv[3], _wtoi(argv[4]));
    if (argc > 2 && std::wstring(argv[1]) == L"--planted") return load_planted(std::wstring(argv[2]) == L"hardened");
    if (argc > 3 && std::wstring(argv[1]) == L"--pipe-server") return serve_pipe(argv[2], _wtoi(argv[3]));
    // "posix renames" or "no posix renames" for the volume of a file, for the script.
    if (argc > 2 && std::wstring(argv[1]) == L"--posix-renames") {
        std::printf("%s\n", volume_renames_over_open_files(argv[2]) ? "posix renames" : "no posix renames");
        return 0;
    }
    check_hardening();
    check_vocabulary();
    check_runtime();
    check_text();
    check_files();
    check_output_files();
    check_held_and_long_outputs();
    check_holders_by_volume();
    check_long_paths();
    check_part_file_through_brief_holds();
    check_console_events();
    check_clocks();
    check_threads();
    check_media_foundation();
    check_part_stream();
    check_file_contents();
    return failure_count();
}
