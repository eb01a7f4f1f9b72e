// The rules that a gauge module's bitmaps keep, measured from the bitmaps as the module carries
// them: resources, formats, colour tables, transparency, the needle's shape, and for a known
// gauge its dial's surround, bezel, face, band, legend, scale marks, numerals and how the marks
// line up with the calibration points.
#pragma once

#include "image/pe_image.h"

#include <string>
#include <string_view>
#include <vector>

namespace panelhost {

struct ArtworkFinding {
    std::string rule;
    bool passed;
    std::string detail;
};

// One finding per rule, in a fixed order. Never throws for a malformed bitmap: a bitmap that
// cannot be read fails the rules that need it, and the detail says why.
std::vector<ArtworkFinding> checkArtwork(const PeImage& image, std::string_view gaugeName);

} // namespace panelhost
