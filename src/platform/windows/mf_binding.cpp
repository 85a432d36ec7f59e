// The Media Foundation entry points the commands call, bound at first use. The
// program imports nothing from mfplat.dll, mfreadwrite.dll or mf.dll, so it starts on
// a Windows without them and can say so; these definitions stand in for the SDK's
// import stubs and look each function up in the library the first time it is called.
// Signatures are those of the SDK declarations included here, so a mismatch does
// not compile.
#include "platform/windows/media_libraries.h"
#include "platform/windows/mf_sdk.h"

namespace {

using os::windows::MediaLibrary;

// What a caller sees when the library or the entry point is missing.
// HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND).
constexpr HRESULT not_bound = static_cast<HRESULT>(0x8007007Fu);

template <class Function>
Function* bind(MediaLibrary library, const char* name) {
    HMODULE module = os::windows::media_library(library);
    if (!module) return nullptr;
    FARPROC entry = GetProcAddress(module, name);
    // Through the generic function pointer type, which converts to any other.
    return reinterpret_cast<Function*>(reinterpret_cast<void (*)()>(entry));
}

}  // namespace

// Each entry is looked up once (a function-local static is initialised exactly once,
// also when two threads arrive together) and then called directly.

HRESULT WINAPI MFStartup(ULONG version, DWORD flags) {
    static auto* const entry = bind<decltype(MFStartup)>(MediaLibrary::mfplat, "MFStartup");
    return entry ? entry(version, flags) : not_bound;
}

HRESULT WINAPI MFShutdown() {
    static auto* const entry = bind<decltype(MFShutdown)>(MediaLibrary::mfplat, "MFShutdown");
    return entry ? entry() : not_bound;
}

HRESULT WINAPI MFCreateAttributes(IMFAttributes** attributes, UINT32 initial_size) {
    static auto* const entry = bind<decltype(MFCreateAttributes)>(MediaLibrary::mfplat, "MFCreateAttributes");
    return entry ? entry(attributes, initial_size) : not_bound;
}

HRESULT WINAPI MFCreateMediaType(IMFMediaType** media_type) {
    static auto* const entry = bind<decltype(MFCreateMediaType)>(MediaLibrary::mfplat, "MFCreateMediaType");
    return entry ? entry(media_type) : not_bound;
}

HRESULT WINAPI MFCreateSample(IMFSample** sample) {
    static auto* const entry = bind<decltype(MFCreateSample)>(MediaLibrary::mfplat, "MFCreateSample");
    return entry ? entry(sample) : not_bound;
}

HRESULT WINAPI MFCreateMemoryBuffer(DWORD max_length, IMFMediaBuffer** buffer) {
    static auto* const entry = bind<decltype(MFCreateMemoryBuffer)>(MediaLibrary::mfplat, "MFCreateMemoryBuffer");
    return entry ? entry(max_length, buffer) : not_bound;
}

HRESULT WINAPI MFTEnumEx(GUID category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input_type,
                         const MFT_REGISTER_TYPE_INFO* output_type, IMFActivate*** activates, UINT32* count) {
    static auto* const entry = bind<decltype(MFTEnumEx)>(MediaLibrary::mfplat, "MFTEnumEx");
    return entry ? entry(category, flags, input_type, output_type, activates, count) : not_bound;
}

HRESULT WINAPI MFCreateSinkWriterFromURL(const WCHAR* url, IMFByteStream* byte_stream, IMFAttributes* attributes,
                                         IMFSinkWriter** sink_writer) {
    static auto* const entry =
        bind<decltype(MFCreateSinkWriterFromURL)>(MediaLibrary::mfreadwrite, "MFCreateSinkWriterFromURL");
    return entry ? entry(url, byte_stream, attributes, sink_writer) : not_bound;
}

HRESULT WINAPI MFCreateFile(MF_FILE_ACCESSMODE access_mode, MF_FILE_OPENMODE open_mode, MF_FILE_FLAGS flags,
                            LPCWSTR file_url, IMFByteStream** byte_stream) {
    static auto* const entry = bind<decltype(MFCreateFile)>(MediaLibrary::mfplat, "MFCreateFile");
    return entry ? entry(access_mode, open_mode, flags, file_url, byte_stream) : not_bound;
}

HRESULT WINAPI MFCreateSourceReaderFromByteStream(IMFByteStream* byte_stream, IMFAttributes* attributes,
                                                  IMFSourceReader** source_reader) {
    static auto* const entry = bind<decltype(MFCreateSourceReaderFromByteStream)>(MediaLibrary::mfreadwrite,
                                                                                  "MFCreateSourceReaderFromByteStream");
    return entry ? entry(byte_stream, attributes, source_reader) : not_bound;
}

HRESULT WINAPI MFCreateSourceResolver(IMFSourceResolver** resolver) {
    static auto* const entry = bind<decltype(MFCreateSourceResolver)>(MediaLibrary::mfplat, "MFCreateSourceResolver");
    return entry ? entry(resolver) : not_bound;
}

HRESULT WINAPI MFCreateSourceReaderFromMediaSource(IMFMediaSource* media_source, IMFAttributes* attributes,
                                                   IMFSourceReader** source_reader) {
    static auto* const entry = bind<decltype(MFCreateSourceReaderFromMediaSource)>(
        MediaLibrary::mfreadwrite, "MFCreateSourceReaderFromMediaSource");
    return entry ? entry(media_source, attributes, source_reader) : not_bound;
}

HRESULT WINAPI MFCreateSinkWriterFromMediaSink(IMFMediaSink* media_sink, IMFAttributes* attributes,
                                               IMFSinkWriter** sink_writer) {
    static auto* const entry =
        bind<decltype(MFCreateSinkWriterFromMediaSink)>(MediaLibrary::mfreadwrite, "MFCreateSinkWriterFromMediaSink");
    return entry ? entry(media_sink, attributes, sink_writer) : not_bound;
}

// In mf.dll (learn.microsoft.com, MFCreateFMPEG4MediaSink: Windows 8 and later), loaded
// only when a fragmented recording needs it; a Windows without it gets not_bound, which
// the run reports as the file it cannot create.
HRESULT WINAPI MFCreateFMPEG4MediaSink(IMFByteStream* byte_stream, IMFMediaType* video_type, IMFMediaType* audio_type,
                                       IMFMediaSink** media_sink) {
    static auto* const entry = bind<decltype(MFCreateFMPEG4MediaSink)>(MediaLibrary::mf, "MFCreateFMPEG4MediaSink");
    if (media_sink) *media_sink = nullptr;
    return entry ? entry(byte_stream, video_type, audio_type, media_sink) : not_bound;
}

HRESULT WINAPI MFCreateAsyncResult(IUnknown* object, IMFAsyncCallback* callback, IUnknown* state,
                                   IMFAsyncResult** result) {
    static auto* const entry = bind<decltype(MFCreateAsyncResult)>(MediaLibrary::mfplat, "MFCreateAsyncResult");
    return entry ? entry(object, callback, state, result) : not_bound;
}

HRESULT WINAPI MFInvokeCallback(IMFAsyncResult* result) {
    static auto* const entry = bind<decltype(MFInvokeCallback)>(MediaLibrary::mfplat, "MFInvokeCallback");
    return entry ? entry(result) : not_bound;
}
