// The Media Foundation entry points the commands call, bound at first use, as
// platform/windows/mf_binding.cpp binds Windows' own: the program links nothing of
// the work-alike or of FFmpeg, so it starts without mapping them and can say when
// they are missing. Each definition forwards through the table the loaded library
// filled in (media_library.cpp); the declarations are the work-alike's SDK
// headers, so a signature that drifts does not compile.
#include "platform/mf_loader/media_library.h"

namespace {

using mf_library::EntryPoints;

template <auto Member, class... Args>
HRESULT forward(Args... args) {
    const EntryPoints* entries = os::posix::media_entries();
    return entries ? (entries->*Member)(args...) : os::posix::media_status();
}

}  // namespace

HRESULT MFSetAttribute2UINT32asUINT64(IMFAttributes* attributes, REFGUID key, UINT32 high, UINT32 low) {
    return forward<&EntryPoints::set_attribute_2uint32>(attributes, key, high, low);
}

HRESULT MFGetAttribute2UINT32asUINT64(IMFAttributes* attributes, REFGUID key, UINT32* high, UINT32* low) {
    return forward<&EntryPoints::get_attribute_2uint32>(attributes, key, high, low);
}

HRESULT MFSetAttributeSize(IMFAttributes* attributes, REFGUID key, UINT32 width, UINT32 height) {
    return forward<&EntryPoints::set_attribute_size>(attributes, key, width, height);
}

HRESULT MFGetAttributeSize(IMFAttributes* attributes, REFGUID key, UINT32* width, UINT32* height) {
    return forward<&EntryPoints::get_attribute_size>(attributes, key, width, height);
}

HRESULT MFSetAttributeRatio(IMFAttributes* attributes, REFGUID key, UINT32 numerator, UINT32 denominator) {
    return forward<&EntryPoints::set_attribute_ratio>(attributes, key, numerator, denominator);
}

HRESULT MFGetAttributeRatio(IMFAttributes* attributes, REFGUID key, UINT32* numerator, UINT32* denominator) {
    return forward<&EntryPoints::get_attribute_ratio>(attributes, key, numerator, denominator);
}

HRESULT MFStartup(ULONG version, DWORD flags) {
    return forward<&EntryPoints::startup>(version, flags);
}

HRESULT MFShutdown() {
    return forward<&EntryPoints::shutdown>();
}

HRESULT MFCreateAttributes(IMFAttributes** attributes, UINT32 initial_size) {
    return forward<&EntryPoints::create_attributes>(attributes, initial_size);
}

HRESULT MFCreateMediaType(IMFMediaType** media_type) {
    return forward<&EntryPoints::create_media_type>(media_type);
}

HRESULT MFCreateSample(IMFSample** sample) {
    return forward<&EntryPoints::create_sample>(sample);
}

HRESULT MFCreateMemoryBuffer(DWORD max_length, IMFMediaBuffer** buffer) {
    return forward<&EntryPoints::create_memory_buffer>(max_length, buffer);
}

HRESULT PropVariantClear(PROPVARIANT* value) {
    return forward<&EntryPoints::prop_variant_clear>(value);
}

HRESULT VariantClear(VARIANT* value) {
    return forward<&EntryPoints::variant_clear>(value);
}

// COM is no part of Media Foundation (ole32.dll on Windows): without the library it
// comes up all the same, and MFStartup, the next call, says why the library is not there.
HRESULT CoInitializeEx(void* reserved, DWORD co_init) {
    const EntryPoints* entries = os::posix::media_entries();
    return entries ? entries->co_initialize_ex(reserved, co_init) : S_OK;
}

HRESULT MFCreateFile(MF_FILE_ACCESSMODE access_mode, MF_FILE_OPENMODE open_mode, MF_FILE_FLAGS flags, LPCWSTR file_url,
                     IMFByteStream** byte_stream) {
    return forward<&EntryPoints::create_file>(access_mode, open_mode, flags, file_url, byte_stream);
}

HRESULT MFCreateSourceResolver(IMFSourceResolver** resolver) {
    return forward<&EntryPoints::create_source_resolver>(resolver);
}

HRESULT MFCreateSinkWriterFromURL(LPCWSTR url, IMFByteStream* byte_stream, IMFAttributes* attributes,
                                  IMFSinkWriter** sink_writer) {
    return forward<&EntryPoints::create_sink_writer_from_url>(url, byte_stream, attributes, sink_writer);
}

HRESULT MFCreateFMPEG4MediaSink(IMFByteStream* byte_stream, IMFMediaType* video_type, IMFMediaType* audio_type,
                                IMFMediaSink** media_sink) {
    return forward<&EntryPoints::create_fmpeg4_media_sink>(byte_stream, video_type, audio_type, media_sink);
}

HRESULT MFCreateSinkWriterFromMediaSink(IMFMediaSink* media_sink, IMFAttributes* attributes,
                                        IMFSinkWriter** sink_writer) {
    return forward<&EntryPoints::create_sink_writer_from_media_sink>(media_sink, attributes, sink_writer);
}

HRESULT MFCreateSourceReaderFromByteStream(IMFByteStream* byte_stream, IMFAttributes* attributes,
                                           IMFSourceReader** source_reader) {
    return forward<&EntryPoints::create_source_reader_from_byte_stream>(byte_stream, attributes, source_reader);
}

HRESULT MFCreateSourceReaderFromMediaSource(IMFMediaSource* media_source, IMFAttributes* attributes,
                                            IMFSourceReader** source_reader) {
    return forward<&EntryPoints::create_source_reader_from_media_source>(media_source, attributes, source_reader);
}

HRESULT MFTEnumEx(GUID category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input_type,
                  const MFT_REGISTER_TYPE_INFO* output_type, IMFActivate*** activates, UINT32* count) {
    return forward<&EntryPoints::enum_transforms>(category, flags, input_type, output_type, activates, count);
}

// The calls without a status do nothing, or give no memory, without the library.

void PropVariantInit(PROPVARIANT* value) {
    if (const EntryPoints* entries = os::posix::media_entries()) entries->prop_variant_init(value);
}

void VariantInit(VARIANT* value) {
    if (const EntryPoints* entries = os::posix::media_entries()) entries->variant_init(value);
}

void CoUninitialize() {
    if (const EntryPoints* entries = os::posix::media_entries()) entries->co_uninitialize();
}

void* CoTaskMemAlloc(std::size_t bytes) {
    const EntryPoints* entries = os::posix::media_entries();
    return entries ? entries->co_task_mem_alloc(bytes) : nullptr;
}

void CoTaskMemFree(void* memory) {
    if (const EntryPoints* entries = os::posix::media_entries()) entries->co_task_mem_free(memory);
}
