// The artwork rules: what the host needs of every gauge's bitmaps (resources, formats,
// transparency), for the bitmaps the module's own elements name, at the sizes its description
// states (or, for a gauge without one, their own). Then the line-up and house-style rules, each
// group in a file of its own, over the same bitmaps.
#include "check/artwork_rules.h"

#include "check/dial_artwork.h"
#include "rules/rule_text.h"

#include <algorithm>
#include <set>

namespace panelhost {

namespace {

constexpr uint32_t BitmapType = 2;
constexpr uint32_t EnglishUnitedStates = 1033;

} // namespace

std::string colourText(Rgb c) {
    return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) +
           ")";
}

bool isGrey(Rgb c) {
    return c.r == c.g && c.g == c.b;
}

bool isGreyOrBlueGrey(Rgb c) {
    return isGrey(c) || (c.b >= c.g && c.g >= c.r);
}

std::string rangeText(Range r) {
    return fixed(r.min, 1) + " to " + fixed(r.max, 1);
}

namespace {

// The marks of a scale lie among the table points' distances and a little beyond, where the
// numerals are; its left bearings cover both tables' (the right ones mirrored), with room for
// marks past the ends.
void seekAroundTables(GaugeArtwork& g) {
    double nearest = 1e9, furthest = 0, first = 360, last = 0;
    for (const auto* table : {&g.leftTable, &g.rightTable}) {
        for (const CalibrationPoint& p : *table) {
            const double d = distanceFrom(g.pivot, p.point.x, p.point.y);
            const double b = bearingFrom(g.pivot, p.point.x, p.point.y);
            const double left = table == &g.leftTable ? b : 360.0 - b;
            nearest = std::min(nearest, d);
            furthest = std::max(furthest, d);
            first = std::min(first, left);
            last = std::max(last, left);
        }
    }
    g.measuredBetween = {nearest - 15, furthest + 40};
    g.scaleBearings = {std::max(first - 15, 181.0), std::min(last + 15, 359.0)};
    g.marksStartWithin = furthest + 5;
}

GaugeArtwork artworkFor(const GaugeDescription* gauge, PixelPoint pivot,
                        std::vector<CalibrationPoint> leftTable,
                        std::vector<CalibrationPoint> rightTable) {
    GaugeArtwork g;
    g.pivot = pivot;
    g.leftTable = std::move(leftTable);
    g.rightTable = std::move(rightTable);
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
    g.style = gauge->houseStyle;
    g.dialSize = gauge->dialSize;
    g.needleSize = gauge->needleSize;
    g.redLine = scale.redLine;
    return g;
}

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
    const uint32_t stride = static_cast<uint32_t>((expected.width + 3) & ~3);
    const uint32_t resourceSize = 40 + 256 * 4 + stride * static_cast<uint32_t>(expected.height);
    Faults f(FaultsShown);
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

std::optional<Dib> readBitmap(const Resource* resource, const std::string& what,
                              std::string& error) {
    if (!resource) {
        error = "no " + what + " resource";
        return std::nullopt;
    }
    try {
        return parseDib(resource->data, what);
    } catch (const std::exception& e) {
        error = e.what();
        return std::nullopt;
    }
}

// The module's needles, told apart by their tables: a left scale rises clockwise, a right one
// falls. The pivot is the first needle's; both needles of a gauge share it.
GaugeArtwork artworkFromModule(const GaugeDescription* gauge,
                               const std::vector<NeedleTable>& needles) {
    PixelPoint pivot;
    std::vector<CalibrationPoint> left, right;
    for (const NeedleTable& needle : needles) {
        if (needle.points.size() < 2) {
            continue;
        }
        const bool rises = needle.points.back().dialValue > needle.points.front().dialValue;
        auto& side = rises ? left : right;
        if (side.empty()) {
            side = needle.points;
            if (left.empty() || right.empty()) {
                pivot = needle.pivot;
            }
        }
    }
    return artworkFor(gauge, pivot, std::move(left), std::move(right));
}

std::string bitmapName(const char* what, uint32_t id) {
    return std::string(what) + " bitmap " + std::to_string(id);
}

// The bitmaps the module's elements name. A described gauge's have the described sizes; any
// other gauge's their own.
ArtworkBitmaps readBitmaps(const PeImage& image, const GaugeDescription* gauge,
                           const ModuleArtwork& module) {
    ArtworkBitmaps b;
    b.dialId = module.dialBitmap;
    b.needleId = module.needleBitmap;
    b.dialResource = image.findResource(BitmapType, b.dialId);
    b.needleResource = image.findResource(BitmapType, b.needleId);
    b.dial =
        readBitmap(b.dialResource, image.name() + " " + bitmapName("dial", b.dialId), b.dialError);
    b.needle = readBitmap(b.needleResource, image.name() + " " + bitmapName("needle", b.needleId),
                          b.needleError);
    const auto ownSize = [](const std::optional<Dib>& dib) {
        return dib ? PixelPoint{dib->width, dib->height} : PixelPoint{};
    };
    b.dialSize = gauge ? gauge->dialSize : ownSize(b.dial);
    b.needleSize = gauge ? gauge->needleSize : ownSize(b.needle);
    b.dialShaped = b.dial && b.dial->width == b.dialSize.x && b.dial->height == b.dialSize.y &&
                   b.dial->palette.size() == 256;
    return b;
}

// The module carries exactly the bitmaps its elements draw: the dial's and the needles' one.
void checkBitmapResources(RuleLog& out, const PeImage& image, const ModuleArtwork& module) {
    Faults f(FaultsShown);
    std::multiset<uint32_t> ids;
    for (const Resource& r : image.resources()) {
        if (r.type != BitmapType) {
            continue;
        }
        ids.insert(r.id);
        f(r.language == EnglishUnitedStates, "bitmap " + std::to_string(r.id) + " is in language " +
                                                 std::to_string(r.language) + ", not 1033");
    }
    const std::string named =
        std::to_string(module.dialBitmap) + " and " + std::to_string(module.needleBitmap);
    f(module.dialBitmap != module.needleBitmap,
      "the dial and the needles name one bitmap, " + std::to_string(module.dialBitmap));
    f(ids == std::multiset<uint32_t>{module.dialBitmap, module.needleBitmap},
      "bitmap resources are " + std::to_string(ids.size()) +
          (ids.empty() ? "" : " (" + std::to_string(*ids.begin()) + ", ...)") + ", not exactly " +
          named + ", the bitmaps the dial and the needles name");
    out.add(RuleId::BitmapResources, f.none(),
            f.detail("bitmaps " + std::to_string(module.dialBitmap) + " (dial) and " +
                     std::to_string(module.needleBitmap) + " (needle), language 1033"));
}

void checkPureBlackRule(RuleLog& out, const ArtworkBitmaps& b) {
    Faults f(FaultsShown);
    if (b.dial) {
        checkPureBlack(f, *b.dial, "dial");
    }
    if (b.needle) {
        checkPureBlack(f, *b.needle, "needle");
    }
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

} // namespace

void checkArtwork(const PeImage& image, const GaugeDescription* gauge, const ModuleArtwork& module,
                  RuleLog& out) {
    const std::vector<NeedleTable>& needles = module.needles;
    checkBitmapResources(out, image, module);
    const ArtworkBitmaps b = readBitmaps(image, gauge, module);
    const std::string dialName = bitmapName("dial", b.dialId);
    const std::string needleName = bitmapName("needle", b.needleId);
    checkFormat(out, RuleId::DialBitmapFormat, b.dialResource, b.dial, b.dialError,
                {dialName.c_str(), b.dialSize.x, b.dialSize.y});
    checkFormat(out, RuleId::NeedleBitmapFormat, b.needleResource, b.needle, b.needleError,
                {needleName.c_str(), b.needleSize.x, b.needleSize.y});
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
