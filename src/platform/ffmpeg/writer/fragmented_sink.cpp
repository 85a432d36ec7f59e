// MFCreateFMPEG4MediaSink of the work-alike: a media sink that holds the byte stream and
// the two output types, and stands for "fragmented" to the sink writer made over it.
#include "platform/ffmpeg/writer/fragmented_sink.h"

#include <new>

#include "platform/ffmpeg/core/av_handles.h"
#include "platform/ffmpeg/core/media_types.h"
#include "platform/ffmpeg/writer/sink_writer.h"

namespace mfx {

namespace {

class FragmentedSink final : public RefCounted<IMFMediaSink> {
public:
    FragmentedSink(Mp4FileRef file, std::vector<Owned<IMFMediaType>> types)
        : file_(std::move(file)), types_(std::move(types)) {}
    HRESULT QueryInterface(REFIID riid, void** object) override {
        return query_from(riid, object, {&IID_IMFMediaSink});
    }
    HRESULT Shutdown() override;

    Mp4FileRef file_;
    std::vector<Owned<IMFMediaType>> types_;
};

// Microsoft's order for a sink writer made over a media sink is to release the writer
// before the sink's Shutdown (MFCreateSinkWriterFromMediaSink, Remarks). A Shutdown
// while a writer over the sink still lives is counted under its own name, so that
// tests see the order the program keeps; it closes the file all the same.
HRESULT FragmentedSink::Shutdown() {
    if (HRESULT hr = injected_fault("IMFMediaSink::Shutdown"); FAILED(hr)) return hr;
    if (file_->shut_down) return MF_E_SHUTDOWN;
    if (file_->writers > 0) injected_fault("IMFMediaSink::Shutdown:writer alive");
    file_->shut_down = true;
    close_mp4_output(*file_);
    types_.clear();
    return S_OK;
}

// A stream type the sink can store, of the major type its place asks for.
bool fits(IMFMediaType* type, const GUID& major) {
    GUID got{};
    return read_attribute(type, MF_MT_MAJOR_TYPE, got) && got == major && storable_target(type);
}

}  // namespace

HRESULT fragmented_sink_parts(IMFMediaSink* sink, FragmentedSinkParts& parts) {
    auto* fragmented = dynamic_cast<FragmentedSink*>(sink);
    if (!fragmented) return E_INVALIDARG;
    if (fragmented->file_->shut_down) return MF_E_SHUTDOWN;
    parts.file = fragmented->file_;
    parts.types.clear();
    for (const Owned<IMFMediaType>& type : fragmented->types_) parts.types.push_back(type.get());
    return S_OK;
}

}  // namespace mfx

HRESULT MFCreateFMPEG4MediaSink(IMFByteStream* byte_stream, IMFMediaType* video_type, IMFMediaType* audio_type,
                                IMFMediaSink** media_sink) {
    using namespace mfx;
    if (!media_sink) return E_POINTER;
    *media_sink = nullptr;
    if (HRESULT hr = injected_fault("MFCreateFMPEG4MediaSink"); FAILED(hr)) return hr;
    if (!byte_stream || (!video_type && !audio_type)) return E_INVALIDARG;
    if ((video_type && !fits(video_type, MFMediaType_Video)) || (audio_type && !fits(audio_type, MFMediaType_Audio)))
        return MF_E_INVALIDMEDIATYPE;
    prepare_ffmpeg();
    std::vector<Owned<IMFMediaType>> types;
    for (IMFMediaType* type : {video_type, audio_type}) {
        if (!type) continue;
        types.push_back(copy_media_type(type));
        if (!types.back()) return E_OUTOFMEMORY;
    }
    // The stream is the caller's own: it has no name to note as held.
    Mp4FileRef file;
    if (HRESULT hr = create_mp4_output({}, byte_stream, file); FAILED(hr)) return hr;
    file->fragmented = true;
    auto* sink = new (std::nothrow) FragmentedSink(std::move(file), std::move(types));
    if (!sink) return E_OUTOFMEMORY;
    *media_sink = sink;
    return S_OK;
}
