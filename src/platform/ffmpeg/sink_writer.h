// Pieces of the work-alike's sink writer that have rules of their own worth testing
// on their own: how a failed file creation is reported, and how the encoder
// settings given through ICodecAPI become libx264 settings.
#pragma once

#include <optional>

#include "platform/ffmpeg/mf.h"

namespace mfx {

// The HRESULT Windows gives for a file that cannot be created, from the errno of the
// failed open. `parent_exists` tells apart ENOENT of the file itself (a dangling
// link: file not found) from ENOENT of a directory on the way (path not found).
HRESULT hresult_from_create_errno(int error, bool parent_exists);

// An AVERROR code of libavcodec or libavformat as an HRESULT.
HRESULT hresult_from_averror(int error);

// The libx264 preset for a CODECAPI_AVEncCommonQualityVsSpeed value (0 fastest to
// 100 best); values above 100 read as 100.
const char* x264_preset_for_quality(UINT32 quality_vs_speed);

// What ICodecAPI::SetValue recorded for one encoder; applied when it opens.
struct EncoderSettings {
    std::optional<UINT32> rate_control;
    std::optional<UINT32> mean_bit_rate;
    std::optional<UINT32> gop_size;
    std::optional<UINT32> quality_vs_speed;
};

// Most libx264 threads the writer uses: more give no speed at the frame sizes this
// program writes and cost a frame of memory each.
inline constexpr int max_x264_threads = 8;

}  // namespace mfx
