// Where the manifold-pressure needles point for a given pressure. The module's calibration
// tables and the dial's printed marks are both made from these numbers.
#pragma once

#include "../frame/calibration_point.h"

namespace dualpres {

// Both needles turn about this dial point, on the line about which the two scales mirror.
inline constexpr Pivot NeedlePivot = {151, 148};

// Inches of mercury, clockwise around the pivot: the left scale rises from the lower left.
inline constexpr CalibrationPoint LeftScale[] = {
    {91, 221, 5.0},  {76, 199, 10.0}, {64, 174, 15.0}, {60, 149, 20.0},
    {66, 127, 25.0}, {76, 104, 30.0}, {93, 84, 35.0},  {111, 69, 40.0},
};

// Each point is the mirror image of the left one (x -> 302 - x) moved 3 pixels up, so the right
// needle stands a little counter-clockwise of its printed mark; the table is kept as it is.
inline constexpr CalibrationPoint RightScale[] = {
    {191, 66, 40.0},  {209, 81, 35.0},  {226, 101, 30.0}, {236, 124, 25.0},
    {242, 146, 20.0}, {238, 171, 15.0}, {226, 196, 10.0}, {211, 218, 5.0},
};

// The dial's stops, to which the value routines clamp: the tables' first and last values.
inline constexpr double MinPressure = 5.0;
inline constexpr double MaxPressure = 40.0;

// The host's raw manifold pressure counts 1040 units per inch of mercury.
inline constexpr double RawPerInchHg = 1040.0;

} // namespace dualpres
