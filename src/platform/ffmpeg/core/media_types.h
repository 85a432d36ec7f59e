// Media types of the work-alike: new and copied types, attributes read from the
// first of two types that has them, and the subtypes that name FFmpeg's codecs.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavformat/avformat.h>
}

#include "platform/ffmpeg/core/com_object.h"

namespace mfx {

// Bytes of one sample of the 16-bit PCM that the writer takes and the reader gives.
inline constexpr UINT32 pcm16_bytes = 2;

// Empty when out of memory.
Owned<IMFMediaType> new_media_type();
// A new type of uncompressed samples (every sample independent) of `major` and
// `subtype`; null when out of memory.
Owned<IMFMediaType> uncompressed_type(const GUID& major, const GUID& subtype);
// Every attribute of `type` in a new type (empty for a null `type`); null when out
// of memory.
Owned<IMFMediaType> copy_media_type(IMFMediaType* type);

// The attribute from the first store that has it (either may be null), else `fallback`.
template <class T>
T first_attribute(IMFAttributes* a, IMFAttributes* b, REFGUID key, T fallback) {
    T value = fallback;
    if (read_attribute(a, key, value) || read_attribute(b, key, value)) return value;
    return fallback;
}

// A packed pair (size or ratio) from the first store that has it; both halves are
// left as they were when neither has it.
bool first_pair(IMFAttributes* a, IMFAttributes* b, REFGUID key, UINT32& high, UINT32& low);

// The codec of a compressed subtype the writer can store; AV_CODEC_ID_NONE for others.
AVCodecID codec_for_subtype(const GUID& subtype);
// The subtype that names a stream's codec, as Windows names it.
GUID subtype_for_codec(const AVCodecParameters& codec);

// The stream's frame rate; 0/0 where it has no real one.
AVRational frame_rate_of(const AVStream& stream);

// The native media type of a stream: subtype, frame size and rate, how the picture
// is shown (stream_description.h), sample rate, channels, codec private data.
Owned<IMFMediaType> native_type_of(const AVStream& stream);

}  // namespace mfx
