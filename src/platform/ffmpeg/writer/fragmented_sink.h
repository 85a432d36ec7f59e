// The work-alike's fragmented MP4 media sink (MFCreateFMPEG4MediaSink): the file on the
// byte stream it was given, in fragmented mode, and the two output types that fix its
// streams. A sink writer made over it (MFCreateSinkWriterFromMediaSink, sink_writer.cpp)
// shares the file; shutting the sink down closes it, finished or not.
#pragma once

#include <vector>

#include "platform/ffmpeg/writer/mp4_output.h"

namespace mfx {

// What a sink writer over the sink takes from it: the shared file and the output
// types of its streams, in stream order (video, then audio).
struct FragmentedSinkParts {
    Mp4FileRef file;
    std::vector<IMFMediaType*> types;  // the sink's own, valid while it is held
};

// The parts of `sink` when it is the work-alike's fragmented sink: E_INVALIDARG for
// any other sink, MF_E_SHUTDOWN once it is shut down.
HRESULT fragmented_sink_parts(IMFMediaSink* sink, FragmentedSinkParts& parts);

}  // namespace mfx
