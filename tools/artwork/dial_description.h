// What a dial shows and where, as the drawing functions read it: made from the gauge's
// description (gauge.json: its scale, calibration and house style), so dials differ only there.
// Radii and bearings are measured from the needle pivot, bearings in degrees clockwise from
// straight up on the screen.
#pragma once

#include "frame/calibration_point.h"
#include "gauge/gauge_description.h"
#include "palette.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace artwork {

// Part of the drawn disc: an ellipse in pixel-index coordinates (pixel (x, y) has its centre
// at (x, y)).
struct DiscEllipse {
    double centreX, centreY;
    double radiusX, radiusY;
};

// The drawn disc is the union of its ellipses: a pixel whose centre lies inside one of them is
// drawn, every other pixel is transparent.
struct DiscOutline {
    std::vector<DiscEllipse> ellipses;
    bool contains(int x, int y) const;
};

// Turned-metal ring. A pixel's grey is the base grey of its bearing about the bitmap centre,
// times the profile across the ring, times the fine turning grooves. The base grey holds even
// for `evenWithin` degrees either side of straight up and down, of the diagonals and of the
// sides, and eases between them, so that each of those stretches keeps to its own band of greys.
struct BezelDescription {
    double innerRadius; // from the bitmap's centre
    double outerRadius;
    double greyTopBottom; // base grey at the top and bottom
    double greyDiagonals; // base grey on the diagonals
    double greySides;     // base grey at the left and right
    double evenWithin;    // degrees
    // Brightness factors across the ring, by pixels out from its inner edge: a shadow where it
    // drops to the face, a bright lip, a nearly flat turned surface, a dark outer rim.
    std::vector<std::pair<double, double>> profile;
    double grooveDepth; // largest change of brightness by a groove, as a fraction
    double groovePitch; // pixels between the grooves' random knots across the ring
    uint64_t grooveSeed;
};

struct FaceDescription {
    Rgb grey;
    Rgb mottle;
    double mottleShare; // of the face's pixels
    uint64_t seed;
};

// The near-black vertical band with its hub, edged in grey.
struct BandDescription {
    int firstColumn, lastColumn; // the near-black core
    double edgeWidth;
    double hubRadius;                // to the outside of the grey edge
    double hubCentreDx, hubCentreDy; // hub centre relative to the pivot centre
    std::vector<double> edgeProfile; // greys across the edge, from the outside inwards
    Rgb core;
    Rgb grain;
    double grainShare;
    uint64_t seed;
};

// One kind of scale mark: inner end and length vary linearly from the scale's first value to
// its last.
struct MarkShape {
    double innerAtFirst, innerAtLast;
    double lengthAtFirst, lengthAtLast;
};

struct MarkKind {
    std::vector<double> values; // empty: every value that no earlier kind claims
    MarkShape shape;
};

struct RedMark {
    double value;
    double innerRadius, outerRadius;
    double halfWidth; // pixels either side of its centre line
    Rgb colour;
};

struct ScaleDescription {
    Pivot pivot;
    std::vector<CalibrationPoint> leftTable; // clockwise, rising values
    double firstValue, lastValue, step;
    double labelStep;            // a numeral beside every mark at a multiple of it
    std::vector<MarkKind> kinds; // first match wins
    std::optional<RedMark> red;
    Rgb markColour;
    Rgb markEdge;
    Rgb markShadow;
    double markWidth;      // the white core
    double markEdgeWidth;  // core plus its grey edges
    double labelDivisor;   // printed number = value / divisor
    double labelHeight;    // ink height of the numerals
    double labelGap;       // from its mark's outer end to the nearest ink of a numeral
    double labelCentreMin; // distance of a numeral's centre from the pivot, at least
    Rgb labelColour;
};

// A line of the legend, placed by its ink: rows [top, bottom], and either the ink's columns
// [left, right] or centred on centreColumn.
struct LegendLine {
    std::string text;
    int top, bottom;
    std::optional<std::pair<int, int>> columns;
    double centreColumn;
};

struct DialDescription {
    std::string name;
    int width, height; // the bitmap's, in pixels
    DiscOutline disc;
    BezelDescription bezel;
    FaceDescription face;
    BandDescription band;
    ScaleDescription scale;
    std::vector<LegendLine> legend;
    Rgb legendColour;
    panelhost::HouseStyle::Palette palette;
    int mottleEntry, redEntry; // where the palette keeps the face's mottle and the red
    ColourTable colours;       // coloursOf(*this)
    int32_t pixelsPerMetre;
};

// The dial's colour table, of its palette's kind: the face's mottle (and the red mark's colour,
// in the shared table) take entries of their own, whatever they are.
ColourTable coloursOf(const DialDescription& dial);

// The dial's style's shared table, whatever its own palette: the needle's, which every gauge's
// house style holds its needle to.
ColourTable sharedColoursOf(const DialDescription& dial);

// What a colour table holds, in a few words: "greys (5, 5, 5) to (255, 255, 255), (32, 41, 57)
// and (255, 0, 0)".
std::string describeColours(const ColourTable& table);

// The dial of a gauge whose description has a house style with its drawing; throws
// std::runtime_error naming the description's file otherwise.
DialDescription dialFrom(const panelhost::GaugeDescription& gauge);

// The gauge's right calibration table, for the previews' needles.
std::vector<CalibrationPoint> rightTableOf(const panelhost::GaugeDescription& gauge);

} // namespace artwork
