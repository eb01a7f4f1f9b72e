// The geometry a dial is drawn by, shared by the artwork generator (which draws with it) and the
// description (which derives from it what a drawn dial must show): so an expectation derived
// here is exactly what the generator draws, not a guess of it. Bearings are degrees clockwise
// from straight up, seen from the pivot on the screen (y grows downward).
#pragma once

#include "geometry/geometry.h"

#include <span>
#include <vector>

namespace panelhost {

// The bearing of (x, y) from the pivot, in [0, 360).
double bearingOf(PixelPoint pivot, double x, double y);

// The bearing at which a calibration table puts a value: linear between the bearings of the two
// neighbouring points, turning clockwise from one to the next. Throws std::invalid_argument for a
// value outside the table.
double bearingForValue(std::span<const CalibrationPoint> table, PixelPoint pivot, double value);

// The pixels of a red mark at `bearing`: those of the bitmap whose centres lie within its radii
// of the pivot, ahead of it along the bearing, and within `halfWidth` of the bearing's line,
// row by row.
std::vector<PixelPoint> redMarkPixels(PixelPoint pivot, double bearing, double inner, double outer,
                                      double halfWidth, PixelPoint bitmapSize);

} // namespace panelhost
