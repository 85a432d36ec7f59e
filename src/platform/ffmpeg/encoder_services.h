// The two services the sink writer hands out for an encoded stream
// (GetServiceForStream): ICodecAPI, whose values the encoder takes when it opens,
// and IMFTransform, whose attributes say which encoder was chosen.
#pragma once

#include <memory>
#include <optional>

#include "platform/ffmpeg/encoder_catalog.h"
#include "platform/ffmpeg/mf.h"

namespace mfx {

// What ICodecAPI::SetValue recorded for one encoder; applied when it opens.
struct EncoderSettings {
    std::optional<UINT32> rate_control;
    std::optional<UINT32> mean_bit_rate;
    std::optional<UINT32> gop_size;
    std::optional<UINT32> quality_vs_speed;
};

// An ICodecAPI that records into `settings`, in *object.
HRESULT create_codec_api(std::shared_ptr<EncoderSettings> settings, void** object);
// An IMFTransform describing `choice`, in *object.
HRESULT create_encoder_transform(const EncoderChoice& choice, void** object);

}  // namespace mfx
