#include "scale.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace artwork {

double bearingOf(Pivot pivot, double x, double y) {
    const double degrees = std::atan2(x - pivot.x, pivot.y - y) * 180.0 / std::numbers::pi;
    return degrees < 0 ? degrees + 360.0 : degrees;
}

double bearingForValue(std::span<const CalibrationPoint> table, Pivot pivot, double value) {
    if (table.size() < 2 || value < table.front().dialValue || value > table.back().dialValue) {
        throw std::invalid_argument("value outside the calibration table");
    }
    std::size_t upper = 1;
    while (upper + 1 < table.size() && table[upper].dialValue < value) {
        ++upper;
    }
    const CalibrationPoint& a = table[upper - 1];
    const CalibrationPoint& b = table[upper];
    const double from = bearingOf(pivot, a.x, a.y);
    double to = bearingOf(pivot, b.x, b.y);
    // Clockwise from a to b, also where the step passes straight up.
    if (to < from) {
        to += 360.0;
    }
    const double t = (value - a.dialValue) / (b.dialValue - a.dialValue);
    return std::fmod(from + (to - from) * t, 360.0);
}

std::vector<ScaleMark> scaleMarks(const ScaleDescription& scale) {
    std::vector<ScaleMark> marks;
    const auto count =
        static_cast<int>(std::lround((scale.lastValue - scale.firstValue) / scale.step));
    for (int i = 0; i <= count; ++i) {
        const double value = scale.firstValue + i * scale.step;
        const auto kind = std::find_if(scale.kinds.begin(), scale.kinds.end(), [&](const auto& k) {
            return k.values.empty() || std::any_of(k.values.begin(), k.values.end(), [&](double v) {
                       return std::abs(v - value) < 1e-9;
                   });
        });
        if (kind == scale.kinds.end()) {
            throw std::logic_error("scale value with no mark kind");
        }
        const double t = (value - scale.firstValue) / (scale.lastValue - scale.firstValue);
        const MarkShape& shape = kind->shape;
        const double inner = shape.innerAtFirst + (shape.innerAtLast - shape.innerAtFirst) * t;
        const double length = shape.lengthAtFirst + (shape.lengthAtLast - shape.lengthAtFirst) * t;
        const bool red = scale.red && std::abs(scale.red->value - value) < 1e-9;
        marks.push_back({
            .value = value,
            .bearing = bearingForValue(scale.leftTable, scale.pivot, value),
            .innerRadius = red ? scale.red->innerRadius : inner,
            .outerRadius = red ? scale.red->outerRadius : inner + length,
            .labelled = !red && std::abs(std::remainder(value, scale.labelStep)) < 1e-9,
            .red = red,
        });
    }
    return marks;
}

} // namespace artwork
