// The source resolver and its media sources. Windows' resolver picks one byte-stream
// handler by the extension of the name the stream is known by, or by its MIME type;
// when there is none, or that handler cannot read the content, the whole resolution
// fails unless the caller asked that every registered handler be tried. Here a handler
// is a container family among `allowed_formats`.
#include "platform/ffmpeg/reader/media_source.h"

#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ffmpeg/core/av_handles.h"

namespace mfx {

namespace {

struct Registration {
    const wchar_t* key;
    const char* formats;
};

// The usual extensions and MIME types of the containers read here, standing for the
// byte-stream handlers Windows registers under them; any other name or type has none.
constexpr Registration extension_handlers[] = {
    {L"mp4", "mov"},       {L"m4v", "mov"},       {L"m4a", "mov"},      {L"mov", "mov"},      {L"3gp", "mov"},
    {L"3gpp", "mov"},      {L"3g2", "mov"},       {L"3gp2", "mov"},     {L"mp3", "mp3"},      {L"aac", "aac"},
    {L"adts", "aac"},      {L"adt", "aac"},       {L"wav", "wav"},      {L"asf", "asf"},      {L"wma", "asf"},
    {L"wmv", "asf"},       {L"wm", "asf"},        {L"avi", "avi"},      {L"ts", "mpegts"},    {L"m2ts", "mpegts"},
    {L"mts", "mpegts"},    {L"flac", "flac"},     {L"mkv", "matroska"}, {L"mka", "matroska"}, {L"mk3d", "matroska"},
    {L"webm", "matroska"}, {L"weba", "matroska"},
};
constexpr Registration content_type_handlers[] = {
    {L"video/mp4", "mov"},
    {L"audio/mp4", "mov"},
    {L"video/quicktime", "mov"},
    {L"video/3gpp", "mov"},
    {L"audio/3gpp", "mov"},
    {L"video/3gpp2", "mov"},
    {L"audio/x-m4a", "mov"},
    {L"video/x-m4v", "mov"},
    {L"audio/mpeg", "mp3"},
    {L"audio/mp3", "mp3"},
    {L"audio/x-mp3", "mp3"},
    {L"audio/aac", "aac"},
    {L"audio/x-aac", "aac"},
    {L"audio/vnd.dlna.adts", "aac"},
    {L"audio/wav", "wav"},
    {L"audio/x-wav", "wav"},
    {L"video/x-ms-asf", "asf"},
    {L"video/x-ms-wmv", "asf"},
    {L"audio/x-ms-wma", "asf"},
    {L"video/avi", "avi"},
    {L"video/x-msvideo", "avi"},
    {L"video/mp2t", "mpegts"},
    {L"video/vnd.dlna.mpeg-tts", "mpegts"},
    {L"audio/flac", "flac"},
    {L"audio/x-flac", "flac"},
    {L"video/x-matroska", "matroska"},
    {L"audio/x-matroska", "matroska"},
    {L"video/webm", "matroska"},
    {L"audio/webm", "matroska"},
};

std::wstring lower_ascii(std::wstring_view text) {
    std::wstring lower(text);
    for (wchar_t& c : lower)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return lower;
}

template <std::size_t N>
const char* lookup(const Registration (&table)[N], const std::wstring& key) {
    if (key.empty()) return nullptr;
    for (const Registration& entry : table)
        if (key == entry.key) return entry.formats;
    return nullptr;
}

// A string attribute of the stream's IMFAttributes; empty when it has none.
std::wstring stream_string(IMFByteStream* stream, REFGUID key) {
    IMFAttributes* attributes = nullptr;
    if (FAILED(stream->QueryInterface(IID_IMFAttributes, reinterpret_cast<void**>(&attributes))) || !attributes)
        return {};
    Owned<IMFAttributes> held(attributes);
    LPWSTR text = nullptr;
    if (FAILED(attributes->GetAllocatedString(key, &text, nullptr)) || !text) return {};
    std::wstring value(text);
    CoTaskMemFree(text);
    return value;
}

class MediaSource final : public RefCounted<IMFMediaSource> {
public:
    explicit MediaSource(ResolvedSource resolved) : resolved_(std::move(resolved)) {}

    HRESULT QueryInterface(REFIID riid, void** object) override {
        return query_from(riid, object, {&IID_IMFMediaSource});
    }
    HRESULT Shutdown() override {
        resolved_ = ResolvedSource{};
        shut_down_ = true;
        return S_OK;
    }

    HRESULT take(ResolvedSource& resolved) {
        if (shut_down_) return MF_E_SHUTDOWN;
        resolved = std::move(resolved_);
        shut_down_ = true;  // the reader that took it shuts it down
        return S_OK;
    }

private:
    ResolvedSource resolved_;
    bool shut_down_ = false;
};

class SourceResolver final : public RefCounted<IMFSourceResolver> {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        return query_from(riid, object, {&IID_IMFSourceResolver});
    }

    HRESULT CreateObjectFromByteStream(IMFByteStream* byte_stream, LPCWSTR url, DWORD flags, IPropertyStore* properties,
                                       MF_OBJECT_TYPE* object_type, IUnknown** object) override {
        if (!object_type || !object) return E_POINTER;
        *object_type = MF_OBJECT_INVALID;
        *object = nullptr;
        if (HRESULT hr = injected_fault("IMFSourceResolver::CreateObjectFromByteStream"); FAILED(hr)) return hr;
        if (properties) return E_NOTIMPL;
        prepare_ffmpeg();
        ResolvedSource resolved;
        if (HRESULT hr = resolve_byte_stream(byte_stream, url, flags, resolved); FAILED(hr)) return hr;
        auto* source = new (std::nothrow) MediaSource(std::move(resolved));
        if (!source) return E_OUTOFMEMORY;
        *object_type = MF_OBJECT_MEDIASOURCE;
        *object = source;
        return S_OK;
    }
};

}  // namespace

const char* formats_for_name(const std::wstring& name) {
    std::size_t last_part = name.find_last_of(L"/\\");
    std::size_t dot = name.find_last_of(L'.');
    if (dot == std::wstring::npos || (last_part != std::wstring::npos && dot < last_part)) return nullptr;
    return lookup(extension_handlers, lower_ascii(std::wstring_view(name).substr(dot + 1)));
}

const char* formats_for_content_type(const std::wstring& content_type) {
    return lookup(content_type_handlers, lower_ascii(content_type));
}

HRESULT resolve_byte_stream(IMFByteStream* stream, LPCWSTR url, DWORD flags, ResolvedSource& resolved) {
    resolved = ResolvedSource{};
    if (!stream) return E_POINTER;
    if (!(flags & MF_RESOLUTION_MEDIASOURCE) || (flags & MF_RESOLUTION_BYTESTREAM)) return E_INVALIDARG;
    const bool any_handler = (flags & MF_RESOLUTION_CONTENT_DOES_NOT_HAVE_TO_MATCH_EXTENSION_OR_MIME_TYPE) != 0;
    const char* formats = formats_for_name(url ? std::wstring(url) : stream_string(stream, MF_BYTESTREAM_ORIGIN_NAME));
    if (!formats) formats = formats_for_content_type(stream_string(stream, MF_BYTESTREAM_CONTENT_TYPE));
    HRESULT status = MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
    if (formats) status = open_container(stream, resolved.container, formats);
    if (status == MF_E_UNSUPPORTED_BYTESTREAM_TYPE && any_handler) {
        formats = allowed_formats;
        status = open_container(stream, resolved.container, formats);
    }
    if (FAILED(status)) return status;
    stream->AddRef();
    resolved.stream.reset(stream);
    resolved.formats = formats;
    return S_OK;
}

HRESULT take_media_source(IMFMediaSource* source, ResolvedSource& resolved) {
    auto* ours = dynamic_cast<MediaSource*>(source);
    if (!ours) return E_INVALIDARG;
    return ours->take(resolved);
}

}  // namespace mfx

HRESULT MFCreateSourceResolver(IMFSourceResolver** resolver) {
    if (!resolver) return E_POINTER;
    *resolver = nullptr;
    if (HRESULT hr = mfx::injected_fault("MFCreateSourceResolver"); FAILED(hr)) return hr;
    auto* created = new (std::nothrow) mfx::SourceResolver();
    if (!created) return E_OUTOFMEMORY;
    *resolver = created;
    return S_OK;
}
