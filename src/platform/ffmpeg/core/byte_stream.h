// What the sink writer needs of a byte stream from MFCreateFile: its descriptor.
#pragma once

#include "platform/ffmpeg/sdk/mf.h"

namespace mfx {

// The open descriptor of a byte stream made by MFCreateFile; -1 for any other stream
// and once the stream is closed.
int byte_stream_descriptor(IMFByteStream* stream);

}  // namespace mfx
