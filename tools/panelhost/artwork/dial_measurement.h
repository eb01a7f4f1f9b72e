// Measuring what a dial shows from its pixels: scale marks, numerals and text extents, all
// seen from the needle pivot with bearings in degrees clockwise from straight up.
#pragma once

#include "image/dib.h"

#include <optional>
#include <vector>

namespace panelhost {

struct PixelPoint {
    int x, y;
};

double luminance(Rgb c);
double bearingFrom(PixelPoint pivot, double x, double y);
double distanceFrom(PixelPoint pivot, double x, double y);

enum class ScaleSide { Left, Right };

// A mark as measured: its white (or red) pixels in one connected piece.
struct MeasuredMark {
    std::vector<PixelPoint> pixels;
    double bearing;     // brightness-weighted mean bearing of its pixels: its centre line
    double innerRadius; // nearest pixel centre to the pivot
    double outerRadius; // furthest
    bool red;
};

struct Range {
    double min, max;
    bool holds(double v) const { return v >= min && v <= max; }
};

// The marks of one scale: pieces of white (luminance 200 and up) or pure red pixels whose
// centres lie within `distances` of the pivot and within `leftBearings` (for the right scale,
// their mirror image), ordered by value: up the scale, clockwise on the left, counter-clockwise
// on the right.
std::vector<MeasuredMark> measureMarks(const Dib& dial, PixelPoint pivot, ScaleSide side,
                                       Range distances, Range leftBearings);

// Bounding box of the pixels at least `threshold` bright inside a rectangle (inclusive).
struct PixelBox {
    int left, top, right, bottom;
    int width() const { return right - left + 1; }
    int height() const { return bottom - top + 1; }
};
std::optional<PixelBox> brightBox(const Dib& dial, PixelBox area, double threshold);

} // namespace panelhost
