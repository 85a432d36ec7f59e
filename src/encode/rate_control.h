// The rate-control modes `encode --rate-control` asks for: one row each, read by the
// settings, the writer set-up and the messages.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/media_foundation.h"

enum class RateControl { cbr, vbr, peak, constant_quality };

struct RateControlMode {
    RateControl mode;
    const char* name;      // the --rate-control value
    ULONG codec_api_mode;  // its eAVEncCommonRateControlMode
};

std::span<const RateControlMode> rate_control_modes();
// The row of `name`; null for a name that is not one.
const RateControlMode* rate_control_named(const std::wstring& name);
const RateControlMode& rate_control_row(RateControl mode);

// The QP (0-51, lower is better) a --target-quality level (1-100) asks of an encoder
// that takes its constant quality as a QP (Windows' HEVC encoder): 70 is QP 24, what
// Windows documents for its H.264 encoder's default quality 70.
std::uint32_t qp_for_target_quality(std::int32_t level);
