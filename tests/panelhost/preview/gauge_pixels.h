// Reading a rendered gauge back: which pixels a needle changed over the plain dial, and where
// they lie relative to the needle's pivot.
#pragma once

#include "host/needle.h"
#include "render/scene.h"

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <vector>

namespace panelhost::fixtures {

// A pixel by its offset from the pivot pixel, in pixel centres.
struct PixelOffset {
    int x = 0, y = 0;  // the pixel itself
    double along = 0;  // distance along the direction
    double across = 0; // distance from the line through the pivot in that direction
};

inline double radians(double degrees) {
    return degrees * std::numbers::pi / 180.0;
}

// Degrees clockwise from straight up, from `pivot` toward `point` on the screen (y down).
inline double bearingToward(PixelPoint pivot, PixelPoint point) {
    const double degrees =
        std::atan2(point.x - pivot.x, pivot.y - point.y) * 180.0 / std::numbers::pi;
    return degrees < 0 ? degrees + 360 : degrees;
}

// Where pixel (x, y) lies relative to the line from `pivot` along `bearing`.
inline PixelOffset offsetFrom(PixelPoint pivot, double bearing, int x, int y) {
    const double ux = std::sin(radians(bearing)), uy = -std::cos(radians(bearing));
    const double dx = x - pivot.x, dy = y - pivot.y;
    return {x, y, dx * ux + dy * uy, std::abs(dx * uy - dy * ux)};
}

// Channels apart, the largest of the four.
inline int difference(const render::Rgba& a, const render::Rgba& b) {
    return std::max(
        {std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b), std::abs(a.a - b.a)});
}

// Pixels that differ clearly between the gauge and the plain dial and lie within `halfAngle`
// degrees of `bearing` seen from the pivot.
inline std::vector<PixelOffset> changedPixels(const render::RgbaImage& gauge,
                                              const render::RgbaImage& dial, PixelPoint pivot,
                                              double bearing, double halfAngle = 20) {
    std::vector<PixelOffset> changed;
    for (int y = 0; y < gauge.height; ++y) {
        for (int x = 0; x < gauge.width; ++x) {
            if (difference(gauge.at(x, y), dial.at(x, y)) < 48) {
                continue;
            }
            const PixelOffset offset = offsetFrom(pivot, bearing, x, y);
            if (offset.along > 0 && std::atan2(offset.across, offset.along) < radians(halfAngle)) {
                changed.push_back(offset);
            }
        }
    }
    return changed;
}

inline std::optional<PixelOffset> farthest(const std::vector<PixelOffset>& pixels) {
    std::optional<PixelOffset> far;
    for (const PixelOffset& p : pixels) {
        if (!far || p.along > far->along) {
            far = p;
        }
    }
    return far;
}

// The turn, in degrees clockwise, from `bearing` to the axis of the drawn pointer: the line from
// the pivot through the middle of the changed pixels between 65 and 88 pixels out (the pointer's
// body, whose rows lie symmetrically about its axis). Nothing when too few pixels lie there.
inline std::optional<double> pointerAxisTurn(const std::vector<PixelOffset>& pixels,
                                             PixelPoint pivot, double bearing) {
    double along = 0, across = 0;
    int count = 0;
    for (const PixelOffset& p : pixels) {
        if (p.along > 65 && p.along < 88) {
            along += p.along;
            // Signed: the distance along the direction a quarter turn clockwise.
            across += offsetFrom(pivot, bearing + 90, p.x, p.y).along;
            ++count;
        }
    }
    if (count < 30) {
        return std::nullopt;
    }
    return std::atan2(across, along) * 180.0 / std::numbers::pi;
}

} // namespace panelhost::fixtures
