// The source resolver's side of the work-alike (media_source.cpp): which container
// family reads a byte stream, chosen the way Windows' resolver chooses a byte-stream
// handler, and the media source it hands out, which a source reader takes over.
#pragma once

#include <memory>

#include "platform/ffmpeg/reader/container.h"

namespace mfx {

// A byte stream with the handler found for it: the container family that reads it
// (`formats`, a part of `allowed_formats`) and the container already opened by it.
struct ResolvedSource {
    Owned<IMFByteStream> stream;
    const char* formats = allowed_formats;
    std::unique_ptr<Container> container;
};

// The container family registered for a file name's extension (the part after the
// last dot of the last path component, in any case), or for a MIME type; null for
// one that no handler is registered for.
const char* formats_for_name(const std::wstring& name);
const char* formats_for_content_type(const std::wstring& content_type);

// IMFSourceResolver::CreateObjectFromByteStream's resolution (mf_byte_stream.h).
HRESULT resolve_byte_stream(IMFByteStream* stream, LPCWSTR url, DWORD flags, ResolvedSource& resolved);

// Takes what a media source from the resolver holds, for the reader that takes it
// over. MF_E_SHUTDOWN when it was shut down or already taken.
HRESULT take_media_source(IMFMediaSource* source, ResolvedSource& resolved);

}  // namespace mfx
