// A gauge made in code, shaped like the real ones: a round 8-bit dial and a 90 x 13 needle whose
// left 62 columns are pure black (the shank, never drawn) and whose pointer fills the rest.
#pragma once

#include "image/dib.h"
#include "render/scene.h"

#include <cmath>
#include <numbers>

namespace panelhost::render::synthetic {

inline constexpr ScenePoint Pivot{150, 149};
inline constexpr ScenePoint NeedlePivot{0, 6};
inline constexpr Rgb FaceColour{33, 33, 33};
inline constexpr Rgb PointerColour{252, 252, 252};
inline constexpr int ShankColumns = 62; // columns 0 to 61
inline constexpr int TipColumn = 89;

// Round dial: pure black outside radius 150 about the bitmap centre, a grey bezel ring, a plain
// face; with `marks`, white ticks every 10 degrees around the pivot as well.
Dib makeDial(int size = 302, bool marks = false);
Dib makeNeedle();
// A square of one colour.
Dib makePatch(int side, Rgb colour);

inline Needle needleAt(const Dib& bitmap, double bearing, bool blackTransparent = true) {
    return Needle{&bitmap, Pivot, NeedlePivot, blackTransparent, bearing};
}

// The point `distance` pixels from the pivot's centre along `bearing`, in gauge-frame
// coordinates where pixel (x, y) has its centre at (x + 0.5, y + 0.5).
struct Along {
    double x, y;
};
inline Along along(double bearing, double distance, ScenePoint pivot = Pivot) {
    const double turn = bearing * std::numbers::pi / 180.0;
    return {pivot.x + 0.5 + distance * std::sin(turn), pivot.y + 0.5 - distance * std::cos(turn)};
}

} // namespace panelhost::render::synthetic
