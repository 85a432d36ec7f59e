// Encoding into the file: one frame, or the flush, through a stream's encoder.
#pragma once

#include "platform/ffmpeg/writer/writer_stream.h"

namespace mfx {

// One frame (or the flush, for null) into the stream's encoder, and every packet that
// comes out into `output`.
HRESULT encode_frame(WriterStream& s, AVFrame* frame, AVFormatContext* output);

}  // namespace mfx
