// The sink writer's MP4 file: created when the writer is, as on Windows; the track
// and movie time scales of its header; packets into it; pass-through streams; and
// how failures of the file and of FFmpeg are reported as HRESULTs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ffmpeg/core/com_object.h"
#include "platform/ffmpeg/sdk/mf.h"
#include "platform/os.h"

struct AVFormatContext;
struct AVPacket;

namespace mfx {

struct WriterStream;

// The HRESULT Windows gives for a file that cannot be created, from the errno of the
// failed open. `parent_exists` tells apart ENOENT of the file itself (a dangling
// link: file not found) from ENOENT of a directory on the way (path not found).
HRESULT hresult_from_create_errno(int error, bool parent_exists);

// Frees the muxer and closes the file; the trailer is written (or not) before.
struct OutputFree {
    void operator()(AVFormatContext* output) const;
};
using OutputPtr = std::unique_ptr<AVFormatContext, OutputFree>;

// Whether a path names an MP4 file by its extension (mp4, m4v, m4a, mov, 3gp).
bool is_mp4_name(const std::string& path);

// The writer's file: its muxer, and its note as a file this process holds open (so
// that deleting it fails while it is, as on Windows). Shared by the writer and the
// media sink objects it hands out, so it stays open until the media sink is shut
// down or the last of them goes.
struct Mp4File {
    OutputPtr muxer;
    Owned<IMFByteStream> stream;  // the byte stream written, when the writer was given one
    os::HeldFile held;
    bool shut_down = false;   // the media sink was shut down: the writer takes no more calls
    bool fragmented = false;  // made by MFCreateFMPEG4MediaSink
    int writers = 0;          // sink writers over the file not yet released

    Mp4File() = default;
    Mp4File(const Mp4File&) = delete;
    Mp4File& operator=(const Mp4File&) = delete;
    ~Mp4File();
};
using Mp4FileRef = std::shared_ptr<Mp4File>;

// An MP4 muxer over `stream` (from MFCreateFile, held until the file is closed), or
// without one over a new file at `path` (native) through the file protocol only.
HRESULT create_mp4_output(const std::string& path, IMFByteStream* stream, Mp4FileRef& file);
// The muxer freed and the file closed, without a trailer; nothing when it already is.
void close_mp4_output(Mp4File& file);

// The header, once every stream is open: colour tags in the container, time scales
// that keep the frame times and the edit lists exact, and the index's place.
HRESULT write_mp4_header(Mp4File& file, const std::vector<std::unique_ptr<WriterStream>>& streams);
// The trailer, then the file closed.
HRESULT finish_mp4_output(Mp4File& file);

// A packet in the stream's time base into the file.
HRESULT mux_packet(WriterStream& s, AVPacket* packet, AVFormatContext* output);

// A stream whose samples are copied unchanged, described from its output type.
HRESULT describe_passthrough(WriterStream& s);
HRESULT write_passthrough(WriterStream& s, IMFSample* sample, LONGLONG time, AVFormatContext* output);

}  // namespace mfx
