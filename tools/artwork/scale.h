// Where the scale marks stand: bearings from the calibration points, marks from the scale's
// description.
#pragma once

#include "dial_description.h"

#include <vector>

namespace artwork {

// Degrees clockwise from straight up, seen from the pivot on the screen (y grows downward), in
// [0, 360).
double bearingOf(Pivot pivot, double x, double y);

// The bearing at which the calibration table puts a value: linear between the bearings of the
// two neighbouring points. The table runs clockwise with rising values.
double bearingForValue(std::span<const CalibrationPoint> table, Pivot pivot, double value);

struct ScaleMark {
    double value;
    double bearing; // on the left scale; the right scale is its mirror image
    double innerRadius, outerRadius;
    bool labelled;
    bool red;
};

// Every mark of the left scale, from the first value to the last.
std::vector<ScaleMark> scaleMarks(const ScaleDescription& scale);

} // namespace artwork
