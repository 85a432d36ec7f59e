// Rate control on libavcodec's encoders.
#include "platform/ffmpeg/writer/rate_control.h"

#include <algorithm>
#include <cstring>
#include <iterator>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
}

namespace mfx {

namespace {

// One encoder's modes beside unconstrained VBR, which every one has, and its CRF
// scale: the CRF at quality levels 0, 70 and 100, straight lines between. Level 70
// (Windows' default CODECAPI_AVEncCommonQuality) is x264's default CRF 23; a lower
// CRF is a better picture and a larger file, so size and fidelity rise with the level.
struct RateControlRow {
    const char* encoder;  // libavcodec's name; null: any other (hardware) encoder
    bool cbr, peak, quality;
    bool qp;  // the quality comes as a QP (CODECAPI_AVEncVideoEncodeQP), taken as the CRF
    int crf_at_0, crf_at_70, crf_at_100;
};

// SVT-AV1 1.4 keeps neither a constant rate (it needs its low-delay structure, which
// its own log calls a demo, and overshoots there) nor a peak in VBR; libaom has a
// constant rate (its end usage "cbr") but no peak in VBR.
// clang-format off
constexpr RateControlRow rate_control_rows[] = {
    // encoder       cbr    peak   quality qp     CRF at 0, 70, 100
    {"libx264",     true,  true,  true,  false, 51, 23, 10},
    {"libx265",     true,  true,  true,  true,  51, 24, 10},
    {"libsvtav1",   false, false, true,  false, 63, 35, 15},
    {"libaom-av1",  true,  false, true,  false, 63, 35, 15},
    {"libopenh264", true,  false, false, false, 51, 23, 10},
    {nullptr,       true,  true,  false, false, 51, 23, 10},
};
// clang-format on

const RateControlRow& row_of(const AVCodec* codec) {
    for (const RateControlRow& row : rate_control_rows)
        if (row.encoder && codec && std::strcmp(row.encoder, codec->name) == 0) return row;
    return rate_control_rows[std::size(rate_control_rows) - 1];
}

// Windows' default CODECAPI_AVEncCommonQuality.
constexpr UINT32 default_quality = 70;

}  // namespace

std::vector<UINT32> rate_control_modes(const AVCodec* codec) {
    const RateControlRow& row = row_of(codec);
    std::vector<UINT32> modes;
    if (row.cbr) modes.push_back(eAVEncCommonRateControlMode_CBR);
    if (row.peak) modes.push_back(eAVEncCommonRateControlMode_PeakConstrainedVBR);
    modes.push_back(eAVEncCommonRateControlMode_UnconstrainedVBR);
    if (row.quality) modes.push_back(eAVEncCommonRateControlMode_Quality);
    return modes;
}

bool has_rate_control(const AVCodec* codec, UINT32 mode) {
    const std::vector<UINT32> modes = rate_control_modes(codec);
    return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

bool quality_as_qp(const AVCodec* codec) {
    return row_of(codec).qp;
}

void prefer_rate_control(std::vector<EncoderChoice>& candidates, const CodecApiValues& settings) {
    if (!settings.rate_control) return;
    std::vector<EncoderChoice> able;
    for (const EncoderChoice& choice : candidates)
        if (has_rate_control(choice.codec, *settings.rate_control)) able.push_back(choice);
    if (!able.empty()) candidates = std::move(able);
}

int crf_for_quality(const AVCodec* codec, UINT32 quality) {
    const RateControlRow& row = row_of(codec);
    const int level = static_cast<int>(std::min<UINT32>(quality, 100));
    if (level <= 70) return row.crf_at_0 + (row.crf_at_70 - row.crf_at_0) * level / 70;
    return row.crf_at_70 + (row.crf_at_100 - row.crf_at_70) * (level - 70) / 30;
}

void apply_rate_control(AVCodecContext* c, const AVCodec* codec, const CodecApiValues& settings, UINT32 type_bit_rate,
                        AVDictionary*& options) {
    const UINT32 mode = settings.rate_control.value_or(eAVEncCommonRateControlMode_UnconstrainedVBR);
    if (mode == eAVEncCommonRateControlMode_Quality && has_rate_control(codec, mode)) {
        // No mean rate: the encoders' CRF modes are chosen by its absence.
        c->bit_rate = 0;
        const int crf = quality_as_qp(codec) ? static_cast<int>(std::min<UINT64>(settings.encode_qp.value_or(24), 51))
                                             : crf_for_quality(codec, settings.quality.value_or(default_quality));
        av_dict_set_int(&options, "crf", crf, 0);
        return;
    }
    c->bit_rate = settings.mean_bit_rate.value_or(type_bit_rate);
    if (c->bit_rate <= 0) return;
    // CODECAPI_AVEncCommonBufferSize is in bytes (the H.264 HRD's); one second of the
    // rate without it.
    const int64_t buffer_bits = settings.buffer_size ? int64_t(*settings.buffer_size) * 8 : c->bit_rate;
    const int buffer = static_cast<int>(std::min<int64_t>(buffer_bits, INT32_MAX));
    if (mode == eAVEncCommonRateControlMode_CBR && has_rate_control(codec, mode)) {
        // libaom reads equal minimum, maximum and mean rates as its constant-rate mode.
        c->rc_max_rate = c->rc_min_rate = c->bit_rate;
        c->rc_buffer_size = buffer;
    } else if (mode == eAVEncCommonRateControlMode_PeakConstrainedVBR && has_rate_control(codec, mode)) {
        c->rc_max_rate = std::max<int64_t>(settings.max_bit_rate.value_or(0), c->bit_rate);
        c->rc_buffer_size = buffer;
    }
}

}  // namespace mfx
