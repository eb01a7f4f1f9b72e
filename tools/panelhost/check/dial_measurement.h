// Measuring what a dial shows from its pixels: scale marks, numerals and text extents, all
// seen from the needle pivot with bearings in degrees clockwise from straight up.
#pragma once

#include "geometry/geometry.h"
#include "image/dib.h"

#include <optional>
#include <vector>

namespace panelhost {

double luminance(Rgb c);
double bearingFrom(PixelPoint pivot, double x, double y);
double distanceFrom(PixelPoint pivot, double x, double y);

enum class ScaleSide { Left, Right };

// A mark as measured: its ink in one connected piece. Ink is what stands out from any face: near
// white, or a strong colour such as a red line's.
struct MeasuredMark {
    std::vector<PixelPoint> pixels;
    double bearing;     // brightness-weighted mean bearing of its pixels: its centre line
    double innerRadius; // nearest pixel centre to the pivot
    double outerRadius; // furthest
    bool coloured;
};

// The marks of one scale: pieces of ink whose
// centres lie within `distances` of the pivot and within `leftBearings` (for the right scale,
// their mirror image), ordered by value: up the scale, clockwise on the left, counter-clockwise
// on the right.
bool isInk(Rgb c);
bool isColouredInk(Rgb c);

std::vector<MeasuredMark> measureMarks(const Dib& dial, PixelPoint pivot, ScaleSide side,
                                       Range distances, Range leftBearings);

// What ink is: at least this bright (the mean of red, green and blue), or channels at least
// InkColourSpread apart.
inline constexpr double InkBrightness = 200;
inline constexpr int InkColourSpread = 96;

// The brightest pixel where measureMarks seeks one scale's marks, to say why marks too dim to
// count as ink were not found.
std::optional<Rgb> brightestSought(const Dib& dial, PixelPoint pivot, ScaleSide side,
                                   Range distances, Range leftBearings);

// Bounding box of the pixels at least `threshold` bright inside a rectangle (inclusive).
struct PixelBox {
    int left, top, right, bottom;
    int width() const { return right - left + 1; }
    int height() const { return bottom - top + 1; }
};
std::optional<PixelBox> brightBox(const Dib& dial, PixelBox area, double threshold);

} // namespace panelhost
