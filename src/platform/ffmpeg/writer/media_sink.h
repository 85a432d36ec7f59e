// The media sink behind the work-alike's sink writer (GetServiceForStream with
// MF_SINK_WRITER_MEDIASINK): it shares the writer's file, and shutting it down
// closes that file at once, whoever still holds the writer.
#pragma once

#include "platform/ffmpeg/writer/mp4_output.h"

namespace mfx {

// An IMFMediaSink over `file`, in *object.
HRESULT create_media_sink(Mp4FileRef file, void** object);

}  // namespace mfx
