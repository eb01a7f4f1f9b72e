/*
 * Places the left scale's marks by converting the tool's own points and pivot into the gauge
 * layer's types and calling its bearing functions. scaleMarks walks the described scale from its
 * first value to its last in whole steps, finds each value's mark kind, interpolates that kind's
 * inner end and length linearly along the scale, and lets the red mark's own radii replace them at
 * the red line's value.
 */
#include "scale.h"

#include "gauge/dial_geometry.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace artwork {

// The description derives what a drawn dial shows from the gauge layer's geometry; drawing by
// the same functions keeps the two exactly alike.
double bearingOf(Pivot pivot, double x, double y) {
    return panelhost::bearingOf({pivot.x, pivot.y}, x, y);
}

double bearingForValue(std::span<const CalibrationPoint> table, Pivot pivot, double value) {
    std::vector<panelhost::CalibrationPoint> points;
    for (const CalibrationPoint& p : table) {
        points.push_back({{p.x, p.y}, p.dialValue});
    }
    return panelhost::bearingForValue(points, {pivot.x, pivot.y}, value);
}

std::vector<ScaleMark> scaleMarks(const ScaleDescription& scale) {
    std::vector<ScaleMark> marks;
    // The step count is rounded, so a range that is not an exact multiple of the step in floating
    // point still gives whole steps: first 0, last 8 and step 0.5 give count 16, and the loop
    // yields 17 marks including both ends.
    const auto count =
        static_cast<int>(std::lround((scale.lastValue - scale.firstValue) / scale.step));
    for (int i = 0; i <= count; ++i) {
        const double value = scale.firstValue + i * scale.step;
        // The first kind that lists this value, or that lists no values at all, is taken, so a
        // kind with an empty list catches every value not claimed by an earlier kind; values are
        // matched within 1e-9 to absorb the rounding of firstValue + i * step.
        const auto kind = std::find_if(scale.kinds.begin(), scale.kinds.end(), [&](const auto& k) {
            return k.values.empty() || std::any_of(k.values.begin(), k.values.end(), [&](double v) {
                       return std::abs(v - value) < 1e-9;
                   });
        });
        if (kind == scale.kinds.end()) {
            throw std::logic_error("scale value with no mark kind");
        }
        // t runs from 0 at the first value to 1 at the last; value 4 on a scale from 0 to 8 gives
        // t 0.5, so the inner end and the length lie halfway between their first and last
        // settings.
        const double t = (value - scale.firstValue) / (scale.lastValue - scale.firstValue);
        const MarkShape& shape = kind->shape;
        const double inner = shape.innerAtFirst + (shape.innerAtLast - shape.innerAtFirst) * t;
        const double length = shape.lengthAtFirst + (shape.lengthAtLast - shape.lengthAtFirst) * t;
        // The red mark replaces both radii and is never labelled, even when its value falls on a
        // label step.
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
