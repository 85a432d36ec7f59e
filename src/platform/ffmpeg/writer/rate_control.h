// The rate-control modes (eAVEncCommonRateControlMode) each libavcodec encoder has,
// and how the CODECAPI_ values of a mode reach it.
#pragma once

#include <vector>

#include "platform/ffmpeg/sdk/mf.h"
#include "platform/ffmpeg/writer/encoder_catalog.h"
#include "platform/ffmpeg/writer/encoder_services.h"

struct AVCodec;
struct AVCodecContext;
struct AVDictionary;

namespace mfx {

// The modes `codec` has, in eAVEncCommonRateControlMode order.
std::vector<UINT32> rate_control_modes(const AVCodec* codec);
bool has_rate_control(const AVCodec* codec, UINT32 mode);
// Whether the encoder takes its constant quality as a QP (CODECAPI_AVEncVideoEncodeQP,
// as Windows' HEVC encoder does) rather than as CODECAPI_AVEncCommonQuality.
bool quality_as_qp(const AVCodec* codec);

// Keeps, of the candidates, those that have the recorded rate-control mode (AV1 at
// a constant rate: libaom, not SVT-AV1); all of them when none has it, and the first
// one's ICodecAPI then says it lacks the mode.
void prefer_rate_control(std::vector<EncoderChoice>& candidates, const CodecApiValues& settings);

// The CRF a CODECAPI_AVEncCommonQuality level (0-100, higher is better) gives `codec`.
int crf_for_quality(const AVCodec* codec, UINT32 quality);

// The mean rate, the VBV (maximum rate and buffer) or the CRF of the recorded mode;
// unconstrained VBR when none was set.
void apply_rate_control(AVCodecContext* c, const AVCodec* codec, const CodecApiValues& settings, UINT32 type_bit_rate,
                        AVDictionary*& options);

}  // namespace mfx
