// FFmpeg's error codes as the HRESULTs Windows gives for the same failures, for every
// part of the work-alike that calls FFmpeg.
#pragma once

#include "platform/ffmpeg/sdk/mf_base.h"

namespace mfx {

// An AVERROR code of libavcodec or libavformat as an HRESULT.
HRESULT hresult_from_averror(int error);
// The AVERROR code that an FFmpeg callback returns for a failed call of the work-alike,
// so that hresult_from_averror gives back the same HRESULT (E_FAIL for any it does
// not know).
int averror_from_hresult(HRESULT hr);

}  // namespace mfx
