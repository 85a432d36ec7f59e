// The work-alike as a library loaded at run time (libquillmere-mfenc-mf.so): its one
// exported entry and the two tables it trades with the program. The program hands over
// the kernel services the work-alike calls (its stop flag and file notes stay the
// program's own, never a second copy), and gets back the Media Foundation entry points
// its binding forwards to, as GetProcAddress gives them on Windows. Both tables are
// built by one compiler in one build, so they are plain C++ without a wire format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ffmpeg/sdk/mf.h"
#include "platform/os/files.h"

namespace mf_library {

// What the work-alike calls of the program's kernel services (platform/os.h).
struct HostServices {
    std::size_t size = sizeof(HostServices);
    bool (*stop_requested)();
    std::int32_t (*create_private_file)(const std::wstring& path, int& descriptor);
    os::HeldFile (*note_file_open)(const std::wstring& path);
    void (*note_file_closed)(os::HeldFile& file);
    os::HeldFile (*note_descriptor_open)(int descriptor);
    std::string (*native_path)(const std::wstring& path);
    std::wstring (*utf8_to_wide)(const std::string& bytes);
};

// The free functions the commands call; each member has the type of the declaration
// of the same name, so a mismatch does not compile.
struct EntryPoints {
    std::size_t size = sizeof(EntryPoints);
    decltype(&MFSetAttribute2UINT32asUINT64) set_attribute_2uint32;
    decltype(&MFGetAttribute2UINT32asUINT64) get_attribute_2uint32;
    decltype(&MFSetAttributeSize) set_attribute_size;
    decltype(&MFGetAttributeSize) get_attribute_size;
    decltype(&MFSetAttributeRatio) set_attribute_ratio;
    decltype(&MFGetAttributeRatio) get_attribute_ratio;
    decltype(&MFStartup) startup;
    decltype(&MFShutdown) shutdown;
    decltype(&MFCreateAttributes) create_attributes;
    decltype(&MFCreateMediaType) create_media_type;
    decltype(&MFCreateSample) create_sample;
    decltype(&MFCreateMemoryBuffer) create_memory_buffer;
    decltype(&PropVariantInit) prop_variant_init;
    decltype(&PropVariantClear) prop_variant_clear;
    decltype(&VariantInit) variant_init;
    decltype(&VariantClear) variant_clear;
    decltype(&CoInitializeEx) co_initialize_ex;
    decltype(&CoUninitialize) co_uninitialize;
    decltype(&CoTaskMemAlloc) co_task_mem_alloc;
    decltype(&CoTaskMemFree) co_task_mem_free;
    decltype(&MFCreateFile) create_file;
    decltype(&MFCreateSourceResolver) create_source_resolver;
    decltype(&MFCreateSinkWriterFromURL) create_sink_writer_from_url;
    decltype(&MFCreateFMPEG4MediaSink) create_fmpeg4_media_sink;
    decltype(&MFCreateSinkWriterFromMediaSink) create_sink_writer_from_media_sink;
    decltype(&MFCreateSourceReaderFromByteStream) create_source_reader_from_byte_stream;
    decltype(&MFCreateSourceReaderFromMediaSource) create_source_reader_from_media_source;
    decltype(&MFTEnumEx) enum_transforms;
};

// Takes the program's services (kept for the life of the process) and fills the entry
// points. False when either table's size is not this library's, which is then unusable.
using AttachFunction = bool(const HostServices* services, EntryPoints* entries);
inline constexpr char attach_name[] = "quillmere_mf_attach";
inline constexpr char file_name[] = "libquillmere-mfenc-mf.so";

}  // namespace mf_library
