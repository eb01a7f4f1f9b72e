/*
 * Turns a dial's pixels into measurements seen from the needle pivot. luminance, bearingFrom and
 * distanceFrom are the shared primitives. sought limits a scan to one side of the pivot's column,
 * a band of distances and a band of bearings; brightestSought and measureMarks both scan every
 * pixel through it. measureMarks flood-fills each connected piece of ink in that region into a
 * MeasuredMark, then sorts the pieces by bearing. brightBox stands apart: it gives the bounding
 * box of bright pixels inside a rectangle.
 */
#include "check/dial_measurement.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace panelhost {

double luminance(Rgb c) {
    // Plain unweighted mean of the three channels, so pure red (255, 0, 0) scores 85 and white
    // scores 255.
    return (c.r + c.g + c.b) / 3.0;
}

double bearingFrom(PixelPoint pivot, double x, double y) {
    // atan2 takes the rightward offset first and the upward offset second; the upward offset is
    // pivot.y - y because image rows grow downward. So straight up is 0, right is 90, down is 180
    // and left is -90 before wrapping.
    const double degrees = std::atan2(x - pivot.x, pivot.y - y) * 180.0 / std::numbers::pi;
    // Folds atan2's (-180, 180] into [0, 360): a point due left of the pivot at -90 becomes 270.
    return degrees < 0 ? degrees + 360.0 : degrees;
}

double distanceFrom(PixelPoint pivot, double x, double y) {
    return std::hypot(x - pivot.x, y - pivot.y);
}

// A strong colour: its brightest channel well above its dimmest, as no grey or blue-grey of a
// face is.
bool isColouredInk(Rgb c) {
    // Example: (200, 40, 40) has a spread of 160, at least InkColourSpread, so it counts; a
    // blue-grey (90, 100, 140) has a spread of 50 and does not.
    const int high = std::max({c.r, c.g, c.b});
    const int low = std::min({c.r, c.g, c.b});
    return high - low >= InkColourSpread;
}

bool isInk(Rgb c) {
    // Near-white greys pass the brightness test, while saturated colours pass whatever their
    // brightness.
    return isColouredInk(c) || luminance(c) >= InkBrightness;
}

namespace {

// Whether pixel (x, y) lies where one scale's marks are sought.
bool sought(const Dib& dial, PixelPoint pivot, ScaleSide side, Range distances, Range leftBearings,
            int x, int y) {
    // Off-image pixels are rejected first, which lets measureMarks probe neighbours at -1 or at
    // width without its own bounds check.
    if (x < 0 || y < 0 || x >= dial.width || y >= dial.rows()) {
        return false;
    }
    // Both tests are strict, so a pixel on the pivot's own column belongs to neither side.
    if (side == ScaleSide::Left ? x >= pivot.x : x <= pivot.x) {
        return false;
    }
    // Right-side bearings are mirrored as 360 - b so that one leftBearings range serves both
    // sides: a right pixel at 60 degrees is tested as 300.
    const double b = bearingFrom(pivot, x, y);
    return distances.holds(distanceFrom(pivot, x, y)) &&
           leftBearings.holds(side == ScaleSide::Left ? b : 360.0 - b);
}

} // namespace

std::optional<Rgb> brightestSought(const Dib& dial, PixelPoint pivot, ScaleSide side,
                                   Range distances, Range leftBearings) {
    // Stays empty when no pixel falls in the region. Because the comparison is strict, a tie keeps
    // the first pixel in row-major order.
    std::optional<Rgb> brightest;
    for (int y = 0; y < dial.rows(); ++y) {
        for (int x = 0; x < dial.width; ++x) {
            if (sought(dial, pivot, side, distances, leftBearings, x, y) &&
                (!brightest || luminance(dial.colour(x, y)) > luminance(*brightest))) {
                brightest = dial.colour(x, y);
            }
        }
    }
    return brightest;
}

std::vector<MeasuredMark> measureMarks(const Dib& dial, PixelPoint pivot, ScaleSide side,
                                       Range distances, Range leftBearings) {
    const int width = dial.width;
    const int height = dial.rows();
    auto candidate = [&](int x, int y) {
        return sought(dial, pivot, side, distances, leftBearings, x, y) && isInk(dial.colour(x, y));
    };
    // One flag per pixel in row-major order. A flag is set when its pixel is pushed, so no pixel
    // is pushed twice or joins two marks.
    std::vector<bool> seen(static_cast<std::size_t>(width) * height, false);
    std::vector<MeasuredMark> marks;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (seen[static_cast<std::size_t>(y) * width + x] || !candidate(x, y)) {
                continue;
            }
            // One piece: everything reachable through the eight neighbours.
            MeasuredMark mark{{}, 0, 1e9, 0, false};
            std::vector<PixelPoint> stack{{x, y}};
            seen[static_cast<std::size_t>(y) * width + x] = true;
            double weight = 0;
            double weightedBearing = 0;
            while (!stack.empty()) {
                const PixelPoint p = stack.back();
                stack.pop_back();
                mark.pixels.push_back(p);
                const Rgb c = dial.colour(p.x, p.y);
                // Coloured pixels weigh 1 while white ones weigh their luminance (at least
                // InkBrightness), so in a mixed piece the bearing follows the bright pixels. Every
                // weight is positive, so the division below never divides by zero.
                const double w = isColouredInk(c) ? 1.0 : luminance(c);
                mark.coloured = mark.coloured || isColouredInk(c);
                weight += w;
                weightedBearing += w * bearingFrom(pivot, p.x, p.y);
                const double d = distanceFrom(pivot, p.x, p.y);
                mark.innerRadius = std::min(mark.innerRadius, d);
                mark.outerRadius = std::max(mark.outerRadius, d);
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int nx = p.x + dx;
                        const int ny = p.y + dy;
                        // candidate rejects off-image neighbours before the seen index is
                        // computed, because && short-circuits. The centre pixel is already marked
                        // seen, so it is skipped.
                        if (candidate(nx, ny) && !seen[static_cast<std::size_t>(ny) * width + nx]) {
                            seen[static_cast<std::size_t>(ny) * width + nx] = true;
                            stack.push_back({nx, ny});
                        }
                    }
                }
            }
            // The bearings of one side never wrap: the left lies in (180, 360), the right in
            // (0, 180).
            mark.bearing = weightedBearing / weight;
            marks.push_back(std::move(mark));
        }
    }
    // Left marks sort by rising bearing and right marks by falling bearing, so index i names the
    // same scale value on both sides; for example, left 200, 250, 300 pairs with right 160, 110,
    // 60.
    std::sort(marks.begin(), marks.end(), [side](const MeasuredMark& a, const MeasuredMark& b) {
        return side == ScaleSide::Left ? a.bearing < b.bearing : a.bearing > b.bearing;
    });
    return marks;
}

std::optional<PixelBox> brightBox(const Dib& dial, PixelBox area, double threshold) {
    std::optional<PixelBox> box;
    // The loops clamp the area to the image, so an area lying wholly outside it yields no box.
    for (int y = std::max(area.top, 0); y <= std::min(area.bottom, dial.rows() - 1); ++y) {
        for (int x = std::max(area.left, 0); x <= std::min(area.right, dial.width - 1); ++x) {
            if (luminance(dial.colour(x, y)) < threshold) {
                continue;
            }
            if (!box) {
                // The first bright pixel starts a one-pixel box, which later pixels only widen.
                box = PixelBox{x, y, x, y};
            } else {
                box->left = std::min(box->left, x);
                box->top = std::min(box->top, y);
                box->right = std::max(box->right, x);
                box->bottom = std::max(box->bottom, y);
            }
        }
    }
    return box;
}

} // namespace panelhost
