// Drawing the dials and the needle, and turning the drawings into the 8-bit bitmaps.
#pragma once

#include "dial_description.h"
#include "indexed_image.h"
#include "typeface.h"

namespace artwork {

struct Typefaces {
    const Typeface& numerals;
    const Typeface& legend;
};

IndexedImage drawDial(const DialDescription& dial, const Typefaces& type);

// The pointer that both gauges' needles draw: 90 x 13, pivot at the left end of row 6, in
// `colours` (the gauges' shared table, sharedColoursOf).
IndexedImage drawNeedle(const ColourTable& colours);

} // namespace artwork
