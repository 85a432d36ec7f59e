// The video codecs `encode --codec` writes: one row each, read by the settings, the
// writer set-up, the messages and the document.
#pragma once

#include <span>
#include <string>

#include "base/media_foundation.h"

struct VideoCodec {
    const char* name;     // the --codec value and the document's "codec"
    const char* label;    // how messages name it
    const GUID* subtype;  // the output type's MF_MT_SUBTYPE
};

std::span<const VideoCodec> video_codecs();
// The row of `name`; null for a name that is not one.
const VideoCodec* video_codec_named(const std::wstring& name);
