// A dial from its gauge's description: the scale and calibration points the modules' tables are
// built from, and the house style with the numbers its drawing takes. Nothing here belongs to one
// gauge.
#include "dial_description.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace artwork {

// A pixel is inside when ((x - cx) / rx)^2 + ((y - cy) / ry)^2 <= 1, with the edge counting as
// inside. For centre (10, 10) and radii (5, 3), pixel (14, 10) gives 0.64 and is inside; pixel
// (10, 14) gives about 1.78 and is outside. With no ellipses, every pixel is outside.
bool DiscOutline::contains(int x, int y) const {
    for (const DiscEllipse& e : ellipses) {
        const double dx = (x - e.centreX) / e.radiusX;
        const double dy = (y - e.centreY) / e.radiusY;
        if (dx * dx + dy * dy <= 1.0) {
            return true;
        }
    }
    return false;
}

namespace {

// The conversion truncates, so 127.9 becomes grey 127.
Rgb grey(double v) {
    const auto g = static_cast<uint8_t>(v);
    return {g, g, g};
}

// Shading across a bezel ring, by pixels out from its inner edge. Between 2 and 16 pixels out,
// where the ring shows its own greys rather than blends with the face and the surround, it stays
// within a few percent of the base grey.
const std::vector<std::pair<double, double>> BezelProfile = {
    {0.0, 0.60},  {0.6, 0.85},  {1.2, 1.25},  {1.8, 1.03},  {3.0, 1.00},  {9.0, 0.97},
    {14.0, 1.03}, {15.5, 1.00}, {16.5, 0.94}, {18.0, 0.74}, {19.5, 0.62},
};
// The groove knots lie in [-1, 1], so the grooves scale the ring's brightness by a factor between
// 0.91 and 1.09.
constexpr double GrooveDepth = 0.09;
// One knot per pixel across the ring.
constexpr double GroovePitch = 1.0;

// The order is kept, so a table's rising or mirrored order carries over unchanged.
std::vector<CalibrationPoint> framePoints(const std::vector<panelhost::CalibrationPoint>& table) {
    std::vector<CalibrationPoint> points;
    for (const panelhost::CalibrationPoint& p : table) {
        points.push_back({p.point.x, p.point.y, p.dialValue});
    }
    return points;
}

} // namespace

std::vector<CalibrationPoint> rightTableOf(const panelhost::GaugeDescription& gauge) {
    return framePoints(gauge.rightTable);
}

ColourTable sharedColoursOf(const DialDescription& dial) {
    // Without a red mark the red entry still takes pure red, so the shared table has the same
    // layout for every dial.
    return sharedColours(dial.face.mottle, dial.scale.red ? dial.scale.red->colour : Rgb{255, 0, 0},
                         dial.mottleEntry, dial.redEntry);
}

ColourTable coloursOf(const DialDescription& dial) {
    if (dial.palette == panelhost::HouseStyle::Palette::Shared) {
        return sharedColoursOf(dial);
    }
    // The system table keeps an entry for the mottle only; the mark colour is passed in, and there
    // is no red entry.
    return systemColours(dial.face.mottle, dial.scale.markColour, dial.mottleEntry);
}

// Only drawable entries are counted. Greys are ranked by their red channel. With more than three
// other colours, only their count is given.
std::string describeColours(const ColourTable& table) {
    const auto text = [](Rgb c) {
        return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) +
               ")";
    };
    int greys = 0;
    std::optional<Rgb> darkest, lightest;
    std::vector<Rgb> others;
    for (const uint8_t index : table.drawable) {
        const Rgb c = table.entries[index];
        if (c.r == c.g && c.g == c.b) {
            ++greys;
            darkest = darkest && darkest->r <= c.r ? darkest : c;
            lightest = lightest && lightest->r >= c.r ? lightest : c;
        } else {
            others.push_back(c);
        }
    }
    std::string out =
        std::to_string(greys) + " greys from " + text(*darkest) + " to " + text(*lightest);
    if (others.size() > 3) {
        return out + " and " + std::to_string(others.size()) + " other colours";
    }
    for (std::size_t i = 0; i < others.size(); ++i) {
        // Every other colour but the last is joined with ", " and the last with " and ". Two
        // others A and B give "... to (255, 255, 255), A and B".
        out += (i + 1 == others.size() ? " and " : ", ") + text(others[i]);
    }
    return out;
}

DialDescription dialFrom(const panelhost::GaugeDescription& gauge) {
    // Both the house style and its drawing are required; without either there is nothing to draw.
    if (!gauge.houseStyle || !gauge.houseStyle->drawing) {
        throw std::runtime_error(gauge.file.string() +
                                 ": houseStyle.drawing: is missing, so there is no dial to draw");
    }
    const panelhost::HouseStyle& style = *gauge.houseStyle;
    const panelhost::DialDrawing& drawn = *style.drawing;
    // Value-initialised, so any field not set below starts at zero.
    DialDescription dial{};
    dial.name = gauge.name;
    dial.width = gauge.dialSize.x;
    dial.height = gauge.dialSize.y;
    for (const auto& e : drawn.disc) {
        dial.disc.ellipses.push_back({e.centreX, e.centreY, e.radiusX, e.radiusY});
    }
    // The inner radius comes from the house style and the outer from its drawing. The profile and
    // groove constants are the same for every dial.
    dial.bezel = {.innerRadius = style.bezelInner,
                  .outerRadius = drawn.bezelOuter,
                  .greyTopBottom = drawn.bezelTopBottom,
                  .greyDiagonals = drawn.bezelDiagonals,
                  .greySides = drawn.bezelSides,
                  .evenWithin = drawn.bezelEvenWithin,
                  .profile = BezelProfile,
                  .grooveDepth = GrooveDepth,
                  .groovePitch = GroovePitch,
                  .grooveSeed = drawn.bezelSeed};
    dial.face = {.grey = style.faceGrey,
                 .mottle = style.faceMottle,
                 .mottleShare = drawn.mottleShare,
                 .seed = drawn.faceSeed};
    dial.band = {.firstColumn = style.bandFirst,
                 .lastColumn = style.bandLast,
                 .edgeWidth = static_cast<double>(style.bandEdge),
                 .hubRadius = drawn.hubRadius,
                 .hubCentreDx = drawn.hubCentreDx,
                 .hubCentreDy = drawn.hubCentreDy,
                 .edgeProfile = drawn.bandEdgeProfile,
                 .core = style.bandCore,
                 .grain = style.bandGrain,
                 .grainShare = drawn.grainShare,
                 .seed = drawn.bandSeed};
    ScaleDescription& scale = dial.scale;
    scale.pivot = {gauge.pivot.x, gauge.pivot.y};
    scale.leftTable = framePoints(gauge.leftTable);
    scale.firstValue = gauge.scale.first;
    scale.lastValue = gauge.scale.last;
    scale.step = gauge.scale.step;
    scale.labelStep = gauge.scale.labelStep;
    for (std::size_t i = 0; i < style.markKinds.size(); ++i) {
        // The i-th kind is paired with the i-th shape by position, so both lists must follow the
        // same order. A shape's min and max become the values at the scale's first and last value.
        const auto& shape = drawn.markShapes[i];
        scale.kinds.push_back(
            {style.markKinds[i].values,
             {shape.inner.min, shape.inner.max, shape.length.min, shape.length.max}});
    }
    // A red mark needs both the style's mark and the scale's red line. Otherwise scale.red stays
    // empty and no red mark is drawn.
    if (style.redMark && gauge.scale.redLine) {
        scale.red = RedMark{.value = *gauge.scale.redLine,
                            .innerRadius = drawn.redInner,
                            .outerRadius = drawn.redOuter,
                            .halfWidth = drawn.redHalfWidth,
                            .colour = style.redMark->colour};
    }
    scale.markColour = style.markColour;
    scale.markEdge = grey(drawn.markEdge);
    scale.markShadow = grey(drawn.markShadow);
    scale.markWidth = drawn.markWidth;
    scale.markEdgeWidth = drawn.markEdgeWidth;
    scale.labelDivisor = gauge.scale.labelDivisor;
    scale.labelHeight = style.numeralPixels;
    scale.labelGap = drawn.numeralGap;
    scale.labelCentreMin = drawn.numeralCentreMin;
    scale.labelColour = style.numeralColour;
    for (const auto& line : style.legend) {
        dial.legend.push_back({.text = line.text,
                               .top = line.top,
                               .bottom = line.bottom,
                               .columns = line.columns,
                               .centreColumn = static_cast<double>(gauge.pivot.x)});
    }
    dial.legendColour = style.legendColour;
    dial.palette = style.palette;
    dial.mottleEntry = style.mottleEntry;
    dial.redEntry = style.redEntry;
    // This must come after the mottle, mark colour, red, palette and entry indices are set,
    // because the table is built from them.
    dial.colours = coloursOf(dial);
    dial.pixelsPerMetre = style.dialResolution;
    return dial;
}

} // namespace artwork
