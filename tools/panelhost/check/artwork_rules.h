// The rules that a gauge module's bitmaps keep, measured from the bitmaps as the module carries
// them, in three groups:
// - artwork: what the host needs of every gauge's bitmaps (resources, formats, transparency);
// - line-up: the dial's printed marks against the module's own calibration tables, whatever
//   the dial's colours and resolution;
// - house style: our dials' greys, palette, resolution, shapes and typography, only for a gauge
//   whose description has a house-style section.
#pragma once

#include "geometry/geometry.h"
#include "image/pe_image.h"
#include "rules/rules.h"

#include <cstdint>
#include <string>
#include <vector>

namespace panelhost {

struct GaugeDescription;

// A needle as the module's own records give it.
struct NeedleTable {
    uint32_t variableId = 0;
    PixelPoint pivot;
    std::vector<CalibrationPoint> points; // in stored order
};

// What the module's own records say of its artwork: the bitmaps its dial element and its needle
// elements name (the needles share one), and each needle's table.
struct ModuleArtwork {
    uint32_t dialBitmap = 0, needleBitmap = 0;
    std::vector<NeedleTable> needles;
};

// Records one result per rule in `log`, in a fixed order. `gauge` is the gauge's description,
// or null for a gauge that has none. Never throws for a malformed bitmap: a bitmap that cannot
// be read fails the rules that need it, and the detail says why.
void checkArtwork(const PeImage& image, const GaugeDescription* gauge, const ModuleArtwork& module,
                  RuleLog& log);

} // namespace panelhost
