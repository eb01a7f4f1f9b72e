/*
 * Checks a gauge module's bitmap resources against a list of rules and records one verdict per
 * rule in a RuleLog. checkArtwork first checks the resources, the format of the dial and needle
 * bitmaps and their pure black. It then builds a GaugeArtwork from the module's needle tables and,
 * when present, the gauge's description. If both tables and an on-dial pivot exist, the dial's
 * marks are measured once into Scales, which feed the line-up rules and, for a gauge whose
 * description has a house style, the style's rules on palettes, surround, bezel, face, band,
 * legend, marks, shadows, red mark and numerals. Each rule collects its failures in a Faults and
 * reports them in a single entry.
 */
#include "artwork/artwork_rules.h"

#include "artwork/dial_measurement.h"
#include "gauge/gauge_description.h"
#include "rules/rule_text.h"

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdio>
#include <functional>
#include <map>
#include <numbers>
#include <optional>
#include <set>
#include <span>

namespace panelhost {

namespace {

// 2 is the Windows resource type for bitmaps; the dial and the needle are looked up under it by
// their ids.
constexpr uint32_t BitmapType = 2;
constexpr uint32_t DialId = 4096;
constexpr uint32_t NeedleId = 8192;
constexpr uint32_t EnglishUnitedStates = 1033;
// The house dial is 302 pixels square, so its centre lies at (150.5, 150.5) and its last row and
// column are 301.
constexpr int DialSide = 302;
constexpr Rgb Black = {0, 0, 0};
// Entry 40 of our shared palette, the blue-grey that mottles a face.
constexpr Rgb PaletteBlueGrey = {32, 41, 57};
// How many of a rule's faults its detail names.
constexpr int FaultsShown = 4;

std::string colourText(Rgb c) {
    return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) +
           ")";
}

bool isGrey(Rgb c) {
    return c.r == c.g && c.g == c.b;
}

// The colours of a dial's own entries in the system palette: greys, or blue-greys with blue
// strongest.
bool isGreyOrBlueGrey(Rgb c) {
    // A blue-grey here has channels that do not fall from red to blue: (32, 41, 57) passes, (57,
    // 41, 32) does not. Every grey passes either way.
    return isGrey(c) || (c.b >= c.g && c.g >= c.r);
}

// The shared palette: the needle's colour table, which a dial of that palette carries too.
std::vector<Rgb> sharedColourTable() {
    // Greys (i, i, i) at every entry, then two entries replaced, so a table built this way has
    // exactly two coloured entries.
    std::vector<Rgb> table;
    for (int i = 0; i < 256; ++i) {
        const auto v = static_cast<uint8_t>(i);
        table.push_back({v, v, v});
    }
    table[40] = PaletteBlueGrey;
    table[254] = {255, 0, 0};
    return table;
}

// The twenty system colours at 0-9 and 246-255.
const std::map<int, Rgb> SystemColours = {
    {0, {0, 0, 0}},         {1, {128, 0, 0}},     {2, {0, 128, 0}},       {3, {128, 128, 0}},
    {4, {0, 0, 128}},       {5, {128, 0, 128}},   {6, {0, 128, 128}},     {7, {192, 192, 192}},
    {8, {192, 220, 192}},   {9, {166, 202, 240}}, {246, {255, 251, 240}}, {247, {160, 160, 164}},
    {248, {128, 128, 128}}, {249, {255, 0, 0}},   {250, {0, 255, 0}},     {251, {255, 255, 0}},
    {252, {0, 0, 255}},     {253, {255, 0, 255}}, {254, {0, 255, 255}},   {255, {255, 255, 255}},
};

std::string rangeText(Range r) {
    return fixed(r.min, 1) + " to " + fixed(r.max, 1);
}

// What the rules measure against: the module's own tables and pivot, the printed scale (from
// the gauge's description, or read off the dial for a gauge without one) and, for a dial in our
// house style, that style.
struct GaugeArtwork {
    PixelPoint pivot;
    std::vector<CalibrationPoint> leftTable, rightTable; // as the module stores them
    // True only when a gauge description supplied the scale; then the values, step and search
    // areas come from it, and otherwise measureScales infers the values from the tables and the
    // marks it finds.
    bool scaleDescribed = false;
    double firstValue = 0, lastValue = 0, step = 1;
    Range measuredBetween;   // where marks and numerals are sought: distances from the pivot
    Range scaleBearings;     // and bearings on the left (mirrored on the right)
    double marksStartWithin; // a piece of ink that starts further out is part of a numeral
    // How each table lines up; none: each point nearer its own mark than the next one.
    std::optional<LineUpSide> leftLineUp, rightLineUp;
    // A mark carries a numeral when its value is a whole number of label steps from the first
    // value.
    double labelStep = 1;

    // The dial's look, for a gauge whose description has a house style.
    std::optional<HouseStyle> style;
    std::optional<double> redLine; // the value the red mark stands at, where the style has one

    // Dereferences style, so it may be called only for a gauge with a house style.
    bool sharedPalette() const { return style->palette == HouseStyle::Palette::Shared; }
    // The style's red mark, where the scale has a red line for it to stand at.
    const HouseStyle::RedMark* red() const {
        // A red mark is expected only when the style has one and the scale has a red line; if
        // either is missing, the result is null.
        return style->redMark && redLine ? &*style->redMark : nullptr;
    }
};

// The marks of a scale lie among the table points' distances and a little beyond, where the
// numerals are; its left bearings cover both tables' (the right ones mirrored), with room for
// marks past the ends.
void seekAroundTables(GaugeArtwork& g) {
    // The bounds start beyond any real value, so the first table point sets each of them.
    double nearest = 1e9, furthest = 0, first = 360, last = 0;
    for (const auto* table : {&g.leftTable, &g.rightTable}) {
        for (const CalibrationPoint& p : *table) {
            const double d = distanceFrom(g.pivot, p.point.x, p.point.y);
            const double b = bearingFrom(g.pivot, p.point.x, p.point.y);
            // Right-table bearings are mirrored to 360 minus b, so both tables are compared on the
            // left half; a right point at 110 degrees counts as 250.
            const double left = table == &g.leftTable ? b : 360.0 - b;
            nearest = std::min(nearest, d);
            furthest = std::max(furthest, d);
            first = std::min(first, left);
            last = std::max(last, left);
        }
    }
    // The search runs from 15 pixels inside the nearest point to 40 beyond the furthest, to take
    // in the numerals. The bearings widen by 15 each way but stay within 181 to 359, on the left
    // half of the dial.
    g.measuredBetween = {nearest - 15, furthest + 40};
    g.scaleBearings = {std::max(first - 15, 181.0), std::min(last + 15, 359.0)};
    // Ink whose inner end lies more than 5 pixels beyond the furthest table point is taken as part
    // of a numeral, not as a mark.
    g.marksStartWithin = furthest + 5;
}

GaugeArtwork artworkFor(const GaugeDescription* gauge, PixelPoint pivot,
                        std::vector<CalibrationPoint> leftTable,
                        std::vector<CalibrationPoint> rightTable) {
    GaugeArtwork g;
    g.pivot = pivot;
    g.leftTable = std::move(leftTable);
    g.rightTable = std::move(rightTable);
    // Without a description the search areas come from the tables alone, and the scale's values,
    // the line-up ranges and the style stay unset.
    if (!gauge) {
        seekAroundTables(g);
        return g;
    }
    const PrintedScale& scale = gauge->scale;
    g.scaleDescribed = true;
    g.firstValue = scale.first;
    g.lastValue = scale.last;
    g.step = scale.step;
    g.measuredBetween = scale.distances;
    g.scaleBearings = scale.bearings;
    g.marksStartWithin = scale.marksStartWithin;
    g.leftLineUp = scale.left;
    g.rightLineUp = scale.right;
    g.labelStep = scale.labelStep;
    // The style may be empty; the house-style rules are then reported as not applicable.
    g.style = gauge->houseStyle;
    g.redLine = scale.redLine;
    return g;
}

// A bitmap's name for messages and the size it must have.
struct ExpectedFormat {
    const char* what;
    int width, height;
};

// The fields the format reserves hold 0: the reserved byte of every colour-table entry (a
// resource bitmap has no file header, whose reserved words would be the only others).
void checkReservedBytes(const Dib& dib, Faults& f) {
    for (size_t i = 0; i < dib.paletteReserved.size(); ++i) {
        if (dib.paletteReserved[i] != 0) {
            f(false, "colour-table entry " + std::to_string(i) +
                         "'s reserved byte (rgbReserved) is " +
                         std::to_string(dib.paletteReserved[i]) + ", not 0");
        }
    }
}

void checkFormat(RuleLog& out, RuleId rule, const Resource* resource, const std::optional<Dib>& dib,
                 const std::string& parseError, const ExpectedFormat& expected) {
    if (!resource) {
        out.add(rule, false, std::string("no ") + expected.what + " resource");
        return;
    }
    if (!dib) {
        out.add(rule, false, parseError);
        return;
    }
    // Rows of an 8-bit bitmap are padded to a multiple of 4 bytes: width 302 gives a stride of
    // 304, width 90 a stride of 92.
    const uint32_t stride = static_cast<uint32_t>((expected.width + 3) & ~3);
    // A bitmap resource holds the 40-byte info header, 256 four-byte colour entries and the padded
    // rows: for the house dial, 40 + 1024 + 304 × 302 = 92872 bytes.
    const uint32_t resourceSize = 40 + 256 * 4 + stride * static_cast<uint32_t>(expected.height);
    Faults f(FaultsShown);
    // Every check goes to the same Faults, and one verdict for the rule is added at the end,
    // however many checks fail.
    f(resource->data.size() == resourceSize, "resource is " +
                                                 std::to_string(resource->data.size()) +
                                                 " bytes, not " + std::to_string(resourceSize));
    f(dib->headerSize == 40, "header size " + std::to_string(dib->headerSize) + ", not 40");
    f(dib->width == expected.width && dib->height == expected.height,
      "size " + std::to_string(dib->width) + " x " + std::to_string(dib->height) + ", not " +
          std::to_string(expected.width) + " x " + std::to_string(expected.height) +
          " stored bottom-up");
    f(dib->planes == 1 && dib->bitsPerPixel == 8 && dib->compression == 0,
      "not 1 plane of 8 bits per pixel, uncompressed");
    f(dib->imageSize == stride * static_cast<uint32_t>(expected.height),
      "image size " + std::to_string(dib->imageSize) + ", not " +
          std::to_string(stride * static_cast<uint32_t>(expected.height)));
    f(dib->colorsUsed == 256 && dib->colorsImportant == 256 && dib->palette.size() == 256,
      "colours used/important " + std::to_string(dib->colorsUsed) + "/" +
          std::to_string(dib->colorsImportant) + ", not a full table of 256");
    f(dib->rowStride == stride, "rows of " + std::to_string(dib->rowStride) + " bytes");
    // The padding bytes past each row's width must all be zero.
    f(std::all_of(dib->rowPadding.begin(), dib->rowPadding.end(), [](uint8_t b) { return b == 0; }),
      "row fill bytes are not zero");
    checkReservedBytes(*dib, f);
    out.add(rule, f.none(),
            f.detail(std::to_string(expected.width) + " x " + std::to_string(expected.height) +
                     ", 8 bits, 256 colours, bottom-up, " + std::to_string(resource->data.size()) +
                     " bytes, reserved bytes 0"));
}

// Every pure black pixel uses entry 0, and entry 0 is pure black.
void checkPureBlack(Faults& f, const Dib& dib, const char* what) {
    // Only entry 0 may give pure black, because black marks what is not drawn; the pixel loop
    // reports any pixel that reaches pure black through another entry.
    f(!dib.palette.empty() && dib.palette[0] == Black,
      std::string(what) + " colour 0 is not pure black");
    for (int y = 0; y < dib.rows(); ++y) {
        for (int x = 0; x < dib.width; ++x) {
            if (dib.at(x, y) != 0 && dib.colour(x, y) == Black) {
                f(false, std::string(what) + " pixel " + pointText({x, y}) +
                             " is pure black through entry " + std::to_string(dib.at(x, y)));
            }
        }
    }
}

// The pointer: rows it covers in each column, columns 62 to 89.
int pointerHalfHeight(int column) {
    // Columns 62 to 74 reach 6 rows each side of row 6, 13 rows in all. From column 75 the half
    // height drops by one every 3 columns (75 to 77 give 5, 78 to 80 give 4, and so on to 87 to
    // 89, which give 1), so the tip is 3 rows tall.
    return column < 75 ? 6 : 5 - (column - 75) / 3;
}

void checkNeedleShape(RuleLog& out, const Dib& needle) {
    Faults f(FaultsShown);
    for (int x = 0; x < needle.width; ++x) {
        for (int y = 0; y < needle.rows(); ++y) {
            // Row 6 is the needle's axis: a pixel is in the pointer when its column is 62 or more
            // and its distance from row 6 is within that column's half height.
            const bool inPointer = x >= 62 && std::abs(y - 6) <= pointerHalfHeight(x);
            const Rgb c = needle.colour(x, y);
            if (!inPointer) {
                f(needle.at(x, y) == 0,
                  "pixel " + pointText({x, y}) + " outside the pointer is drawn");
                continue;
            }
            // The outline is the first pointer column plus the top and bottom row of each column;
            // every other pointer pixel must be the white (252, 252, 252).
            const bool outline = x == 62 || std::abs(y - 6) == pointerHalfHeight(x);
            if (outline) {
                f(isGrey(c) && c.r >= 44 && c.r <= 132, "outline pixel " + pointText({x, y}) +
                                                            " is " + colourText(c) +
                                                            ", not a grey 44 to 132");
            } else {
                f(c == Rgb{252, 252, 252}, "pointer pixel " + pointText({x, y}) + " is " +
                                               colourText(c) + ", not white (252, 252, 252)");
            }
            // Symmetry is checked as drawn against drawn: row y and row 12 minus y must both use a
            // non-zero entry.
            f(needle.at(x, 12 - y) != 0,
              "pointer is not symmetric about row 6 at " + pointText({x, y}));
        }
    }
    out.add(RuleId::NeedleShape, f.none(),
            f.detail("columns 0-61 transparent; pointer 62-89 narrowing from 13 rows to 3 every 3 "
                     "columns, grey outline, white inside and at the tip (89, 6)"));
}

void checkNeedleColours(RuleLog& out, const Dib& needle) {
    // The needle must carry the shared table entry for entry.
    const std::vector<Rgb> expected = sharedColourTable();
    Faults f(FaultsShown);
    // The loop is bounded by the palette's own size so a short table is not read past its end; the
    // size is then reported as a fault of its own.
    for (std::size_t i = 0; i < 256 && i < needle.palette.size(); ++i) {
        f(needle.palette[i] == expected[i], "entry " + std::to_string(i) + " is " +
                                                colourText(needle.palette[i]) + ", not " +
                                                colourText(expected[i]));
    }
    f(needle.palette.size() == 256, "not 256 colours");
    out.add(RuleId::NeedleColourTable, f.none(),
            f.detail("greys (i, i, i) but entry 40 (32, 41, 57) and entry 254 (255, 0, 0)"));
}

// ---- Per-gauge rules ------------------------------------------------------------------------

void checkDialColourTable(RuleLog& out, const GaugeArtwork& g, const Dib& dial, const Dib* needle) {
    Faults f(FaultsShown);
    const std::vector<Rgb> shared = sharedColourTable();
    // A table of any other size fails the rule at once, since every later check indexes entries up
    // to 255.
    if (dial.palette.size() != 256) {
        out.add(RuleId::DialColourTable, false, "not 256 colours");
        return;
    }
    // A dial in the shared palette must equal the needle's table exactly, and nothing more is
    // asked of it.
    if (g.sharedPalette()) {
        for (std::size_t i = 0; i < 256; ++i) {
            f(dial.palette[i] == shared[i], "entry " + std::to_string(i) + " is " +
                                                colourText(dial.palette[i]) + ", not " +
                                                colourText(shared[i]));
        }
        out.add(RuleId::DialColourTable, f.none(),
                f.detail("the needle's table: greys, (32, 41, 57) at 40, red at 254"));
        return;
    }
    // Otherwise the system palette is required: the twenty fixed system colours first, then black
    // fillers and the dial's own entries.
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
            // The dial's own entries 11 to 238 may be neither black nor any colour other than a
            // grey or blue-grey.
            f(c != Black && isGreyOrBlueGrey(c), "entry " + std::to_string(i) + " is " +
                                                     colourText(c) +
                                                     ", not a grey or blue-grey other than black");
        }
    }
    // The dial is compared with the needle's own palette when a needle was read, and otherwise
    // with the shared table the needle should carry.
    const std::vector<Rgb>& other = needle ? needle->palette : shared;
    int differing = 0;
    for (std::size_t i = 0; i < 256 && i < other.size(); ++i) {
        differing += dial.palette[i] != other[i];
    }
    // 253 differences out of 256 mean exactly three entries agree; against the shared table these
    // can only be black at 0, white at 255 and the mottle's entry, so no dial grey may sit at the
    // index of its own value.
    f(differing == 253,
      "differs from the needle's table in " + std::to_string(differing) + " entries, not 253");
    out.add(RuleId::DialColourTable, f.none(),
            f.detail("system colours at 0-9 and 246-255, black at 10 and 239-245, greys and "
                     "blue-greys at 11-238; differs from the needle's in 253 entries"));
}

void checkDialColoursUsed(RuleLog& out, const GaugeArtwork& g, const Dib& dial) {
    std::set<int> used;
    // The set holds each index used by any pixel once.
    for (uint8_t index : dial.indices) {
        used.insert(index);
    }
    Faults f(FaultsShown);
    double darkest = 256;
    for (int index : used) {
        const Rgb c = dial.palette[index];
        // Entry 0 stands for transparency and is left out of the darkest colour drawn.
        if (index != 0) {
            darkest = std::min(darkest, luminance(c));
        }
        if (g.sharedPalette()) {
            // The greys below the darkest stay unused, so nothing drawn is nearly transparent.
            f(index == 0 || index >= g.style->darkest,
              "entry " + std::to_string(index) + " is used");
        } else {
            // In the system palette only silver at 7 and white at 255 may be drawn of the system
            // colours, along with 0 for transparency.
            const bool system = index <= 9 || index >= 246;
            f(!system || index == 0 || index == 7 || index == 255,
              "system colour " + std::to_string(index) + " is used");
            f(index != 10 && (index < 239 || index > 245),
              "black entry " + std::to_string(index) + " is used");
            f(isGreyOrBlueGrey(c),
              "entry " + std::to_string(index) + " " + colourText(c) + " is coloured");
        }
    }
    // The darkest luminance drawn must equal the style's exactly; a dial with only transparent
    // pixels keeps 256 and fails.
    f(darkest == g.style->darkest,
      "darkest colour drawn is " + fixed(darkest, 0) + ", not " + fixed(g.style->darkest, 0));
    out.add(RuleId::DialColoursUsed, f.none(),
            f.detail(std::to_string(used.size()) + " entries used; darkest drawn " +
                     fixed(darkest, 0)));
}

void checkSurround(RuleLog& out, const GaugeArtwork& g, const Dib& dial) {
    Faults f(FaultsShown);
    // Any entry other than 0 counts as drawn.
    auto drawn = [&](int x, int y) { return dial.at(x, y) != 0; };
    // Pixel centres run from 0 to 301, so the bitmap's centre is 150.5 on both axes.
    const double centre = 150.5;
    for (int y = 0; y < DialSide; ++y) {
        for (int x = 0; x < DialSide; ++x) {
            const double d = std::hypot(x - centre, y - centre);
            // Pixels within drawnWithin of the centre must be drawn and those beyond clearBeyond
            // must not be; between the two either is allowed, which leaves room for the rim's
            // antialiasing. The messages are lambdas because these tests run for all 302 × 302
            // pixels, and a plain string would be built for every one.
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
    auto drawnInRow = [&](int y) {
        int n = 0;
        for (int x = 0; x < DialSide; ++x) {
            n += drawn(x, y);
        }
        return n;
    };
    auto drawnRowsOfColumn = [&](int x) {
        std::vector<int> rows;
        for (int y = 0; y < DialSide; ++y) {
            if (drawn(x, y)) {
                rows.push_back(y);
            }
        }
        return rows;
    };
    // The disc must touch rows 1 and 300 and column 1, but never the outermost rows 0 and 301 or
    // column 0.
    f(drawnInRow(0) == 0 && drawnInRow(301) == 0, "row 0 or 301 is drawn");
    f(drawnInRow(1) > 0 && drawnInRow(300) > 0, "the disc does not touch rows 1 and 300");
    f(drawnRowsOfColumn(0).empty(), "column 0 is drawn");
    f(!drawnRowsOfColumn(1).empty(), "the disc does not touch column 1");
    const std::vector<int> last = drawnRowsOfColumn(301);
    // By default column 301 stays empty and column 300 is touched; a style may instead name the
    // exact run of rows drawn in column 301.
    if (!g.style->lastColumnRows) {
        f(last.empty(), "column 301 is drawn");
        f(!drawnRowsOfColumn(300).empty(), "the disc does not touch column 300");
    } else {
        const auto [top, bottom] = *g.style->lastColumnRows;
        const bool exactly = last.size() == static_cast<std::size_t>(bottom - top + 1) &&
                             last.front() == top && last.back() == bottom;
        f(exactly, "column 301 is drawn over " + std::to_string(last.size()) +
                       " rows, not exactly rows " + std::to_string(top) + " to " +
                       std::to_string(bottom));
    }
    // The pivot pixel itself must be drawn.
    f(drawn(g.pivot.x, g.pivot.y), "the pivot pixel is transparent");
    out.add(RuleId::DialSurround, f.none(),
            f.detail("drawn within " + number(g.style->drawnWithin) +
                     " of (150.5, 150.5), transparent beyond " + number(g.style->clearBeyond) +
                     (g.style->lastColumnRows
                          ? "; column 301 drawn over rows " +
                                std::to_string(g.style->lastColumnRows->first) + " to " +
                                std::to_string(g.style->lastColumnRows->second)
                          : std::string())));
}

// The marks measured on both sides; once complete, index i of left and of right is the mark of
// values[i].
struct Scales {
    std::vector<double> values; // of each mark, up the scale
    std::vector<MeasuredMark> left, right;
    // Ink pieces found beyond marksStartWithin, kept per side for the numeral rule.
    std::vector<MeasuredMark> numeralPieces[2]; // left, right
    std::optional<Rgb> brightest[2];            // where each side's marks are sought
    double first = 0, step = 1;
    // True only when each side has one mark per value; every rule that pairs a mark with a value
    // requires this.
    bool complete() const {
        return !values.empty() && left.size() == values.size() && right.size() == values.size();
    }
    // The mark printed for `value`, if one is.
    std::optional<std::size_t> indexOf(double value) const {
        // For example, with first 0 and step 0.5, value 1.5 gives position 3 and so index 3, while
        // 1.2 gives 2.4, which is not within 1e-6 of a whole number and so has no mark.
        const double position = (value - first) / step;
        const double whole = std::round(position);
        if (std::abs(position - whole) > 1e-6 || whole < 0 ||
            whole >= static_cast<double>(values.size())) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(whole);
    }
};

// The marks of both sides. A described scale gives the values; otherwise the left marks are
// read as even steps from the lowest value of the module's tables to the highest.
Scales measureScales(const GaugeArtwork& g, const Dib& dial) {
    Scales s;
    for (int side = 0; side < 2; ++side) {
        for (MeasuredMark& piece :
             measureMarks(dial, g.pivot, side == 0 ? ScaleSide::Left : ScaleSide::Right,
                          g.measuredBetween, g.scaleBearings)) {
            auto& marks = side == 0 ? s.left : s.right;
            (piece.innerRadius < g.marksStartWithin ? marks : s.numeralPieces[side])
                .push_back(std::move(piece));
        }
    }
    for (int side = 0; side < 2; ++side) {
        // The brightest pixel of each side's search area is kept only to explain, in a message,
        // why marks may have gone unseen.
        s.brightest[side] =
            brightestSought(dial, g.pivot, side == 0 ? ScaleSide::Left : ScaleSide::Right,
                            g.measuredBetween, g.scaleBearings);
    }
    double first = g.firstValue, last = g.lastValue;
    std::size_t count = 0;
    if (g.scaleDescribed) {
        // A described scale counts its values from the range and step, rounded, plus one for the
        // first: 0 to 8 by 0.5 gives 17.
        count = static_cast<std::size_t>(std::lround((last - first) / g.step)) + 1;
        s.step = g.step;
    } else {
        // An undescribed scale spans the lowest to the highest dial value of both tables, in as
        // many even steps as left marks were found: values 0 to 100 with 11 left marks give a step
        // of 10.
        first = 1e300;
        last = -1e300;
        for (const auto* table : {&g.leftTable, &g.rightTable}) {
            for (const CalibrationPoint& p : *table) {
                first = std::min(first, p.dialValue);
                last = std::max(last, p.dialValue);
            }
        }
        // Fewer than two left marks, or a range with no width, gives no values, so complete()
        // fails and the rules that pair marks with values report that.
        count = s.left.size() >= 2 && last > first ? s.left.size() : 0;
        s.step = count ? (last - first) / static_cast<double>(count - 1) : 1;
    }
    s.first = first;
    for (std::size_t i = 0; i < count; ++i) {
        s.values.push_back(first + static_cast<double>(i) * s.step);
    }
    return s;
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
    // Eight sectors, one every 45 degrees starting from the top, use three bands between them: top
    // and bottom, the diagonals, and the sides.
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
    // Pixel (x, y) seen from the bitmap centre (150.5, 150.5): shifted by half a pixel so that
    // bearingFrom's whole-pixel pivot can serve.
    const PixelPoint centre{150, 150};
    for (int y = 0; y < DialSide; ++y) {
        for (int x = 0; x < DialSide; ++x) {
            const double d = std::hypot(x - 150.5, y - 150.5);
            // Two-pixel margins leave out the ring's blended inner and outer rims.
            if (d < g.style->bezelInner + 2 || d > g.style->bezelOuter - 2) {
                continue;
            }
            const double b = bearingFrom(centre, x - 0.5, y - 0.5);
            for (Sector& sector : sectors) {
                // remainder brings the difference into the range from -180 to 180, so the top
                // sector takes bearings from 352 to 8 across 0; sectors lie 45 degrees apart, so
                // no pixel falls in two of them.
                if (std::abs(std::remainder(b - sector.bearing, 360.0)) <= SectorHalfWidth) {
                    sector.greys.push_back(luminance(dial.colour(x, y)));
                }
            }
        }
    }
    Faults f(FaultsShown);
    std::string measured;
    for (const Sector& sector : sectors) {
        // Each band is widened by the style's slack on both sides.
        const Range band{sector.band.min - g.style->bezelSlack,
                         sector.band.max + g.style->bezelSlack};
        const auto inBand = std::count_if(sector.greys.begin(), sector.greys.end(),
                                          [&](double grey) { return band.holds(grey); });
        // A sector with no pixels scores 0 and fails.
        const double share =
            sector.greys.empty() ? 0 : static_cast<double>(inBand) / sector.greys.size();
        // On an empty sector minmax_element returns end iterators; they are dereferenced only when
        // greys has pixels.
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
    return std::hypot(x - 150.5, y - 150.5) <= g.style->bezelInner - 2;
}

// The band's columns widened by its edge on each side.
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
        // The search steps inward from radius 76 to 30 in quarter pixels; at a bearing where every
        // step lands on face colour, the reach stays 0.
        for (double r = 76; r > 30; r -= 0.25) {
            // Bearing 0 points up, so x grows with the sine and y falls with the cosine, since y
            // grows down the screen; at bearing 90 the ray runs straight right along the pivot's
            // row.
            const int x = static_cast<int>(std::lround(g.pivot.x + r * std::sin(radians)));
            const int y = static_cast<int>(std::lround(g.pivot.y - r * std::cos(radians)));
            if (!isFace(g, dial.colour(x, y))) {
                // The reach is the distance to the rounded pixel, not the radius r of the step.
                reach[bearing] = distanceFrom(g.pivot, x, y);
                break;
            }
        }
    }
    return reach;
}

// Within the hub's reach at its bearing, and the blend at its rim.
bool inHub(const GaugeArtwork& g, const std::vector<double>& reach, int x, int y) {
    // The bearing is rounded to a whole degree, with 360 folded to 0.
    const auto bearing = static_cast<int>(std::lround(bearingFrom(g.pivot, x, y))) % 360;
    // The widest of three neighbouring bearings plus 1.5 for the blend, so that rim pixels lying
    // between whole bearings still count as hub.
    const double rim =
        std::max({reach[bearing], reach[(bearing + 1) % 360], reach[(bearing + 359) % 360]});
    return distanceFrom(g.pivot, x, y) <= rim + 1.5;
}

// The pixels that marks, their shadows, numerals and their blended edges may take: every pixel
// within 2 pixels across and up, or 3 down, of a white or red pixel of a mark or numeral. (The
// shadow of a slanted mark lies a knight's move from its nearest white pixel, and its blend
// into the face one further.)
std::vector<bool> nearScaleInk(const Scales& s) {
    // A row-major grid of the dial, indexed y × 302 + x.
    std::vector<bool> near(static_cast<std::size_t>(DialSide) * DialSide, false);
    auto mark = [&](const MeasuredMark& piece) {
        for (const PixelPoint p : piece.pixels) {
            // Each ink pixel claims a box 5 wide and 6 tall: 2 on each side, 2 up and 3 down.
            for (int dy = -2; dy <= 3; ++dy) {
                for (int dx = -2; dx <= 2; ++dx) {
                    const int x = p.x + dx;
                    const int y = p.y + dy;
                    if (x >= 0 && y >= 0 && x < DialSide && y < DialSide) {
                        near[static_cast<std::size_t>(y) * DialSide + x] = true;
                    }
                }
            }
        }
    };
    // Both sides' marks and both sides' numeral pieces all count as ink.
    for (const auto* pieces : {&s.left, &s.right, &s.numeralPieces[0], &s.numeralPieces[1]}) {
        std::for_each(pieces->begin(), pieces->end(), mark);
    }
    return near;
}

// Every pixel of the face that no mark, shadow, numeral, band or hub claims is the face grey
// or its blue-grey mottle.
void checkFace(RuleLog& out, const GaugeArtwork& g, const Dib& dial, const Scales& s,
               const std::vector<double>& reach) {
    const std::vector<bool> near = nearScaleInk(s);
    Faults f(FaultsShown);
    int total = 0;
    int blue = 0;
    for (int y = 0; y < DialSide; ++y) {
        for (int x = 0; x < DialSide; ++x) {
            // Skipped pixels: those outside the bezel, those in the band's columns with their
            // edges, those in the hub, and those near scale ink.
            if (!insideBezel(g, x, y) || inBandColumns(g, x) || inHub(g, reach, x, y) ||
                near[static_cast<std::size_t>(y) * DialSide + x]) {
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
    // With no face pixels the share is 0, which fails unless the style's range holds 0.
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
    // A line with its own columns is sought 4 pixels beyond them on each side, and a line without
    // them across the band's columns; in both cases 2 rows above and below.
    const int left = line.columns ? line.columns->first - 4 : g.style->bandFirst;
    const int right = line.columns ? line.columns->second + 4 : g.style->bandLast;
    return {left, line.top - 2, right, line.bottom + 2};
}

// The whole band and hub: the core near-black with its grain wherever the legend leaves it
// free, the band's edges grey, the hub's rim no brighter than the edge greys, and the hub
// reaching as far as published.
void checkBand(RuleLog& out, const GaugeArtwork& g, const Dib& dial,
               const std::vector<double>& reach) {
    // The legend's ink and its blended surroundings belong to the legend's rule.
    std::vector<PixelBox> legendInk;
    for (const HouseStyle::LegendLine& line : g.style->legend) {
        // Each legend line's ink, as brightBox finds it at the lower of the two thresholds the
        // legend rule uses, is widened by 2 pixels and left to that rule.
        if (const auto ink = brightBox(dial, legendArea(g, line), 100)) {
            legendInk.push_back({ink->left - 2, ink->top - 2, ink->right + 2, ink->bottom + 2});
        }
    }
    auto inLegend = [&](int x, int y) {
        return std::any_of(legendInk.begin(), legendInk.end(), [&](const PixelBox& b) {
            return x >= b.left && x <= b.right && y >= b.top && y <= b.bottom;
        });
    };
    // Within the smallest hub radius, less the band's edge and 1.5 of blend, a pixel is hub core
    // whatever the measured reach; beyondHub lies just past the largest hub radius.
    const double surelyHubCore = g.style->hubRadius.min - g.style->bandEdge - 1.5;
    const double beyondHub = g.style->hubRadius.max + 1.5;
    Faults f(FaultsShown);
    int core = 0;
    int grain = 0;
    double edgeLow = 255;
    double edgeHigh = 0;
    for (int y = 0; y < DialSide; ++y) {
        for (int x = 0; x < DialSide; ++x) {
            if (!insideBezel(g, x, y) || inLegend(x, y)) {
                continue;
            }
            const Rgb c = dial.colour(x, y);
            const double l = luminance(c);
            const double d = distanceFrom(g.pivot, x, y);
            // Three classes of pixel. Core pixels (the band's columns, or the sure hub core) must
            // be the core or grain colour. Edge columns past the hub must be greys within the edge
            // range. Other edge-column or hub pixels form the hub's rim, which may be grey or
            // blue-grey but no brighter than the edges' top grey.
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
    // With no core pixels the grain share is 0.
    const double grainShare = core ? static_cast<double>(grain) / core : 0;
    f(g.style->grainShare.holds(grainShare),
      "grain share " + fixed(grainShare) + ", not " + rangeText(g.style->grainShare));
    // The hub's reach, away from the band's directions.
    double smallest = 1e9;
    double largest = 0;
    // Bearings within 30 degrees of straight up or straight down are left out, where the band
    // meets the hub and its edge answers instead.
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
        // The reach at the named bearing must exceed the reach at the opposite bearing, (toward +
        // 180) mod 360.
        const auto toward = static_cast<std::size_t>(*g.style->hubWiderToward);
        f(reach[toward] > reach[(toward + 180) % 360],
          "hub is not wider toward bearing " + std::to_string(toward));
    }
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
        // Two thresholds: the ink box at 100 must keep within the line's rows and columns, and the
        // core box at 200 must come within one pixel of each edge, so the text fills its box
        // without spilling out.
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
            // Without set columns the line must be centred on the pivot's column within one pixel:
            // ink from column 140 to 161 centres on 150.5.
            const double centre = (ink->left + ink->right) / 2.0;
            f(std::abs(centre - g.pivot.x) <= 1.0,
              std::string(line.text) + " is centred on column " + fixed(centre, 1));
        }
        // The brightest pixel in the ink box, by luminance, must be exactly the legend colour.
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

// The first kind that lists the value exactly, or that lists none; if none matches, the last kind
// is used. Values are compared exactly here, unlike the 1e-9 tolerance scaleMarks uses.
const HouseStyle::MarkKind& classOf(const GaugeArtwork& g, double value) {
    for (const HouseStyle::MarkKind& c : g.style->markKinds) {
        if (c.values.empty() ||
            std::find(c.values.begin(), c.values.end(), value) != c.values.end()) {
            return c;
        }
    }
    return g.style->markKinds.back();
}

// Each mark's inner end and length by its kind, its outer end, its colour; and the right scale
// the pixel mirror image of the left.
void checkMarks(RuleLog& out, const GaugeArtwork& g, const Dib& dial, const Scales& s) {
    // Both rules pair marks with values, so incomplete scales fail them together.
    if (!s.complete()) {
        for (const RuleId rule : {RuleId::MarkRadii, RuleId::ScaleMirrorImage}) {
            out.add(rule, false, "the scales do not have one mark per value");
        }
        return;
    }
    {
        Faults f(FaultsShown);
        double lowest = 1e9;
        double highest = 0;
        for (std::size_t i = 0; i < s.values.size(); ++i) {
            const double v = s.values[i];
            const MeasuredMark& m = s.left[i];
            if (m.coloured) {
                continue; // the red mark has radii of its own
            }
            const HouseStyle::MarkKind& c = classOf(g, v);
            const double length = m.outerRadius - m.innerRadius;
            f(m.innerRadius >= c.inner.min && m.innerRadius <= c.inner.max,
              "mark " + number(v) + " starts at " + fixed(m.innerRadius, 1) + ", not " +
                  fixed(c.inner.min, 0) + " to " + fixed(c.inner.max, 0));
            f(length >= c.length.min && length <= c.length.max,
              "mark " + number(v) + " is " + fixed(length, 1) + " long, not " +
                  fixed(c.length.min, 1) + " to " + fixed(c.length.max, 1));
            f(g.style->outerEnd.holds(m.outerRadius), "mark " + number(v) + " ends at " +
                                                          fixed(m.outerRadius, 1) + ", not " +
                                                          rangeText(g.style->outerEnd));
            lowest = std::min(lowest, m.innerRadius);
            highest = std::max(highest, m.outerRadius);
            // White at its core; where it blends into the face, grey or blue-grey.
            Rgb brightest{0, 0, 0};
            bool blended = true;
            for (PixelPoint p : m.pixels) {
                const Rgb col = dial.colour(p.x, p.y);
                // blended stays true only if every pixel of the mark is grey or blue-grey,
                // including its brightest.
                blended = blended && isGreyOrBlueGrey(col);
                if (luminance(col) > luminance(brightest)) {
                    brightest = col;
                }
            }
            f(brightest == g.style->markColour && blended,
              "mark " + number(v) + " is " + colourText(brightest) + " at its brightest, not " +
                  colourText(g.style->markColour));
        }
        out.add(RuleId::MarkRadii, f.none(),
                f.detail("marks from " + fixed(lowest, 1) + " to " + fixed(highest, 1) +
                         " from the pivot, each within its kind's inner end and length"));
    }
    {
        Faults f(FaultsShown);
        // The right scale is the left one mirrored pixel for pixel about the pivot's column.
        std::set<std::pair<int, int>> left;
        std::set<std::pair<int, int>> right;
        for (const MeasuredMark& m : s.left) {
            for (PixelPoint p : m.pixels) {
                // Left pixels are mirrored about the pivot's column by x to 2 × pivot.x minus x:
                // with the pivot at column 151, column 100 maps to 202.
                left.insert({2 * g.pivot.x - p.x, p.y});
            }
        }
        for (const MeasuredMark& m : s.right) {
            for (PixelPoint p : m.pixels) {
                right.insert({p.x, p.y});
            }
        }
        // Only the white and red pixels: the edges blend into a face that is not mirrored.
        f(left == right, "the right scale's marks are not the mirror image of the left's");
        out.add(RuleId::ScaleMirrorImage, f.none(),
                f.detail("the right marks' ink is the left marks' mirrored about column " +
                         std::to_string(g.pivot.x)));
    }
}

// Every mark, red or white, casts a one-pixel shadow on its lower side: all along the mark, just
// beyond its own pixels on the side toward the bottom of the dial, a pixel darker than the face.
void checkMarkShadows(RuleLog& out, const GaugeArtwork& g, const Dib& dial, const Scales& s) {
    // The share of steps along a mark that must find a dark pixel beside it.
    constexpr double ShadowedShare = 0.8;
    // A shadow pixel must be at least 4 below the face grey's luminance.
    const double darkerThan = luminance(g.style->faceGrey) - 4;
    Faults f(FaultsShown);
    double leastShare = 1;
    int marks = 0;
    for (int side = 0; side < 2; ++side) {
        const std::vector<MeasuredMark>& list = side == 0 ? s.left : s.right;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const MeasuredMark& m = list[i];
            std::set<std::pair<int, int>> own;
            for (const PixelPoint p : m.pixels) {
                own.insert({p.x, p.y});
            }
            const double radians = m.bearing * std::numbers::pi / 180;
            const double ux = std::sin(radians);
            // (ux, uy) is the mark's outward direction on the screen, where y grows downward.
            const double uy = -std::cos(radians);
            // Across the mark, toward the bottom of the dial.
            const double nx = ux > 0 ? -uy : uy;
            const double ny = std::abs(ux);
            // Each step along the mark: is any pixel of the strip 1 to 3 pixels out on the lower
            // side dark?
            int samples = 0;
            int shadowed = 0;
            // The steps leave out one pixel at each end of the mark.
            for (double along = m.innerRadius + 1; along <= m.outerRadius - 1; along += 1) {
                // The centre of a 7 by 7 window placed 2 pixels out on the lower side; within it,
                // only pixels 1 to 3 across the mark and within 1 along it count.
                const double cx = g.pivot.x + along * ux + 2 * nx;
                const double cy = g.pivot.y + along * uy + 2 * ny;
                bool dark = false;
                for (int y = static_cast<int>(cy) - 3; y <= static_cast<int>(cy) + 3; ++y) {
                    for (int x = static_cast<int>(cx) - 3; x <= static_cast<int>(cx) + 3; ++x) {
                        const double dx = x - g.pivot.x;
                        const double dy = y - g.pivot.y;
                        const double a = dx * ux + dy * uy;
                        // a is the distance along the mark's line and c the distance across it,
                        // toward the bottom.
                        const double c = dx * nx + dy * ny;
                        dark = dark ||
                               (std::abs(a - along) <= 1 && c >= 1 && c <= 3 &&
                                !own.contains({x, y}) && luminance(dial.colour(x, y)) < darkerThan);
                    }
                }
                ++samples;
                shadowed += dark;
            }
            // A mark too short for any step scores 0 and fails.
            const double share = samples ? static_cast<double>(shadowed) / samples : 0;
            leastShare = std::min(leastShare, share);
            ++marks;
            const std::string name = std::string(side == 0 ? "left" : "right") + " mark " +
                                     (s.complete() ? number(s.values[i]) : std::to_string(i + 1));
            f(share >= ShadowedShare,
              name + " is shadowed along " + fixed(100 * share, 0) + "% of its lower side");
        }
    }
    f(marks > 0, "no marks");
    out.add(RuleId::MarkShadows, f.none(),
            f.detail(std::to_string(marks) + " marks, each with a pixel darker than " +
                     fixed(darkerThan, 0) + " below it along at least " +
                     fixed(100 * leastShare, 0) + "% of its length"));
}

void checkRedMark(RuleLog& out, const GaugeArtwork& g, const Dib& dial, const Scales& s) {
    std::vector<PixelPoint> left;
    std::vector<PixelPoint> right;
    for (int y = 0; y < DialSide; ++y) {
        for (int x = 0; x < DialSide; ++x) {
            const Rgb c = dial.colour(x, y);
            // With a red mark, only its exact colour is gathered; without one, any coloured ink
            // is, and the rule becomes that there is none.
            if (g.red() ? c == g.red()->colour : isColouredInk(c)) {
                (x < g.pivot.x ? left : right).push_back({x, y});
            }
        }
    }
    if (!g.red()) {
        out.add(RuleId::NoColouredMarks, left.empty() && right.empty(),
                left.empty() && right.empty()
                    ? "no coloured pixel"
                    : std::to_string(left.size() + right.size()) + " coloured pixels");
        return;
    }
    const HouseStyle::RedMark& red = *g.red();
    const double redValue = *g.redLine;
    Faults f(FaultsShown);
    for (const auto* side : {&left, &right}) {
        const bool isLeft = side == &left;
        const std::string name = isLeft ? "left" : "right";
        f(static_cast<int>(side->size()) == red.pixels,
          name + " red mark has " + std::to_string(side->size()) + " pixels, not " +
              std::to_string(red.pixels));
        for (PixelPoint p : *side) {
            // Right pixels are mirrored onto the left side, so one box serves both scales.
            const int x = isLeft ? p.x : 2 * g.pivot.x - p.x;
            f(x >= red.left && x <= red.right && p.y >= red.top && p.y <= red.bottom,
              name + " red pixel " + pointText(p) + " lies outside its box");
            f(red.distances.holds(distanceFrom(g.pivot, p.x, p.y)),
              name + " red pixel " + pointText(p) + " lies " +
                  fixed(distanceFrom(g.pivot, p.x, p.y), 1) + " from the pivot");
            // In the shared palette, red must come from entry 254, the shared table's red.
            f(!g.sharedPalette() || dial.at(p.x, p.y) == 254,
              "red pixel " + pointText(p) + " is not entry 254");
        }
    }
    std::string where;
    if (s.complete()) {
        // The index of the red line's value among the marks.
        const auto index =
            static_cast<std::size_t>(std::lround((redValue - g.firstValue) / g.step));
        const bool redAtValue = s.left[index].coloured && s.right[index].coloured;
        const auto reds = std::count_if(s.left.begin(), s.left.end(),
                                        [](const MeasuredMark& m) { return m.coloured; });
        // The red mark must be the mark at the red line on both sides, and the only coloured mark
        // on the left.
        f(redAtValue && reds == 1, "the red mark is not the mark at " + number(redValue));
        where = " at " + fixed(s.left[index].bearing) + " and " + fixed(s.right[index].bearing) +
                " degrees";
    }
    out.add(RuleId::RedMark, f.none(),
            f.detail(std::to_string(left.size()) + " + " + std::to_string(right.size()) +
                     " pixels of " + colourText(red.colour) + " at " + number(redValue) + where));
}

void checkNumerals(RuleLog& out, const GaugeArtwork& g, const Dib& dial, const Scales& s) {
    if (!s.complete()) {
        out.add(RuleId::Numerals, false, "the scales do not have one mark per value");
        return;
    }
    struct Label {
        double bearing;
        std::vector<PixelPoint> pixels;
        // The box starts inverted, so the first pixel assigned sets it.
        PixelBox box{1000, 1000, -1, -1};
    };
    Faults f(FaultsShown);
    std::string measured;
    std::vector<Label> sides[2];
    for (int side = 0; side < 2; ++side) {
        const std::vector<MeasuredMark>& marks = side == 0 ? s.left : s.right;
        for (std::size_t i = 0; i < s.values.size(); ++i) {
            // For example, with first value 0 and label step 2, marks 0, 2, 4 and so on get
            // numerals.
            const double ratio = (s.values[i] - g.firstValue) / g.labelStep;
            if (std::abs(ratio - std::round(ratio)) < 1e-9) {
                sides[side].push_back({marks[i].bearing, {}, {1000, 1000, -1, -1}});
            }
        }
        // Each white piece beyond the marks belongs to the numeral of the nearest bearing.
        std::vector<PixelPoint> pixels;
        for (const MeasuredMark& piece : s.numeralPieces[side]) {
            pixels.insert(pixels.end(), piece.pixels.begin(), piece.pixels.end());
        }
        for (const auto [x, y] : pixels) {
            const double b = bearingFrom(g.pivot, x, y);
            // The first value always gives ratio 0 and complete scales have values, so each side
            // has at least one label.
            Label* nearest = &sides[side].front();
            for (Label& label : sides[side]) {
                // The nearest label by bearing, with differences wrapped to the range from -180 to
                // 180; ties go to the earlier label.
                if (std::abs(std::remainder(b - label.bearing, 360.0)) <
                    std::abs(std::remainder(b - nearest->bearing, 360.0))) {
                    nearest = &label;
                }
            }
            nearest->pixels.push_back({x, y});
            nearest->box = {std::min(nearest->box.left, x), std::min(nearest->box.top, y),
                            std::max(nearest->box.right, x), std::max(nearest->box.bottom, y)};
        }
        for (std::size_t k = 0; k < sides[side].size(); ++k) {
            const Label& label = sides[side][k];
            const std::string name =
                std::string(side == 0 ? "left" : "right") + " numeral " + std::to_string(k + 1);
            if (label.pixels.empty()) {
                f(false, name + " is missing");
                continue;
            }
            const double cx = (label.box.left + label.box.right) / 2.0;
            const double cy = (label.box.top + label.box.bottom) / 2.0;
            const double radius = distanceFrom(g.pivot, cx, cy);
            // The signed wrapped offset of the numeral's centre from its mark's bearing.
            const double off = std::remainder(bearingFrom(g.pivot, cx, cy) - label.bearing, 360.0);
            f(g.style->numeralRadius.holds(radius), name + " is centred " + fixed(radius, 1) +
                                                        " from the pivot, not " +
                                                        rangeText(g.style->numeralRadius));
            f(std::abs(off) <= g.style->numeralBearingTolerance,
              name + " is " + fixed(off, 1) + " degrees off its mark's bearing");
            f(g.style->numeralHeight.holds(label.box.height()),
              name + " is " + std::to_string(label.box.height()) + " pixels high");
            const auto brightest = std::max_element(
                label.pixels.begin(), label.pixels.end(), [&](PixelPoint a, PixelPoint b) {
                    return luminance(dial.colour(a.x, a.y)) < luminance(dial.colour(b.x, b.y));
                });
            const Rgb colour = dial.colour(brightest->x, brightest->y);
            f(colour == g.style->numeralColour, name + " is " + colourText(colour) +
                                                    " at its brightest, not " +
                                                    colourText(g.style->numeralColour));
            if (side == 0) {
                // Only the left numerals are listed in the detail.
                measured += (measured.empty() ? "" : ", ") + fixed(radius, 1) + "/" + fixed(off, 1);
            }
        }
    }
    // Upright on both sides: each right numeral is its left twin moved, not mirrored.
    for (std::size_t k = 0; k < sides[0].size() && k < sides[1].size(); ++k) {
        const Label& l = sides[0][k];
        const Label& r = sides[1][k];
        if (l.pixels.empty() || r.pixels.empty()) {
            continue;
        }
        std::set<std::pair<int, int>> rightSet;
        for (PixelPoint p : r.pixels) {
            // Both numerals are taken relative to the top-left of their boxes. Each left pixel is
            // counted when found at the same offset on the right (moved) and when found flipped
            // across its box (mirrored).
            rightSet.insert({p.x - r.box.left, p.y - r.box.top});
        }
        int moved = 0;
        int mirrored = 0;
        for (PixelPoint p : l.pixels) {
            moved += rightSet.count({p.x - l.box.left, p.y - l.box.top});
            mirrored += rightSet.count({l.box.right - p.x, p.y - l.box.top});
        }
        // Dividing by the larger pixel count makes extra or missing pixels lower the overlap: 90
        // matches out of 100 pixels give 90%.
        const double overlap = static_cast<double>(moved) /
                               static_cast<double>(std::max(l.pixels.size(), r.pixels.size()));
        f(overlap >= 0.9 && moved >= mirrored, "right numeral " + std::to_string(k + 1) +
                                                   " is not its left twin upright (" +
                                                   fixed(100 * overlap, 0) + "% alike)");
    }
    out.add(RuleId::Numerals, f.none(),
            f.detail(std::to_string(sides[0].size()) + " on each scale, upright, " +
                     colourText(g.style->numeralColour) +
                     " at their brightest; left centres (distance/degrees off): " + measured));
}

std::string turnText(double counterClockwise) {
    // Positive angles are counter-clockwise, and the text gives the size with its direction.
    return counterClockwise >= 0 ? fixed(counterClockwise) + " degrees counter-clockwise of"
                                 : fixed(-counterClockwise) + " degrees clockwise of";
}

std::string signedText(double v) {
    return (v >= 0 ? "+" : "") + fixed(v);
}

// The bearing at which a table puts a value: linear between the neighbouring points whose
// values enclose it. Nothing beyond the table's values.
std::optional<double> tableBearing(PixelPoint pivot, std::vector<CalibrationPoint> table,
                                   double value) {
    // The table arrives as a copy, so sorting it by value leaves the caller's table as it was.
    std::sort(table.begin(), table.end(), [](const CalibrationPoint& a, const CalibrationPoint& b) {
        return a.dialValue < b.dialValue;
    });
    // Values outside the table's range, and tables of fewer than two points, give no bearing
    // rather than an extrapolated one.
    if (table.size() < 2 || value < table.front().dialValue || value > table.back().dialValue) {
        return std::nullopt;
    }
    std::size_t upper = 1;
    // upper stops at the first point whose value is not below the given one, or at the last point:
    // with values 0, 50 and 100 and value 70, upper is 2, and the bearing lies 0.4 of the way from
    // 50's bearing to 100's.
    while (upper + 1 < table.size() && table[upper].dialValue < value) {
        ++upper;
    }
    const CalibrationPoint& a = table[upper - 1];
    const CalibrationPoint& b = table[upper];
    const double from = bearingFrom(pivot, a.point.x, a.point.y);
    const double to = bearingFrom(pivot, b.point.x, b.point.y);
    // For example, bearings 200 and 240 at fraction 0.4 give 216.
    return from + (to - from) * (value - a.dialValue) / (b.dialValue - a.dialValue);
}

// How far a mark stands from the next one on the side that `counterClockwise` points to: a needle
// that stays within it reads nearer its own mark's graduation than the next.
double graduation(const std::vector<MeasuredMark>& marks, std::size_t index, bool leftSide,
                  double counterClockwise) {
    // Counter-clockwise is toward lower values on the left scale, higher on the right.
    const bool towardLower = (counterClockwise > 0) == leftSide;
    std::optional<std::size_t> next;
    if (towardLower && index > 0) {
        next = index - 1;
    } else if (!towardLower && index + 1 < marks.size()) {
        next = index + 1;
    } else if (marks.size() > 1) {
        next = index > 0 ? index - 1 : index + 1;
    }
    return next ? std::abs(marks[*next].bearing - marks[index].bearing) : 0;
}

const char* sideName(bool leftSide) {
    return leftSide ? "left" : "right";
}

// Why marks may have gone unseen: what counts as ink, and the brightest pixel of the side where
// they were sought (from which dim marks are told at once).
std::string inkSought(const GaugeArtwork& g, const std::optional<Rgb>& brightest) {
    std::string text = "; marks are counted where their ink is at least " +
                       fixed(InkBrightness, 0) +
                       " bright (the mean of red, green and blue) or a strong colour (channels " +
                       std::to_string(InkColourSpread) + " apart), " +
                       rangeText(g.measuredBetween) + " pixels from the pivot";
    if (!brightest) {
        return text + ", and no pixel of the dial lies there";
    }
    return text + "; the brightest pixel there is " + colourText(*brightest) + ", " +
           fixed(luminance(*brightest), 0) + " bright";
}

void checkScaleMarks(RuleLog& out, const GaugeArtwork& g, const Scales& s) {
    Faults f(FaultsShown);
    // A described scale needs exactly one mark per value on each side. An undescribed one needs at
    // least two on the left and as many on the right, since its values were inferred from the left
    // count.
    if (g.scaleDescribed) {
        f(s.left.size() == s.values.size(),
          "left scale has " + std::to_string(s.left.size()) + " marks, not " +
              std::to_string(s.values.size()) +
              (s.left.size() < s.values.size() ? inkSought(g, s.brightest[0]) : ""));
        f(s.right.size() == s.values.size(),
          "right scale has " + std::to_string(s.right.size()) + " marks, not " +
              std::to_string(s.values.size()) +
              (s.right.size() < s.values.size() ? inkSought(g, s.brightest[1]) : ""));
    } else {
        f(s.left.size() >= 2, "left scale has " + std::to_string(s.left.size()) + " marks");
        f(s.right.size() == s.left.size(), "the right scale has " + std::to_string(s.right.size()) +
                                               " marks, the left " + std::to_string(s.left.size()));
    }
    const std::string values = s.values.empty()
                                   ? std::string()
                                   : ", " + number(s.values.front()) + " to " +
                                         number(s.values.back()) + " every " + number(s.step) +
                                         (g.scaleDescribed ? "" : " (read as even steps)");
    out.add(RuleId::ScaleMarks, f.none(),
            f.detail(std::to_string(s.values.size()) + " marks on each scale" + values));
}

// Every mark stands where the side's table puts its value: within the described tolerance, or
// else nearer its own graduation than the next.
void checkMarkBearings(RuleLog& out, const GaugeArtwork& g, const Scales& s) {
    if (!s.complete()) {
        out.add(RuleId::MarkBearings, false, "the scales do not have one mark per value");
        return;
    }
    Faults f(FaultsShown);
    std::string detail;
    std::vector<RuleFigure> figures;
    for (const bool leftSide : {true, false}) {
        const std::optional<LineUpSide>& expected = leftSide ? g.leftLineUp : g.rightLineUp;
        const auto& table = leftSide ? g.leftTable : g.rightTable;
        const auto& marks = leftSide ? s.left : s.right;
        // A side is skipped when its description gives it no mark tolerance, or when the module
        // has no table for it.
        if ((expected && !expected->marks) || table.empty()) {
            continue;
        }
        double worst = 0;
        std::string each;
        for (std::size_t i = 0; i < s.values.size(); ++i) {
            // Values beyond the table's range have no bearing and are not checked.
            const auto bearing = tableBearing(g.pivot, table, s.values[i]);
            if (!bearing) {
                continue;
            }
            const double error = marks[i].bearing - *bearing;
            const double tolerance =
                expected ? *expected->marks : graduation(marks, i, leftSide, error);
            worst = std::max(worst, std::abs(error));
            each += (each.empty() ? "" : ", ") + number(s.values[i]) + ": " + signedText(error);
            f(std::abs(error) <= tolerance,
              std::string(sideName(leftSide)) + " mark " + number(s.values[i]) + " stands at " +
                  fixed(marks[i].bearing) + ", " + fixed(error) +
                  " degrees from the table's bearing (at most " + fixed(tolerance) + ")");
        }
        detail += std::string(detail.empty() ? "" : "; ") + sideName(leftSide) + " marks within " +
                  fixed(worst) + " degrees of the bearings the " + sideName(leftSide) +
                  " table gives (" + each + ")";
        figures.push_back({std::string(sideName(leftSide)) + "-most-degrees-off", worst});
    }
    out.add(RuleId::MarkBearings, f.none(), f.detail(detail), std::move(figures));
}

// Each point of a side's table against its value's printed mark.
void checkTableOnMarks(RuleLog& out, const GaugeArtwork& g, const Scales& s, bool leftSide) {
    const RuleId rule = leftSide ? RuleId::LeftTableOnMarks : RuleId::RightTableOnMarks;
    const auto& table = leftSide ? g.leftTable : g.rightTable;
    const auto& marks = leftSide ? s.left : s.right;
    const std::optional<LineUpSide>& expected = leftSide ? g.leftLineUp : g.rightLineUp;
    if (table.empty()) {
        out.add(rule, false,
                std::string("the module has no needle whose table ") +
                    (leftSide ? "rises" : "falls") + " clockwise");
        return;
    }
    if (!s.complete()) {
        out.add(rule, false, "the scales do not have one mark per value");
        return;
    }
    Faults f(FaultsShown);
    std::string report;
    double worst = 0; // degrees between a point and its mark's centre line, either way
    for (const CalibrationPoint& p : table) {
        const std::string name = number(p.dialValue) + " at " + pointText(p.point);
        // The point's value must be one of the printed marks' values.
        const auto index = s.indexOf(p.dialValue);
        if (!index) {
            f(false, name + " has no printed mark of its value");
            continue;
        }
        const MeasuredMark& m = marks[*index];
        // Counter-clockwise is toward smaller bearings on either side.
        const double offset = m.bearing - bearingFrom(g.pivot, p.point.x, p.point.y);
        report += (report.empty() ? "" : ", ") + number(p.dialValue) + ": " + signedText(offset);
        worst = std::max(worst, std::abs(offset));
        // Undescribed: the offset must stay smaller than the gap to the next mark in the direction
        // it turns toward.
        if (!expected) {
            const double gap = graduation(marks, *index, leftSide, offset);
            f(std::abs(offset) < gap, name + " is " + turnText(offset) +
                                          " its mark's centre line, as far as the next mark (" +
                                          fixed(gap) + ")");
            continue;
        }
        // Described: the offset must lie in the range given, and where asked, the point must also
        // lie on its mark's ink and between its ends.
        f(expected->counterClockwise.holds(offset),
          name + " is " + turnText(offset) + " its mark's centre line, not " +
              rangeText(expected->counterClockwise) + " counter-clockwise");
        if (expected->onMark) {
            const double d = distanceFrom(g.pivot, p.point.x, p.point.y);
            // The point is on the mark only if its own pixel is one of the mark's ink pixels.
            const bool onInk = std::any_of(m.pixels.begin(), m.pixels.end(),
                                           [&](PixelPoint q) { return q == p.point; });
            f(onInk, name + " is not on the ink of its mark");
            f(d >= m.innerRadius && d <= m.outerRadius, name + " lies beyond its mark's ends");
        }
    }
    out.add(rule, f.none(),
            f.detail("degrees counter-clockwise of the mark centre line (" +
                     (expected ? rangeText(expected->counterClockwise)
                               : std::string("less than the next mark")) +
                     ") " + report),
            {{"most-degrees-off", worst}});
}

std::optional<Dib> readBitmap(const Resource* resource, const std::string& what,
                              std::string& error) {
    if (!resource) {
        error = "no " + what + " resource";
        return std::nullopt;
    }
    // A parse failure becomes the rule's message instead of stopping the other checks.
    try {
        return parseDib(resource->data, what);
    } catch (const std::exception& e) {
        error = e.what();
        return std::nullopt;
    }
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
            // Each bitmap's resolution must equal the style's on both axes; a missing bitmap fails
            // with its own message.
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
    // The needle rules index up to column 89, row 12 and entry 255, so they run only on a bitmap
    // of that shape.
    if (needle && needle->width == 90 && needle->height == 13 && needle->palette.size() == 256) {
        checkNeedleShape(out, *needle);
        checkNeedleColours(out, *needle);
    } else {
        out.add(RuleId::NeedleShape, false, "not a 90 x 13 bitmap of 256 colours");
        out.add(RuleId::NeedleColourTable, false, "not a 90 x 13 bitmap of 256 colours");
    }
    // scales is null unless the dial was measured and has the house size, which every dial rule
    // below assumes.
    if (!dial || !scales) {
        out.add(RuleId::DialArtwork, false, "the dial is not a 302 x 302 bitmap of 256 colours");
        return;
    }
    checkDialColourTable(out, g, *dial, needle);
    checkDialColoursUsed(out, g, *dial);
    checkSurround(out, g, *dial);
    // The hub's reach is found once and shared by the face and band rules.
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

// The module's needles, told apart by their tables: a left scale rises clockwise, a right one
// falls. The pivot is the first needle's; both needles of a gauge share it.
GaugeArtwork artworkFromModule(const GaugeDescription* gauge,
                               const std::vector<NeedleTable>& needles) {
    PixelPoint pivot;
    std::vector<CalibrationPoint> left, right;
    for (const NeedleTable& needle : needles) {
        // Needles with fewer than two points are skipped; the first needle that rises fills the
        // left table and the first that falls fills the right, and any later ones are ignored.
        if (needle.points.size() < 2) {
            continue;
        }
        // The direction comes from the first and last values; equal values count as falling.
        const bool rises = needle.points.back().dialValue > needle.points.front().dialValue;
        auto& side = rises ? left : right;
        if (side.empty()) {
            side = needle.points;
            // Only while a side is still empty is the pivot set, so it comes from the first needle
            // kept.
            if (left.empty() || right.empty()) {
                pivot = needle.pivot;
            }
        }
    }
    // With no needle kept, both tables stay empty and lineUpStop ends the checks.
    return artworkFor(gauge, pivot, std::move(left), std::move(right));
}

// The module's bitmaps as read once, for every rule that looks at them.
struct ArtworkBitmaps {
    const Resource* dialResource = nullptr;
    const Resource* needleResource = nullptr;
    std::optional<Dib> dial, needle;
    std::string dialError, needleError; // why a bitmap could not be read
    PixelPoint dialSize;                // the size the dial should have
    PixelPoint needleSize{90, 13};      // and the needle
    bool dialShaped = false;            // of that size, with a full colour table
};

ArtworkBitmaps readBitmaps(const PeImage& image, const GaugeDescription* gauge) {
    ArtworkBitmaps b;
    b.dialResource = image.findResource(BitmapType, DialId);
    b.needleResource = image.findResource(BitmapType, NeedleId);
    b.dial = readBitmap(b.dialResource, image.name() + " dial bitmap 4096", b.dialError);
    b.needle = readBitmap(b.needleResource, image.name() + " needle bitmap 8192", b.needleError);
    // A described gauge's dial has the described size; any other dial its own.
    b.dialSize = gauge    ? gauge->dialSize
                 : b.dial ? PixelPoint{b.dial->width, b.dial->height}
                          : PixelPoint{DialSide, DialSide};
    if (gauge) {
        b.needleSize = gauge->needleSize;
    }
    b.dialShaped = b.dial && b.dial->width == b.dialSize.x && b.dial->height == b.dialSize.y &&
                   b.dial->palette.size() == 256;
    return b;
}

void checkBitmapResources(RuleLog& out, const PeImage& image) {
    Faults f(FaultsShown);
    // A multiset, so that duplicate ids make it unequal: two bitmaps with id 4096 fail the rule.
    std::multiset<uint32_t> ids;
    for (const Resource& r : image.resources()) {
        if (r.type != BitmapType) {
            continue;
        }
        ids.insert(r.id);
        f(r.language == EnglishUnitedStates, "bitmap " + std::to_string(r.id) + " is in language " +
                                                 std::to_string(r.language) + ", not 1033");
    }
    f(ids == std::multiset<uint32_t>{DialId, NeedleId},
      "bitmap resources are " + std::to_string(ids.size()) +
          (ids.empty() ? "" : " (" + std::to_string(*ids.begin()) + ", ...)") +
          ", not exactly 4096 and 8192");
    out.add(RuleId::BitmapResources, f.none(),
            f.detail("bitmaps 4096 (dial) and 8192 (needle), language 1033"));
}

void checkPureBlackRule(RuleLog& out, const ArtworkBitmaps& b) {
    Faults f(FaultsShown);
    if (b.dial) {
        checkPureBlack(f, *b.dial, "dial");
    }
    if (b.needle) {
        checkPureBlack(f, *b.needle, "needle");
    }
    // A bitmap that cannot be read also fails this rule.
    f(b.dial && b.needle, "a bitmap cannot be read");
    out.add(RuleId::PureBlackOnlyWhereTransparent, f.none(),
            f.detail("entry 0 is (0, 0, 0), and every pure black pixel uses it"));
}

// Why the dial cannot be lined up with the module's tables, or nothing when it can: the marks
// are measured about the module's own pivot, against its own tables.
std::optional<std::string> lineUpStop(const GaugeArtwork& g, const ArtworkBitmaps& b,
                                      bool anyNeedle) {
    const PixelPoint size = b.dialSize;
    const bool pivotOnDial =
        g.pivot.x >= 0 && g.pivot.y >= 0 && g.pivot.x < size.x && g.pivot.y < size.y;
    // Both a rising and a falling table are needed before the pivot is even looked at.
    if (g.leftTable.empty() || g.rightTable.empty()) {
        return "the module's calibration tables could not be read: " +
               std::string(anyNeedle ? "no table" : "no needle") +
               " with a rising and one with a falling scale";
    }
    if (!pivotOnDial) {
        return "the needles' pivot " + pointText(g.pivot) + " lies outside the " + sizeText(size) +
               " dial";
    }
    return std::nullopt;
}

// The line-up rules; the scales they measured, for the house style, when the dial could be.
std::optional<Scales> checkLineUp(RuleLog& out, const GaugeArtwork& g, const ArtworkBitmaps& b) {
    // A dial of the wrong size or without a full colour table is not measured, and no line-up rule
    // runs.
    if (!b.dialShaped) {
        out.add(RuleId::DialCanBeMeasured, false,
                b.dial ? "the dial is not an 8-bit bitmap of 256 colours" : b.dialError);
        return std::nullopt;
    }
    Scales scales = measureScales(g, *b.dial);
    checkScaleMarks(out, g, scales);
    checkMarkBearings(out, g, scales);
    checkTableOnMarks(out, g, scales, true);
    checkTableOnMarks(out, g, scales, false);
    return scales;
}

void checkHouseStyleRules(RuleLog& out, const GaugeDescription* gauge, const GaugeArtwork& g,
                          const ArtworkBitmaps& b, const std::optional<Scales>& scales) {
    if (!gauge) {
        out.notApplicable(RuleId::HouseStyle, "the gauge has no description");
    } else if (!g.style) {
        out.notApplicable(RuleId::HouseStyle, gauge->file.string() + " has no house style");
    } else {
        // The dial rules need the house size as well as measured scales; otherwise only the
        // resolution and needle rules run.
        const bool houseSized = scales && b.dial->width == DialSide && b.dial->height == DialSide;
        checkHouseStyle(out, g, b.dial ? &*b.dial : nullptr, b.needle ? &*b.needle : nullptr,
                        houseSized ? &*scales : nullptr);
    }
}

} // namespace

void checkArtwork(const PeImage& image, const GaugeDescription* gauge,
                  const std::vector<NeedleTable>& needles, RuleLog& out) {
    // The resource, format and pure black rules run on every module; the line-up and house-style
    // rules run only after lineUpStop finds nothing in their way.
    checkBitmapResources(out, image);
    const ArtworkBitmaps b = readBitmaps(image, gauge);
    checkFormat(out, RuleId::DialBitmapFormat, b.dialResource, b.dial, b.dialError,
                {"dial bitmap 4096", b.dialSize.x, b.dialSize.y});
    checkFormat(out, RuleId::NeedleBitmapFormat, b.needleResource, b.needle, b.needleError,
                {"needle bitmap 8192", b.needleSize.x, b.needleSize.y});
    checkPureBlackRule(out, b);

    const GaugeArtwork g = artworkFromModule(gauge, needles);
    // Without the module's tables there is nothing to line up, and the dial's look cannot be
    // measured either.
    if (const auto stop = lineUpStop(g, b, !needles.empty())) {
        out.add(RuleId::LineUp, false, *stop);
        if (gauge) {
            out.add(RuleId::HouseStyle, false, *stop);
        } else {
            out.notApplicable(RuleId::HouseStyle, "the gauge has no description");
        }
        return;
    }
    const std::optional<Scales> scales = checkLineUp(out, g, b);
    checkHouseStyleRules(out, gauge, g, b, scales);
}

} // namespace panelhost
