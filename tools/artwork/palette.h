// The colour tables that the bitmaps carry, and how a drawn colour becomes a table index.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace artwork {

struct Rgb {
    uint8_t r, g, b;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct ColourTable {
    std::array<Rgb, 256> entries;
    // The entries that visible pixels may use. Entry 0, pure black, marks what is not drawn;
    // the host would not draw a visible pixel of that colour.
    std::vector<uint8_t> drawable;

    // The drawable entry nearest to the colour (lowest index on a tie).
    uint8_t nearest(Rgb colour) const;
};

// Greys 0 to 255 with the face's blue-grey at 40 and red at 254: shared by the tachometer's dial
// and the needle of both gauges.
ColourTable tachometerColours();

// The twenty system colours at 0-9 and 246-255, black at 10 and 239-245, the dial's own greys
// and blue-greys between.
ColourTable manifoldColours();

} // namespace artwork
