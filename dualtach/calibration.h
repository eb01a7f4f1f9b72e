// Where the tachometer's needles point for a given rpm. The module's calibration tables and the
// dial's printed marks are both made from these numbers.
#pragma once

#include "../frame/calibration_point.h"

namespace dualtach {

// Both needles turn about this dial point.
inline constexpr Pivot NeedlePivot = {150, 149};

// Clockwise around the pivot, screen coordinates: the left scale rises from the lower left.
inline constexpr CalibrationPoint LeftScale[] = {
    {90, 223, 500.0},  {70, 203, 1000.0}, {58, 176, 1500.0}, {54, 149, 2000.0},
    {60, 125, 2500.0}, {69, 99, 3000.0},  {90, 80, 3500.0},
};

// Each point is the mirror image of the left one (x -> 300 - x) moved 3 pixels up, so the right
// needle stands a little counter-clockwise of its printed mark; the table is kept as it is.
inline constexpr CalibrationPoint RightScale[] = {
    {210, 77, 3500.0},  {231, 96, 3000.0},  {240, 122, 2500.0}, {246, 146, 2000.0},
    {242, 173, 1500.0}, {230, 200, 1000.0}, {210, 220, 500.0},
};

// The dial's stops, to which the value routines clamp: the tables' first and last values.
inline constexpr double MinRpm = 500.0;
inline constexpr double MaxRpm = 3500.0;

} // namespace dualtach
