// The source reader's pass-through: a stream read as stored, each demuxed packet a
// sample whose buffer shares the packet's bytes (no decoder, no copy).
#pragma once

#include "platform/ffmpeg/reader/stream_decoder.h"

namespace mfx {

// Compressed samples as stored: no decoder.
HRESULT set_compressed(ReaderStream& stream);

// A demuxed packet queued as a sample, with its decode time and key-frame flag; the
// sample's buffer holds a reference to the packet's bytes.
void queue_compressed(ReaderStream& stream, const AVPacket& packet, const AVStream& av);

}  // namespace mfx
