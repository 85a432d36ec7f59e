#include "encode/rate_control.h"

#include <iterator>

namespace {

const RateControlMode modes[] = {
    {RateControl::cbr, "cbr", eAVEncCommonRateControlMode_CBR},
    {RateControl::vbr, "vbr", eAVEncCommonRateControlMode_UnconstrainedVBR},
    {RateControl::peak, "peak", eAVEncCommonRateControlMode_PeakConstrainedVBR},
    {RateControl::constant_quality, "constant-quality", eAVEncCommonRateControlMode_Quality},
};

// Target quality onto QP: straight lines between these points.
struct QpPoint {
    std::int32_t level;
    std::uint32_t qp;
};
constexpr QpPoint qp_points[] = {{1, 51}, {30, 38}, {50, 31}, {70, 24}, {90, 16}, {100, 12}};

}  // namespace

std::span<const RateControlMode> rate_control_modes() {
    return modes;
}

const RateControlMode* rate_control_named(const std::wstring& name) {
    for (const RateControlMode& row : modes) {
        const std::string text = row.name;
        if (name == std::wstring(text.begin(), text.end())) return &row;
    }
    return nullptr;
}

const RateControlMode& rate_control_row(RateControl mode) {
    for (const RateControlMode& row : modes)
        if (row.mode == mode) return row;
    return modes[1];
}

std::uint32_t qp_for_target_quality(std::int32_t level) {
    if (level <= qp_points[0].level) return qp_points[0].qp;
    for (std::size_t i = 1; i < std::size(qp_points); ++i) {
        const QpPoint& low = qp_points[i - 1];
        const QpPoint& high = qp_points[i];
        if (level <= high.level) {
            const auto span = static_cast<double>(high.level - low.level);
            const double qp = low.qp - (static_cast<double>(low.qp) - high.qp) * (level - low.level) / span;
            return static_cast<std::uint32_t>(qp + 0.5);
        }
    }
    return qp_points[std::size(qp_points) - 1].qp;
}
