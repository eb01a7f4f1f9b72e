// The plain values every layer uses for places and colours on a dial: a pixel of the gauge frame
// (origin at the top-left pixel of the dial bitmap, y growing downward), a calibration point, a
// range, a colour.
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

// A colour of a bitmap's table or of a drawn pixel, 8 bits a channel.
struct Rgb {
    uint8_t r, g, b;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

} // namespace panelhost
