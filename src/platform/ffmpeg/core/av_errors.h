// FFmpeg's error codes as the HRESULTs Windows gives for the same failures, for every
// part of the work-alike that calls FFmpeg.
#pragma once

#include "platform/ffmpeg/sdk/mf_base.h"

namespace mfx {

// An AVERROR code of libavcodec or libavformat as an HRESULT.
HRESULT hresult_from_averror(int error);

}  // namespace mfx
