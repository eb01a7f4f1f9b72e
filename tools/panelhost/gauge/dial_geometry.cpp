/*
 * Maps gauge dial values to needle bearings (degrees clockwise from straight up, with bitmap y
 * growing downward) and lists the pixels a mark along a bearing covers. bearingForValue
 * interpolates between calibration points through bearingOf.
 */
#include "gauge/dial_geometry.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace panelhost {

double bearingOf(PixelPoint pivot, double x, double y) {
    // Putting the x offset first and flipping y gives 90 for a point right of the pivot and 180
    // for one below it.
    const double degrees = std::atan2(x - pivot.x, pivot.y - y) * 180.0 / std::numbers::pi;
    return degrees < 0 ? degrees + 360.0 : degrees;
}

double bearingForValue(std::span<const CalibrationPoint> table, PixelPoint pivot, double value) {
    if (table.size() < 2 || value < table.front().dialValue || value > table.back().dialValue) {
        throw std::invalid_argument("value outside the calibration table");
    }
    // Stops at the first point not below value, or at the last point, assuming ascending dial
    // order.
    std::size_t upper = 1;
    while (upper + 1 < table.size() && table[upper].dialValue < value) {
        ++upper;
    }
    const CalibrationPoint& a = table[upper - 1];
    const CalibrationPoint& b = table[upper];
    const double from = bearingOf(pivot, a.point.x, a.point.y);
    double to = bearingOf(pivot, b.point.x, b.point.y);
    // Clockwise from a to b, also where the step passes straight up.
    if (to < from) {
        to += 360.0;
    }
    // For example, bearings 350 and 10 become 350 and 370, so halfway gives 360, which fmod
    // returns as 0.
    const double t = (value - a.dialValue) / (b.dialValue - a.dialValue);
    return std::fmod(from + (to - from) * t, 360.0);
}

std::vector<PixelPoint> redMarkPixels(PixelPoint pivot, double bearing, double inner, double outer,
                                      double halfWidth, PixelPoint bitmapSize) {
    const double radians = bearing * std::numbers::pi / 180.0;
    const double ux = std::sin(radians);
    const double uy = -std::cos(radians);
    std::vector<PixelPoint> pixels;
    for (int y = 0; y < bitmapSize.y; ++y) {
        for (int x = 0; x < bitmapSize.x; ++x) {
            const double dx = x - pivot.x;
            const double dy = y - pivot.y;
            const double distance = std::hypot(dx, dy);
            // This is the distance across the bearing's line. The positive dot product below keeps
            // only pixels ahead of the pivot.
            const double across = dy * ux - dx * uy;
            if (distance >= inner && distance <= outer && dx * ux + dy * uy > 0 &&
                std::abs(across) <= halfWidth) {
                pixels.push_back({x, y});
            }
        }
    }
    return pixels;
}

} // namespace panelhost
