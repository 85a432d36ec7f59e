// What the work-alike knows of its own byte streams beyond IMFByteStream.
#pragma once

#include "platform/ffmpeg/sdk/mf.h"

namespace mfx {

// The open descriptor of a byte stream made by MFCreateFile; -1 for any other stream
// and once the stream is closed.
int byte_stream_descriptor(IMFByteStream* stream);
// Whether a stream is one that MFCreateFile made, open or closed.
bool is_file_stream(IMFByteStream* stream);
// Whether a stream is one that MFCreateFile made and that is still open.
bool is_open_file_stream(IMFByteStream* stream);

}  // namespace mfx
