/*
 * Builds the synthetic gauge's bitmaps as 8-bit DIBs whose 256-entry palette is a grey ramp, so
 * each pixel index is also its grey level, for example index 120 is grey (120, 120, 120). blankDib
 * makes an all-zero, pure black bitmap, and put writes one index at a column and row. makeDial,
 * makeNeedle and makePatch each start from blankDib and paint onto it, so any pixel they never
 * touch stays black.
 */
#include "synthetic_gauge.h"

#include <cstdlib>

namespace panelhost::render::synthetic {

namespace {

Dib blankDib(int width, int height) {
    Dib dib{};
    dib.width = width;
    dib.height = height;
    dib.bottomUp = true;
    dib.planes = 1;
    dib.bitsPerPixel = 8;
    dib.headerSize = 40;
    // Every index starts at 0, which is black in the grey ramp, so unpainted areas such as the
    // dial's corners and the needle's shank stay black.
    dib.indices.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
    for (int i = 0; i < 256; ++i) {
        const auto grey = static_cast<uint8_t>(i);
        dib.palette.push_back({grey, grey, grey});
    }
    return dib;
}

void put(Dib& dib, int x, int y, uint8_t index) {
    // Stores rows at width times y plus x, with no bounds check, so x must lie in [0, width) and y
    // in [0, height).
    dib.indices[static_cast<size_t>(y) * static_cast<size_t>(dib.width) + static_cast<size_t>(x)] =
        index;
}

} // namespace

Dib makeDial(int size, bool marks) {
    // With size 302, centre is 151: pixels up to radius 150 are painted, the bezel ring takes
    // radius 132 to 150 and the face lies inside it.
    Dib dial = blankDib(size, size);
    const double centre = size / 2.0;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double r = std::hypot(x + 0.5 - centre, y + 0.5 - centre);
            if (r <= centre - 1) {
                // FaceColour.r doubles as an index, since index 33 in the grey ramp is exactly
                // FaceColour.
                put(dial, x, y, r > centre - 19 ? 120 : FaceColour.r);
            }
            const double fromPivot = std::hypot(x - Pivot.x, y - Pivot.y);
            // Bearing is measured from straight up and grows clockwise, because y grows downwards;
            // ticks are measured about Pivot, not the bitmap centre.
            const double bearing = std::atan2(x - Pivot.x, Pivot.y - y) * 180 / std::numbers::pi;
            const double offMark = std::abs(std::remainder(bearing, 10.0));
            if (marks && fromPivot >= 92 && fromPivot <= 104 &&
                offMark * std::numbers::pi / 180 * fromPivot < 1) {
                put(dial, x, y, 240);
            }
        }
    }
    return dial;
}

Dib makeNeedle() {
    Dib needle = blankDib(90, 13);
    for (int x = ShankColumns; x <= TipColumn; ++x) {
        // 13 rows high to column 74, then one row less at top and bottom every 3 columns.
        const int half = x <= 74 ? 6 : 6 - (x - 72) / 3;
        for (int y = 6 - half; y <= 6 + half; ++y) {
            // The first pointer column and the top and bottom rows of each column get the darker
            // outline index 100; the single centre pixel of the tip column is left in the pointer
            // colour.
            const bool edge = x == ShankColumns || std::abs(y - 6) == half;
            const bool tip = x == TipColumn && y == 6;
            put(needle, x, y, edge && !tip ? 100 : PointerColour.r);
        }
    }
    return needle;
}

Dib makePatch(int side, Rgb colour) {
    Dib patch = blankDib(side, side);
    // Only palette entry 1 is changed, and every index is set to it, so the whole square shows
    // `colour`.
    patch.palette[1] = colour;
    patch.indices.assign(patch.indices.size(), 1);
    return patch;
}

} // namespace panelhost::render::synthetic
