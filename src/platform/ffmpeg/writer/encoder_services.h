// The settings of an encoded stream and the two services the sink writer hands out
// for it (GetServiceForStream): ICodecAPI, whose values the encoder takes when it
// opens, and IMFTransform, whose attributes say which encoder was chosen.
#pragma once

#include <memory>
#include <optional>

#include "platform/ffmpeg/sdk/mf.h"
#include "platform/ffmpeg/writer/encoder_catalog.h"

namespace mfx {

// The CODECAPI_ values that SetInputMediaType's encoding parameters and
// ICodecAPI::SetValue recorded for one encoder; applied when it opens.
struct CodecApiValues {
    std::optional<UINT32> rate_control;
    std::optional<UINT32> mean_bit_rate;
    std::optional<UINT32> gop_size;
    std::optional<UINT32> quality_vs_speed;
    std::optional<UINT32> worker_threads;   // 0: the encoder chooses
    std::optional<UINT32> force_key_frame;  // nonzero: the next frame is a key frame
    std::optional<UINT32> b_picture_count;  // B-frames between reference frames
    std::optional<UINT32> quality;          // CODECAPI_AVEncCommonQuality, 0-100
    std::optional<UINT32> max_bit_rate;     // the peak of peak-constrained VBR
    std::optional<UINT32> buffer_size;      // bytes
    std::optional<UINT64> encode_qp;        // CODECAPI_AVEncVideoEncodeQP, the QP in its low 16 bits
};

// The settings that SetInputMediaType's encoding parameters carry (UINT32 values
// under the CODECAPI_ keys), recorded before the encoder's output type is set, when
// every one of them counts. A value the encoder would refuse is left out.
void take_encoding_parameters(IMFAttributes* parameters, CodecApiValues& settings);

// An ICodecAPI that records into `settings`, in *object, for the encoder `codec`:
// it has the rate-control modes and the quality property (a level or a QP) that
// encoder has, and says so through IsSupported and GetParameterValues. It exists only once the
// stream has its input type, so the encoder has its output type by then: like
// Windows' H.264 encoder at that point, it takes a new mean bit rate and quality
// versus speed, and refuses the rate control mode and the GOP size, which shape the
// stream from its first frame (MF_E_INVALIDREQUEST).
HRESULT create_codec_api(std::shared_ptr<CodecApiValues> settings, const AVCodec* codec, void** object);
// An IMFTransform describing `choice`, in *object.
HRESULT create_encoder_transform(const EncoderChoice& choice, void** object);

}  // namespace mfx
