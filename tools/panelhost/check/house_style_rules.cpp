// The house-style rules: our dials' resolutions, palettes, surround, bezel, face, band and hub,
// legend and needle shape, for a gauge whose description has a house-style section; the printed
// scale's (marks, shadows, red line, numerals) are in house_style_marks.cpp. Every number comes
// from that section and from the sizes the description states.
#include "check/dial_artwork.h"
#include "rules/rule_text.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <set>
#include <tuple>

namespace panelhost {

namespace {

// The shared palette: the needle's colour table, which a dial of that palette carries too. Greys,
// but for the face's mottle and the red mark's colour where the style puts them.
std::vector<Rgb> sharedColourTable(const HouseStyle& style) {
    std::vector<Rgb> table;
    for (int i = 0; i < 256; ++i) {
        const auto v = static_cast<uint8_t>(i);
        table.push_back({v, v, v});
    }
    table.at(static_cast<size_t>(style.mottleEntry)) = style.faceMottle;
    table.at(static_cast<size_t>(style.redEntry)) =
        style.redMark ? style.redMark->colour : Rgb{255, 0, 0};
    return table;
}

// The shared palette in words, for a rule's line.
std::string sharedPaletteText(const HouseStyle& style) {
    const std::vector<Rgb> table = sharedColourTable(style);
    return "greys (i, i, i) but entry " + std::to_string(style.mottleEntry) + " " +
           colourText(table[static_cast<size_t>(style.mottleEntry)]) + " and entry " +
           std::to_string(style.redEntry) + " " +
           colourText(table[static_cast<size_t>(style.redEntry)]);
}

// The dial's centre, between pixels for an even size: (150.5, 150.5) on a dial of 302.
double centreOf(int side) {
    return (side - 1) / 2.0;
}

// The twenty system colours at 0-9 and 246-255.
const std::map<int, Rgb> SystemColours = {
    {0, {0, 0, 0}},         {1, {128, 0, 0}},     {2, {0, 128, 0}},       {3, {128, 128, 0}},
    {4, {0, 0, 128}},       {5, {128, 0, 128}},   {6, {0, 128, 128}},     {7, {192, 192, 192}},
    {8, {192, 220, 192}},   {9, {166, 202, 240}}, {246, {255, 251, 240}}, {247, {160, 160, 164}},
    {248, {128, 128, 128}}, {249, {255, 0, 0}},   {250, {0, 255, 0}},     {251, {255, 255, 0}},
    {252, {0, 0, 255}},     {253, {255, 0, 255}}, {254, {0, 255, 255}},   {255, {255, 255, 255}},
};

// The pointer: rows it covers in each column, columns 62 to 89.
int pointerHalfHeight(int column) {
    return column < 75 ? 6 : 5 - (column - 75) / 3;
}

void checkNeedleShape(RuleLog& out, const Dib& needle) {
    Faults f(FaultsShown);
    for (int x = 0; x < needle.width; ++x) {
        for (int y = 0; y < needle.rows(); ++y) {
            const bool inPointer = x >= 62 && std::abs(y - 6) <= pointerHalfHeight(x);
            const Rgb c = needle.colour(x, y);
            if (!inPointer) {
                f(needle.at(x, y) == 0,
                  "pixel " + pointText({x, y}) + " outside the pointer is drawn");
                continue;
            }
            const bool outline = x == 62 || std::abs(y - 6) == pointerHalfHeight(x);
            if (outline) {
                f(isGrey(c) && c.r >= 44 && c.r <= 132, "outline pixel " + pointText({x, y}) +
                                                            " is " + colourText(c) +
                                                            ", not a grey 44 to 132");
            } else {
                f(c == Rgb{252, 252, 252}, "pointer pixel " + pointText({x, y}) + " is " +
                                               colourText(c) + ", not white (252, 252, 252)");
            }
            f(needle.at(x, 12 - y) != 0,
              "pointer is not symmetric about row 6 at " + pointText({x, y}));
        }
    }
    out.add(RuleId::NeedleShape, f.none(),
            f.detail("columns 0-61 transparent; pointer 62-89 narrowing from 13 rows to 3 every 3 "
                     "columns, grey outline, white inside and at the tip (89, 6)"));
}

void checkNeedleColours(RuleLog& out, const GaugeArtwork& g, const Dib& needle) {
    const std::vector<Rgb> expected = sharedColourTable(*g.style);
    Faults f(FaultsShown);
    for (std::size_t i = 0; i < 256 && i < needle.palette.size(); ++i) {
        f(needle.palette[i] == expected[i], "entry " + std::to_string(i) + " is " +
                                                colourText(needle.palette[i]) + ", not " +
                                                colourText(expected[i]));
    }
    f(needle.palette.size() == 256, "not 256 colours");
    out.add(RuleId::NeedleColourTable, f.none(), f.detail(sharedPaletteText(*g.style)));
}

// ---- Per-gauge rules ------------------------------------------------------------------------

void checkDialColourTable(RuleLog& out, const GaugeArtwork& g, const Dib& dial, const Dib* needle) {
    Faults f(FaultsShown);
    const std::vector<Rgb> shared = sharedColourTable(*g.style);
    if (dial.palette.size() != 256) {
        out.add(RuleId::DialColourTable, false, "not 256 colours");
        return;
    }
    if (g.sharedPalette()) {
        for (std::size_t i = 0; i < 256; ++i) {
            f(dial.palette[i] == shared[i], "entry " + std::to_string(i) + " is " +
                                                colourText(dial.palette[i]) + ", not " +
                                                colourText(shared[i]));
        }
        out.add(RuleId::DialColourTable, f.none(),
                f.detail("the needle's table: " + sharedPaletteText(*g.style)));
        return;
    }
    for (const auto& [index, colour] : SystemColours) {
        f(dial.palette[index] == colour, "system colour " + std::to_string(index) + " is " +
                                             colourText(dial.palette[index]) + ", not " +
                                             colourText(colour));
    }
    for (int i = 10; i <= 245; ++i) {
        const Rgb c = dial.palette[i];
        if (i == 10 || i >= 239) {
            f(c == Black, "entry " + std::to_string(i) + " is " + colourText(c) + ", not black");
        } else {
            f(c != Black && isGreyOrBlueGrey(c), "entry " + std::to_string(i) + " is " +
                                                     colourText(c) +
                                                     ", not a grey or blue-grey other than black");
        }
    }
    const std::vector<Rgb>& other = needle ? needle->palette : shared;
    int differing = 0;
    for (std::size_t i = 0; i < 256 && i < other.size(); ++i) {
        differing += dial.palette[i] != other[i];
    }
    f(differing == 253,
      "differs from the needle's table in " + std::to_string(differing) + " entries, not 253");
    out.add(RuleId::DialColourTable, f.none(),
            f.detail("system colours at 0-9 and 246-255, black at 10 and 239-245, greys and "
                     "blue-greys at 11-238; differs from the needle's in 253 entries"));
}

void checkDialColoursUsed(RuleLog& out, const GaugeArtwork& g, const Dib& dial) {
    std::set<int> used;
    for (uint8_t index : dial.indices) {
        used.insert(index);
    }
    Faults f(FaultsShown);
    double darkest = 256;
    for (int index : used) {
        const Rgb c = dial.palette[index];
        if (index != 0) {
            darkest = std::min(darkest, luminance(c));
        }
        if (g.sharedPalette()) {
            // The greys below the darkest stay unused, so nothing drawn is nearly transparent.
            f(index == 0 || index >= g.style->darkest,
              "entry " + std::to_string(index) + " is used");
        } else {
            const bool system = index <= 9 || index >= 246;
            f(!system || index == 0 || index == 7 || index == 255,
              "system colour " + std::to_string(index) + " is used");
            f(index != 10 && (index < 239 || index > 245),
              "black entry " + std::to_string(index) + " is used");
            f(isGreyOrBlueGrey(c),
              "entry " + std::to_string(index) + " " + colourText(c) + " is coloured");
        }
    }
    f(darkest == g.style->darkest,
      "darkest colour drawn is " + fixed(darkest, 0) + ", not " + fixed(g.style->darkest, 0));
    out.add(RuleId::DialColoursUsed, f.none(),
            f.detail(std::to_string(used.size()) + " entries used; darkest drawn " +
                     fixed(darkest, 0)));
}

// The disc touches the second row and column from each edge and no outer one but, where the
// style says so, the last column over exactly its rows.
void checkDiscEdges(const GaugeArtwork& g, const Dib& dial, Faults& f) {
    auto drawn = [&](int x, int y) { return dial.at(x, y) != 0; };
    const int width = dial.width, height = dial.rows();
    auto drawnInRow = [&](int y) {
        int n = 0;
        for (int x = 0; x < width; ++x) {
            n += drawn(x, y);
        }
        return n;
    };
    auto drawnRowsOfColumn = [&](int x) {
        std::vector<int> rows;
        for (int y = 0; y < height; ++y) {
            if (drawn(x, y)) {
                rows.push_back(y);
            }
        }
        return rows;
    };
    const std::string lastRow = std::to_string(height - 1), lastColumn = std::to_string(width - 1);
    f(drawnInRow(0) == 0 && drawnInRow(height - 1) == 0, "row 0 or " + lastRow + " is drawn");
    f(drawnInRow(1) > 0 && drawnInRow(height - 2) > 0,
      "the disc does not touch rows 1 and " + std::to_string(height - 2));
    f(drawnRowsOfColumn(0).empty(), "column 0 is drawn");
    f(!drawnRowsOfColumn(1).empty(), "the disc does not touch column 1");
    const std::vector<int> last = drawnRowsOfColumn(width - 1);
    if (!g.style->lastColumnRows) {
        f(last.empty(), "column " + lastColumn + " is drawn");
        f(!drawnRowsOfColumn(width - 2).empty(),
          "the disc does not touch column " + std::to_string(width - 2));
    } else {
        const auto [top, bottom] = *g.style->lastColumnRows;
        const bool exactly = last.size() == static_cast<std::size_t>(bottom - top + 1) &&
                             last.front() == top && last.back() == bottom;
        f(exactly, "column " + lastColumn + " is drawn over " + std::to_string(last.size()) +
                       " rows, not exactly rows " + std::to_string(top) + " to " +
                       std::to_string(bottom));
    }
}

// The dial drawn within its disc, transparent beyond it, and at the pivot.
void checkSurround(RuleLog& out, const GaugeArtwork& g, const Dib& dial) {
    Faults f(FaultsShown);
    auto drawn = [&](int x, int y) { return dial.at(x, y) != 0; };
    const int width = dial.width, height = dial.rows();
    const std::string lastColumn = std::to_string(width - 1);
    const double cx = centreOf(width), cy = centreOf(height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double d = std::hypot(x - cx, y - cy);
            f(d > g.style->drawnWithin || drawn(x, y), [&] {
                return "pixel " + pointText({x, y}) + " within " + number(g.style->drawnWithin) +
                       " is transparent";
            });
            f(d <= g.style->clearBeyond || !drawn(x, y), [&] {
                return "pixel " + pointText({x, y}) + " beyond " + number(g.style->clearBeyond) +
                       " is drawn";
            });
        }
    }
    checkDiscEdges(g, dial, f);
    f(drawn(g.pivot.x, g.pivot.y), "the pivot pixel is transparent");
    out.add(RuleId::DialSurround, f.none(),
            f.detail("drawn within " + number(g.style->drawnWithin) + " of (" + number(cx) + ", " +
                     number(cy) + "), transparent beyond " + number(g.style->clearBeyond) +
                     (g.style->lastColumnRows
                          ? "; column " + lastColumn + " drawn over rows " +
                                std::to_string(g.style->lastColumnRows->first) + " to " +
                                std::to_string(g.style->lastColumnRows->second)
                          : std::string())));
}

// Each of the eight directions of the bezel, within 8 degrees about the bitmap centre, on the
// part of the ring clear of its blended inner and outer edges: nearly all of its pixels keep to
// the direction's band of greys. (A median alone would let grooves of any contrast through.)
void checkBezel(RuleLog& out, const GaugeArtwork& g, const Dib& dial) {
    constexpr double SectorHalfWidth = 8;
    constexpr double ShareInBand = 0.9;
    struct Sector {
        const char* name;
        double bearing;
        Range band;
        std::vector<double> greys;
    };
    std::vector<Sector> sectors = {
        {"top", 0, g.style->bezelTopBottom, {}},
        {"upper right", 45, g.style->bezelDiagonals, {}},
        {"right", 90, g.style->bezelSides, {}},
        {"lower right", 135, g.style->bezelDiagonals, {}},
        {"bottom", 180, g.style->bezelTopBottom, {}},
        {"lower left", 225, g.style->bezelDiagonals, {}},
        {"left", 270, g.style->bezelSides, {}},
        {"upper left", 315, g.style->bezelDiagonals, {}},
    };
    // Pixel (x, y) seen from the bitmap centre, between pixels for an even size: moved so that
    // bearingFrom's whole-pixel pivot can serve.
    const double cx = centreOf(dial.width), cy = centreOf(dial.rows());
    for (int y = 0; y < dial.rows(); ++y) {
        for (int x = 0; x < dial.width; ++x) {
            const double d = std::hypot(x - cx, y - cy);
            if (d < g.style->bezelInner + 2 || d > g.style->bezelOuter - 2) {
                continue;
            }
            const double b = bearingFrom(PixelPoint{}, x - cx, y - cy);
            for (Sector& sector : sectors) {
                if (std::abs(std::remainder(b - sector.bearing, 360.0)) <= SectorHalfWidth) {
                    sector.greys.push_back(luminance(dial.colour(x, y)));
                }
            }
        }
    }
    Faults f(FaultsShown);
    std::string measured;
    for (const Sector& sector : sectors) {
        const Range band{sector.band.min - g.style->bezelSlack,
                         sector.band.max + g.style->bezelSlack};
        const auto inBand = std::count_if(sector.greys.begin(), sector.greys.end(),
                                          [&](double grey) { return band.holds(grey); });
        const double share =
            sector.greys.empty() ? 0 : static_cast<double>(inBand) / sector.greys.size();
        const auto [lo, hi] = std::minmax_element(sector.greys.begin(), sector.greys.end());
        const std::string greys =
            sector.greys.empty() ? "no pixels" : fixed(*lo, 0) + "-" + fixed(*hi, 0);
        f(share >= ShareInBand, std::string(sector.name) + " greys " + greys + ", " +
                                    fixed(100 * share, 0) + "% within " + rangeText(band));
        measured += (measured.empty() ? "" : ", ") + std::string(sector.name) + " " + greys + " (" +
                    fixed(100 * share, 0) + "%)";
    }
    out.add(
        RuleId::BezelShading, f.none(),
        f.detail("greys and share within the band, 8 degrees about each direction: " + measured));
}

bool isFace(const GaugeArtwork& g, Rgb c) {
    return c == g.style->faceGrey || c == g.style->faceMottle;
}

// Within the bezel, clear of its blended inner edge.
bool insideBezel(const GaugeArtwork& g, int x, int y) {
    return std::hypot(x - centreOf(g.dialSize.x), y - centreOf(g.dialSize.y)) <=
           g.style->bezelInner - 2;
}

bool inBandColumns(const GaugeArtwork& g, int x) {
    return x >= g.style->bandFirst - g.style->bandEdge &&
           x <= g.style->bandLast + g.style->bandEdge;
}

// How far the hub reaches at each whole bearing from the pivot: going inward from between the
// hub and the marks, the distance of the first pixel that is not the face. (Going outward, the
// blend of the edge into the core can match the face grey.) Toward the band the band's edge
// answers.
std::vector<double> hubReach(const GaugeArtwork& g, const Dib& dial) {
    std::vector<double> reach(360, 0.0);
    for (int bearing = 0; bearing < 360; ++bearing) {
        const double radians = bearing * std::numbers::pi / 180;
        for (double r = 76; r > 30; r -= 0.25) {
            const int x = static_cast<int>(std::lround(g.pivot.x + r * std::sin(radians)));
            const int y = static_cast<int>(std::lround(g.pivot.y - r * std::cos(radians)));
            if (!isFace(g, dial.colour(x, y))) {
                reach[bearing] = distanceFrom(g.pivot, x, y);
                break;
            }
        }
    }
    return reach;
}

// Within the hub's reach at its bearing, and the blend at its rim.
bool inHub(const GaugeArtwork& g, const std::vector<double>& reach, int x, int y) {
    const auto bearing = static_cast<int>(std::lround(bearingFrom(g.pivot, x, y))) % 360;
    const double rim =
        std::max({reach[bearing], reach[(bearing + 1) % 360], reach[(bearing + 359) % 360]});
    return distanceFrom(g.pivot, x, y) <= rim + 1.5;
}

// The pixels that marks, their shadows, numerals and their blended edges may take: every pixel
// within 2 pixels across and up, or 3 down, of a white or red pixel of a mark or numeral. (The
// shadow of a slanted mark lies a knight's move from its nearest white pixel, and its blend
// into the face one further.)
std::vector<bool> nearScaleInk(const GaugeArtwork& g, const Scales& s) {
    const int width = g.dialSize.x, height = g.dialSize.y;
    std::vector<bool> near(static_cast<std::size_t>(width) * static_cast<std::size_t>(height),
                           false);
    auto mark = [&](const MeasuredMark& piece) {
        for (const PixelPoint p : piece.pixels) {
            for (int dy = -2; dy <= 3; ++dy) {
                for (int dx = -2; dx <= 2; ++dx) {
                    const int x = p.x + dx;
                    const int y = p.y + dy;
                    if (x >= 0 && y >= 0 && x < width && y < height) {
                        near[static_cast<std::size_t>(y * width + x)] = true;
                    }
                }
            }
        }
    };
    for (const auto* pieces : {&s.left, &s.right, &s.numeralPieces[0], &s.numeralPieces[1]}) {
        std::for_each(pieces->begin(), pieces->end(), mark);
    }
    return near;
}

// Every pixel of the face that no mark, shadow, numeral, band or hub claims is the face grey
// or its blue-grey mottle.
void checkFace(RuleLog& out, const GaugeArtwork& g, const Dib& dial, const Scales& s,
               const std::vector<double>& reach) {
    const std::vector<bool> near = nearScaleInk(g, s);
    Faults f(FaultsShown);
    int total = 0;
    int blue = 0;
    for (int y = 0; y < dial.rows(); ++y) {
        for (int x = 0; x < dial.width; ++x) {
            if (!insideBezel(g, x, y) || inBandColumns(g, x) || inHub(g, reach, x, y) ||
                near[static_cast<std::size_t>(y * dial.width + x)]) {
                continue;
            }
            const Rgb c = dial.colour(x, y);
            ++total;
            blue += c == g.style->faceMottle;
            f(isFace(g, c), [&] {
                return "face pixel " + pointText({x, y}) + " is " + colourText(c) + ", not " +
                       colourText(g.style->faceGrey) + " or " + colourText(g.style->faceMottle);
            });
        }
    }
    const double share = total ? static_cast<double>(blue) / total : 0;
    f(g.style->mottleShare.holds(share),
      "blue-grey share " + fixed(share) + ", not " + rangeText(g.style->mottleShare));
    out.add(RuleId::Face, f.none(),
            f.detail(std::to_string(total) + " face pixels clear of the scales, " +
                     colourText(g.style->faceGrey) + " mottled with " +
                     colourText(g.style->faceMottle) + " over " + fixed(100 * share, 0) + "%"));
}

// Where a legend line is sought, and so where its ink may lie.
PixelBox legendArea(const GaugeArtwork& g, const HouseStyle::LegendLine& line) {
    const int left = line.columns ? line.columns->first - 4 : g.style->bandFirst;
    const int right = line.columns ? line.columns->second + 4 : g.style->bandLast;
    return {left, line.top - 2, right, line.bottom + 2};
}

// The legend's ink and its blended surroundings, which belong to the legend's rule.
std::vector<PixelBox> legendInk(const GaugeArtwork& g, const Dib& dial) {
    std::vector<PixelBox> legendInk;
    for (const HouseStyle::LegendLine& line : g.style->legend) {
        if (const auto ink = brightBox(dial, legendArea(g, line), 100)) {
            legendInk.push_back({ink->left - 2, ink->top - 2, ink->right + 2, ink->bottom + 2});
        }
    }
    return legendInk;
}

// How far the hub reaches away from the band's directions, held to the style: the smallest and
// largest reach.
std::pair<double, double> checkHubReach(const GaugeArtwork& g, const std::vector<double>& reach,
                                        Faults& f) {
    double smallest = 1e9;
    double largest = 0;
    for (int bearing = 30; bearing <= 330; ++bearing) {
        if (bearing <= 150 || bearing >= 210) {
            smallest = std::min(smallest, reach[bearing]);
            largest = std::max(largest, reach[bearing]);
        }
    }
    f(g.style->hubRadius.holds(smallest) && g.style->hubRadius.holds(largest),
      "hub reaches " + fixed(smallest, 1) + " to " + fixed(largest, 1) + ", not " +
          rangeText(g.style->hubRadius));
    if (g.style->hubWiderToward) {
        const auto toward = static_cast<std::size_t>(*g.style->hubWiderToward);
        f(reach[toward] > reach[(toward + 180) % 360],
          "hub is not wider toward bearing " + std::to_string(toward));
    }
    return {smallest, largest};
}

// The whole band and hub: the core near-black with its grain wherever the legend leaves it
// free, the band's edges grey, the hub's rim no brighter than the edge greys, and the hub
// reaching as far as published.
void checkBand(RuleLog& out, const GaugeArtwork& g, const Dib& dial,
               const std::vector<double>& reach) {
    const std::vector<PixelBox> legend = legendInk(g, dial);
    auto inLegend = [&](int x, int y) {
        return std::any_of(legend.begin(), legend.end(), [&](const PixelBox& b) {
            return x >= b.left && x <= b.right && y >= b.top && y <= b.bottom;
        });
    };
    const double surelyHubCore = g.style->hubRadius.min - g.style->bandEdge - 1.5;
    const double beyondHub = g.style->hubRadius.max + 1.5;
    Faults f(FaultsShown);
    int core = 0;
    int grain = 0;
    double edgeLow = 255;
    double edgeHigh = 0;
    for (int y = 0; y < dial.rows(); ++y) {
        for (int x = 0; x < dial.width; ++x) {
            if (!insideBezel(g, x, y) || inLegend(x, y)) {
                continue;
            }
            const Rgb c = dial.colour(x, y);
            const double l = luminance(c);
            const double d = distanceFrom(g.pivot, x, y);
            if ((x >= g.style->bandFirst && x <= g.style->bandLast) || d <= surelyHubCore) {
                ++core;
                grain += c == g.style->bandGrain;
                f(c == g.style->bandCore || c == g.style->bandGrain, [&] {
                    return "band pixel " + pointText({x, y}) + " is " + colourText(c) + ", not " +
                           colourText(g.style->bandCore) + " or " + colourText(g.style->bandGrain);
                });
            } else if (inBandColumns(g, x) && d > beyondHub) {
                edgeLow = std::min(edgeLow, l);
                edgeHigh = std::max(edgeHigh, l);
                f(isGrey(c) && g.style->bandEdgeGreys.holds(l), [&] {
                    return "edge pixel " + pointText({x, y}) + " is " + colourText(c) +
                           ", not a grey " + rangeText(g.style->bandEdgeGreys);
                });
            } else if (inBandColumns(g, x) || inHub(g, reach, x, y)) {
                f(isGreyOrBlueGrey(c) && l <= g.style->bandEdgeGreys.max, [&] {
                    return "hub rim pixel " + pointText({x, y}) + " is " + colourText(c) +
                           ", brighter than its edge";
                });
            }
        }
    }
    const double grainShare = core ? static_cast<double>(grain) / core : 0;
    f(g.style->grainShare.holds(grainShare),
      "grain share " + fixed(grainShare) + ", not " + rangeText(g.style->grainShare));
    const auto [smallest, largest] = checkHubReach(g, reach, f);
    out.add(RuleId::BandAndHub, f.none(),
            f.detail(colourText(g.style->bandCore) + " with " + fixed(100 * grainShare, 0) +
                     "% grain over " + std::to_string(core) + " core pixels, edges " +
                     fixed(edgeLow, 0) + " to " + fixed(edgeHigh, 0) + "; hub reaches " +
                     fixed(smallest, 1) + " to " + fixed(largest, 1)));
}

void checkLegend(RuleLog& out, const GaugeArtwork& g, const Dib& dial) {
    Faults f(FaultsShown);
    std::string measured;
    for (const HouseStyle::LegendLine& line : g.style->legend) {
        // Search a little beyond the box; rows between lines belong to neither.
        const PixelBox area = legendArea(g, line);
        const auto ink = brightBox(dial, area, 100);
        const auto core = brightBox(dial, area, 200);
        if (!ink || !core) {
            f(false, "no legend '" + line.text + "'");
            continue;
        }
        measured += std::string(measured.empty() ? "" : ", ") + line.text + " rows " +
                    std::to_string(ink->top) + "-" + std::to_string(ink->bottom) + " columns " +
                    std::to_string(ink->left) + "-" + std::to_string(ink->right);
        f(ink->top >= line.top && ink->bottom <= line.bottom && core->top <= line.top + 1 &&
              core->bottom >= line.bottom - 1,
          std::string(line.text) + " fills rows " + std::to_string(ink->top) + "-" +
              std::to_string(ink->bottom) + ", not " + std::to_string(line.top) + "-" +
              std::to_string(line.bottom));
        if (line.columns) {
            f(ink->left >= line.columns->first && ink->right <= line.columns->second &&
                  core->left <= line.columns->first + 1 && core->right >= line.columns->second - 1,
              std::string(line.text) + " fills columns " + std::to_string(ink->left) + "-" +
                  std::to_string(ink->right) + ", not " + std::to_string(line.columns->first) +
                  "-" + std::to_string(line.columns->second));
        } else {
            const double centre = (ink->left + ink->right) / 2.0;
            f(std::abs(centre - g.pivot.x) <= 1.0,
              std::string(line.text) + " is centred on column " + fixed(centre, 1));
        }
        Rgb brightest{0, 0, 0};
        for (int y = ink->top; y <= ink->bottom; ++y) {
            for (int x = ink->left; x <= ink->right; ++x) {
                if (luminance(dial.colour(x, y)) > luminance(brightest)) {
                    brightest = dial.colour(x, y);
                }
            }
        }
        f(brightest == g.style->legendColour,
          std::string(line.text) + " is " + colourText(brightest));
    }
    out.add(RuleId::Legend, f.none(), f.detail(measured));
}

// Our house style's own rules: resolutions, palettes, shapes and greys of dial and needle.
// The dial and needle come as read; `scales` only for a dial of the house size.
void checkHouseStyle(RuleLog& out, const GaugeArtwork& g, const Dib* dial, const Dib* needle,
                     const Scales* scales) {
    {
        Faults f(FaultsShown);
        for (const auto& [what, dib, expected] :
             {std::tuple{"dial", dial, g.style->dialResolution},
              std::tuple{"needle", needle, g.style->needleResolution}}) {
            f(dib && dib->xPelsPerMeter == expected && dib->yPelsPerMeter == expected,
              dib ? std::string(what) + " resolution " + std::to_string(dib->xPelsPerMeter) +
                        " x " + std::to_string(dib->yPelsPerMeter) + " pixels per metre, not " +
                        std::to_string(expected)
                  : std::string("no ") + what + " bitmap");
        }
        out.add(RuleId::BitmapResolutions, f.none(),
                f.detail("dial " + std::to_string(g.style->dialResolution) + ", needle " +
                         std::to_string(g.style->needleResolution) + " pixels per metre"));
    }
    const std::string needleShape = "not a " + sizeText(g.needleSize) + " bitmap of 256 colours";
    if (needle && needle->width == g.needleSize.x && needle->height == g.needleSize.y &&
        needle->palette.size() == 256) {
        checkNeedleShape(out, *needle);
        checkNeedleColours(out, g, *needle);
    } else {
        out.add(RuleId::NeedleShape, false, needleShape);
        out.add(RuleId::NeedleColourTable, false, needleShape);
    }
    if (!dial || !scales) {
        out.add(RuleId::DialArtwork, false,
                "the dial is not a " + sizeText(g.dialSize) + " bitmap of 256 colours");
        return;
    }
    checkDialColourTable(out, g, *dial, needle);
    checkDialColoursUsed(out, g, *dial);
    checkSurround(out, g, *dial);
    const std::vector<double> reach = hubReach(g, *dial);
    checkBezel(out, g, *dial);
    checkFace(out, g, *dial, *scales, reach);
    checkBand(out, g, *dial, reach);
    checkLegend(out, g, *dial);
    checkMarks(out, g, *dial, *scales);
    checkMarkShadows(out, g, *dial, *scales);
    checkRedMark(out, g, *dial, *scales);
    checkNumerals(out, g, *dial, *scales);
}

} // namespace

void checkHouseStyleRules(RuleLog& out, const GaugeDescription* gauge, const GaugeArtwork& g,
                          const ArtworkBitmaps& b, const std::optional<Scales>& scales) {
    if (!gauge) {
        out.notApplicable(RuleId::HouseStyle, "the gauge has no description");
    } else if (!g.style) {
        out.notApplicable(RuleId::HouseStyle, gauge->file.string() + " has no house style");
    } else {
        const bool houseSized =
            scales && b.dial->width == g.dialSize.x && b.dial->height == g.dialSize.y;
        checkHouseStyle(out, g, b.dial ? &*b.dial : nullptr, b.needle ? &*b.needle : nullptr,
                        houseSized ? &*scales : nullptr);
    }
}

} // namespace panelhost
