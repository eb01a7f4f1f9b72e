// What the panel draws for one gauge at one moment, as plain data: the dial, then every element
// hung below it in tree order, each drawn over the ones before.
#pragma once

#include "image/dib.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace panelhost::render {

// Pixels of the gauge frame (origin at the dial's top-left pixel, y down), or of a bitmap.
struct ScenePoint {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const ScenePoint&) const = default;
};

// A fixed bitmap whose `bitmapAnchor` pixel lies on `anchor`. The bitmap is borrowed: it must
// outlive every call that draws the scene.
struct StaticImage {
    const Dib* bitmap = nullptr;
    ScenePoint anchor;
    ScenePoint bitmapAnchor;
    bool blackTransparent = true; // pure black (0, 0, 0) is not drawn
};

// A bitmap that points along its own +x axis from `bitmapAnchor`, turned about that pixel kept
// on `anchor` until it points at `bearing` (degrees clockwise from straight up).
struct Needle {
    const Dib* bitmap = nullptr;
    ScenePoint anchor;
    ScenePoint bitmapAnchor;
    bool blackTransparent = true;
    double bearing = 0;
};

using SceneElement = std::variant<StaticImage, Needle>;

struct Scene {
    StaticImage dial; // sets the frame's size; drawn first
    std::vector<SceneElement> elements;
};

// Marks for checking a gauge against its calibration, drawn over the rendered frame.
struct CalibrationMark {
    ScenePoint pivot; // the label sits beyond the point, away from the pivot
    ScenePoint point;
    std::string label;
};

// A thin line from a needle's pivot along the bearing it takes.
struct DirectionRay {
    ScenePoint pivot;
    double bearing = 0;
    double length = 100; // pixels of the gauge frame
};

// A mouse rectangle and the tooltip it shows.
struct MouseRegion {
    int32_t x = 0, y = 0, width = 0, height = 0;
    std::string label;
};

struct Overlay {
    std::vector<CalibrationMark> marks;
    std::vector<DirectionRay> rays;
    std::vector<MouseRegion> regions;
    bool empty() const { return marks.empty() && rays.empty() && regions.empty(); }
};

struct Rgba {
    uint8_t r, g, b, a;
    bool operator==(const Rgba&) const = default;
};

// A rendered frame: straight (not premultiplied) RGBA, top row first.
struct RgbaImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<Rgba> pixels;

    const Rgba& at(int x, int y) const {
        return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
    }
};

} // namespace panelhost::render
