// H.264 from NV12 in the work-alike's sink writer: which NV12 input a stream takes,
// the encoder opened for it (hardware, libx264 or OpenH264) with its settings, and
// each sample handed to it without a copy.
#pragma once

#include "platform/ffmpeg/sdk/mf.h"

struct AVFormatContext;

namespace mfx {

struct WriterStream;

// The libx264 preset for a CODECAPI_AVEncCommonQualityVsSpeed value (0 fastest to
// 100 best); values above 100 read as 100.
const char* x264_preset_for_quality(UINT32 quality_vs_speed);

// The largest pictures Windows' H.264 encoder takes: level 5.2's 36864 macroblocks
// (4096x2304) and no side above 4096. It refuses a larger type when the sink writer
// sets it, inside SetInputMediaType, and so does this writer.
inline constexpr UINT32 max_h264_macroblocks = 36864;
inline constexpr UINT32 max_h264_side = 4096;

// Most libx264 threads the writer uses: more give no speed at the frame sizes this
// program writes and cost a frame of memory each.
inline constexpr int max_x264_threads = 8;
// x264 runs at most 128 threads; a larger request gets that many.
inline constexpr UINT32 max_requested_threads = 128;

// Whether `input` (NV12) can feed an H.264 stream of type `output`: the same even
// frame size within what the encoder takes (below), rows no shorter than the
// picture, a frame rate in either type.
HRESULT nv12_input_acceptable(IMFMediaType* output, IMFMediaType* input);

// Opens the chosen encoder; a software choice that fails gives way to the next
// software one, a hardware choice fails the call (the caller retries without).
HRESULT open_video_encoder(WriterStream& s);

// One NV12 sample at `time` (100 ns) into the encoder, and what comes out into `output`.
HRESULT write_video(WriterStream& s, IMFSample* sample, LONGLONG time, AVFormatContext* output);

}  // namespace mfx
