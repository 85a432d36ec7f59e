// The loaded library's side of the binding: its one exported entry, and the kernel
// services the work-alike calls, forwarded to the program that loaded it. Only the
// shared build has this file; the static build links the program's services directly.
#include <type_traits>

#include "platform/ffmpeg/sdk/mf_library.h"
#include "platform/os.h"

namespace {

// Set once by the entry below, before the program calls anything else here.
const mf_library::HostServices* host = nullptr;

}  // namespace

namespace os {

bool stop_requested() {
    return host->stop_requested();
}

std::int32_t create_private_file(const std::wstring& path, int& descriptor) {
    return host->create_private_file(path, descriptor);
}

HeldFile note_file_open(const std::wstring& path) {
    return host->note_file_open(path);
}

void note_file_closed(HeldFile& file) {
    host->note_file_closed(file);
}

HeldFile note_descriptor_open(int descriptor) {
    return host->note_descriptor_open(descriptor);
}

std::string native_path(const std::wstring& path) {
    return host->native_path(path);
}

std::wstring utf8_to_wide(const std::string& bytes) {
    return host->utf8_to_wide(bytes);
}

}  // namespace os

extern "C" [[gnu::visibility("default")]] bool quillmere_mf_attach(const mf_library::HostServices* services,
                                                                   mf_library::EntryPoints* entries) {
    static_assert(std::is_same_v<decltype(quillmere_mf_attach), mf_library::AttachFunction>);
    if (!services || services->size != sizeof(mf_library::HostServices) || !entries ||
        entries->size != sizeof(mf_library::EntryPoints))
        return false;
    host = services;
    *entries = {
        .set_attribute_2uint32 = MFSetAttribute2UINT32asUINT64,
        .get_attribute_2uint32 = MFGetAttribute2UINT32asUINT64,
        .set_attribute_size = MFSetAttributeSize,
        .get_attribute_size = MFGetAttributeSize,
        .set_attribute_ratio = MFSetAttributeRatio,
        .get_attribute_ratio = MFGetAttributeRatio,
        .startup = MFStartup,
        .shutdown = MFShutdown,
        .create_attributes = MFCreateAttributes,
        .create_media_type = MFCreateMediaType,
        .create_sample = MFCreateSample,
        .create_memory_buffer = MFCreateMemoryBuffer,
        .prop_variant_init = PropVariantInit,
        .prop_variant_clear = PropVariantClear,
        .variant_init = VariantInit,
        .variant_clear = VariantClear,
        .co_initialize_ex = CoInitializeEx,
        .co_uninitialize = CoUninitialize,
        .co_task_mem_alloc = CoTaskMemAlloc,
        .co_task_mem_free = CoTaskMemFree,
        .create_file = MFCreateFile,
        .create_source_resolver = MFCreateSourceResolver,
        .create_sink_writer_from_url = MFCreateSinkWriterFromURL,
        .create_fmpeg4_media_sink = MFCreateFMPEG4MediaSink,
        .create_sink_writer_from_media_sink = MFCreateSinkWriterFromMediaSink,
        .create_source_reader_from_byte_stream = MFCreateSourceReaderFromByteStream,
        .create_source_reader_from_media_source = MFCreateSourceReaderFromMediaSource,
        .enum_transforms = MFTEnumEx,
    };
    return true;
}
