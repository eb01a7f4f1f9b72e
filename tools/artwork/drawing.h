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

// The pointer that every needle of the house style draws, `width` x `height` pixels (an odd
// height), pivot at the left end of the middle row, in `colours` (the gauges' shared table,
// sharedColoursOf). Throws for a size it cannot draw.
IndexedImage drawNeedle(const ColourTable& colours, int width, int height, int32_t pixelsPerMetre);

} // namespace artwork
