// The work-alike's source reader (MFCreateSourceReaderFromByteStream, source_reader.cpp)
// over a byte stream from MFCreateFile (byte_stream.cpp): libavformat demuxes the
// container (container), libavcodec decodes, and each stream delivers its compressed
// samples as stored or decoded NV12 / 16-bit PCM (stream_decoder). This header gathers
// what tests look at on their own: which container formats are read, the MP4 header
// check, and what a reader's creation attributes ask for.
#pragma once

#include "platform/ffmpeg/reader/container.h"
#include "platform/ffmpeg/reader/mp4_header_check.h"

namespace mfx {

// The creation attributes of a source reader (may be null): `convert_any` when
// MF_SOURCE_READER_ENABLE_ADVANCED_VIDEO_PROCESSING asks that any decoded picture
// become NV12. A failure refuses the reader.
HRESULT reader_attributes(IMFAttributes* attributes, bool& convert_any);

}  // namespace mfx
