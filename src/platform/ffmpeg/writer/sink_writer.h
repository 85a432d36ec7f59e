// The work-alike's sink writer (MFCreateSinkWriterFromURL, sink_writer.cpp): an MP4
// file written by libavformat (mp4_output), H.264 from NV12 (video_encoder), AAC from
// 16-bit PCM (aac_encoder), compressed samples passed through unchanged, and the
// ICodecAPI and IMFTransform services of its streams (encoder_services), and the
// media sink that shares its file (media_sink). This header
// gathers the parts with rules of their own that tests check on their own: how a
// failed file creation and FFmpeg's errors are reported, and how the encoder
// settings given through ICodecAPI become libx264 settings.
#pragma once

#include "platform/ffmpeg/writer/encoder_services.h"
#include "platform/ffmpeg/writer/mp4_output.h"
#include "platform/ffmpeg/writer/video_encoder.h"

namespace mfx {

// Whether a target type names a stream the writer can store: H.264, HEVC or AV1 video
// of a known size, AAC or MP3 audio of a known rate and channel count.
bool storable_target(IMFMediaType* target_type);

}  // namespace mfx
