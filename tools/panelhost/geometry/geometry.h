// The words every layer uses for places on a dial: a pixel of the gauge frame (origin at the
// top-left pixel of the dial bitmap, y growing downward), a calibration point, a range.
#pragma once

#include <cstdint>

namespace panelhost {

struct PixelPoint {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const PixelPoint&) const = default;
};

// Where a needle points when it shows dialValue.
struct CalibrationPoint {
    PixelPoint point;
    double dialValue = 0;
};

// Inclusive at both ends.
struct Range {
    double min = 0, max = 0;
    bool holds(double v) const { return v >= min && v <= max; }
};

} // namespace panelhost
