// The colour tables that the bitmaps carry, and how a drawn colour becomes a table index.
#pragma once

#include "geometry/geometry.h"

#include <array>
#include <cstdint>
#include <vector>

namespace artwork {

using panelhost::Rgb;

struct ColourTable {
    std::array<Rgb, 256> entries;
    // The entries that visible pixels may use. Entry 0, pure black, marks what is not drawn;
    // the host would not draw a visible pixel of that colour.
    std::vector<uint8_t> drawable;

    // The drawable entry nearest to the colour (lowest index on a tie).
    uint8_t nearest(Rgb colour) const;
};

// The "shared" table: greys 0 to 255 with the face's mottle and the red mark's colour at the
// entries the gauge's house style names (its "mottleEntry" and "redEntry"); the needle of every
// gauge carries it too.
ColourTable sharedColours(Rgb mottle, Rgb red, int mottleEntry, int redEntry);

// The "system" table: the twenty system colours at 0-9 and 246-255, black at 10 and 239-245,
// the dial's own greys and tints of the face's mottle toward the mark colour between, the mottle
// at `mottleEntry` (from 11 to 238).
ColourTable systemColours(Rgb mottle, Rgb mark, int mottleEntry);

} // namespace artwork
