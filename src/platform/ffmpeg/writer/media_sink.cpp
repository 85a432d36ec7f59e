// IMFMediaSink of the work-alike's sink writer: only Shutdown.
#include "platform/ffmpeg/writer/media_sink.h"

#include <new>

#include "platform/ffmpeg/core/com_object.h"

namespace mfx {

namespace {

class MediaSink final : public RefCounted<IMFMediaSink> {
public:
    explicit MediaSink(Mp4FileRef file) : file_(std::move(file)) {}
    HRESULT QueryInterface(REFIID riid, void** object) override {
        return query_from(riid, object, {&IID_IMFMediaSink});
    }
    HRESULT Shutdown() override;

private:
    Mp4FileRef file_;
};

// The file closes as it is, without a trailer; the writer fails every later call.
HRESULT MediaSink::Shutdown() {
    if (HRESULT hr = injected_fault("IMFMediaSink::Shutdown"); FAILED(hr)) return hr;
    if (file_->shut_down) return MF_E_SHUTDOWN;
    file_->shut_down = true;
    close_mp4_output(*file_);
    return S_OK;
}

}  // namespace

HRESULT create_media_sink(Mp4FileRef file, void** object) {
    auto* sink = new (std::nothrow) MediaSink(std::move(file));
    if (!sink) return E_OUTOFMEMORY;
    *object = static_cast<IMFMediaSink*>(sink);
    return S_OK;
}

}  // namespace mfx
