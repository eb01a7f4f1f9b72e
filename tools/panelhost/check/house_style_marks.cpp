// The house-style rules of the printed scale: each mark's radii and colour, the right scale the
// left's mirror image, the marks' shadows, the red mark and the numerals. (The dial's face,
// surround, palette and needle are in house_style_rules.cpp.)
#include "check/dial_artwork.h"
#include "rules/rule_text.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>

namespace panelhost {

namespace {

// Returns the first kind whose value list is empty or holds the value by exact equality, so an
// empty list acts as a catch-all and list order decides. With no match it falls back to the last
// kind, so markKinds must not be empty.
const HouseStyle::MarkKind& classOf(const GaugeArtwork& g, double value) {
    for (const HouseStyle::MarkKind& c : g.style->markKinds) {
        if (c.values.empty() ||
            std::find(c.values.begin(), c.values.end(), value) != c.values.end()) {
            return c;
        }
    }
    return g.style->markKinds.back();
}

// Each mark's inner end and length by its kind, its outer end, its colour.
void checkMarkRadii(RuleLog& out, const GaugeArtwork& g, const Dib& dial, const Scales& s) {
    Faults f(FaultsShown);
    // These start at extremes so the first checked mark sets both. If every mark is coloured, the
    // summary reports 1e9 and 0.
    double lowest = 1e9;
    double highest = 0;
    for (std::size_t i = 0; i < s.values.size(); ++i) {
        const double v = s.values[i];
        // s.left is indexed by the value's position; this is valid only because checkMarks calls
        // this after confirming the scales are complete. The right scale is covered by the mirror
        // check instead.
        const MeasuredMark& m = s.left[i];
        if (m.coloured) {
            continue; // the red mark has radii of its own
        }
        const HouseStyle::MarkKind& c = classOf(g, v);
        // A length measured between pixel centres, so a mark three pixels deep along its bearing
        // measures about 2.
        const double length = m.outerRadius - m.innerRadius;
        f(m.innerRadius >= c.inner.min && m.innerRadius <= c.inner.max,
          "mark " + number(v) + " starts at " + fixed(m.innerRadius, 1) + ", not " +
              fixed(c.inner.min, 0) + " to " + fixed(c.inner.max, 0));
        f(length >= c.length.min && length <= c.length.max,
          "mark " + number(v) + " is " + fixed(length, 1) + " long, not " + fixed(c.length.min, 1) +
              " to " + fixed(c.length.max, 1));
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
            blended = blended && isGreyOrBlueGrey(col);
            if (luminance(col) > luminance(brightest)) {
                brightest = col;
            }
        }
        // Passes only when the brightest pixel exactly equals the style's mark colour and every
        // pixel passed the grey test.
        f(brightest == g.style->markColour && blended,
          "mark " + number(v) + " is " + colourText(brightest) + " at its brightest, not " +
              colourText(g.style->markColour));
    }
    out.add(RuleId::MarkRadii, f.none(),
            f.detail("marks from " + fixed(lowest, 1) + " to " + fixed(highest, 1) +
                     " from the pivot, each within its kind's inner end and length"));
}

// The right scale the pixel mirror image of the left.
void checkMirrorImage(RuleLog& out, const GaugeArtwork& g, const Scales& s) {
    Faults f(FaultsShown);
    // The right scale is the left one mirrored pixel for pixel about the pivot's column.
    std::set<std::pair<int, int>> left;
    std::set<std::pair<int, int>> right;
    for (const MeasuredMark& m : s.left) {
        for (PixelPoint p : m.pixels) {
            // Left pixels are reflected about the pivot's column: with pivot.x 100, (90, 40)
            // becomes (110, 40). They are then compared as a set with the right marks' pixels.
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

} // namespace

// The marks' shapes and the two scales' symmetry, when every value has its mark.
void checkMarks(RuleLog& out, const GaugeArtwork& g, const Dib& dial, const Scales& s) {
    // Incomplete scales fail both rules at once, because both checks index marks by a value's
    // position.
    if (!s.complete()) {
        for (const RuleId rule : {RuleId::MarkRadii, RuleId::ScaleMirrorImage}) {
            out.add(rule, false, "the scales do not have one mark per value");
        }
        return;
    }
    checkMarkRadii(out, g, dial, s);
    checkMirrorImage(out, g, s);
}

// Every mark, red or white, casts a one-pixel shadow on its lower side: all along the mark, just
// beyond its own pixels on the side toward the bottom of the dial, a pixel darker than the face.
void checkMarkShadows(RuleLog& out, const GaugeArtwork& g, const Dib& dial, const Scales& s) {
    // A mark passes when at least 80% of its sampled steps find a dark pixel.
    constexpr double ShadowedShare = 0.8;
    // The threshold sits 4 below the face grey's mean, so a pixel at face brightness or only
    // slightly darker does not count as shadow.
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
            // (ux, uy) is the unit vector outward along the mark in image coordinates: bearing 90
            // gives (1, 0) and bearing 0 gives (0, -1).
            const double radians = m.bearing * std::numbers::pi / 180;
            const double ux = std::sin(radians);
            const double uy = -std::cos(radians);
            // Across the mark, toward the bottom of the dial.
            const double nx = ux > 0 ? -uy : uy;
            const double ny = std::abs(ux);
            // Each step along the mark: is any pixel of the strip 1 to 3 pixels out on the lower
            // side dark?
            int samples = 0;
            int shadowed = 0;
            // Samples each whole-pixel step along the mark, skipping one pixel at each end. A mark
            // shorter than 2 gives no samples.
            for (double along = m.innerRadius + 1; along <= m.outerRadius - 1; along += 1) {
                // The window is centred 2 pixels out, the middle of the 1-to-3 strip. Within the
                // 7x7 window, a pixel counts only if its projection along the mark is within 1 of
                // this step and its projection across is 1 to 3 out.
                const double cx = g.pivot.x + along * ux + 2 * nx;
                const double cy = g.pivot.y + along * uy + 2 * ny;
                bool dark = false;
                for (int y = static_cast<int>(cy) - 3; y <= static_cast<int>(cy) + 3; ++y) {
                    for (int x = static_cast<int>(cx) - 3; x <= static_cast<int>(cx) + 3; ++x) {
                        const double dx = x - g.pivot.x;
                        const double dy = y - g.pivot.y;
                        const double a = dx * ux + dy * uy;
                        const double c = dx * nx + dy * ny;
                        dark = dark ||
                               (std::abs(a - along) <= 1 && c >= 1 && c <= 3 &&
                                !own.contains({x, y}) && luminance(dial.colour(x, y)) < darkerThan);
                    }
                }
                ++samples;
                shadowed += dark;
            }
            // A mark with no samples gets a share of 0 and therefore fails.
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
    for (int y = 0; y < dial.rows(); ++y) {
        for (int x = 0; x < dial.width; ++x) {
            const Rgb c = dial.colour(x, y);
            // When the style has a red mark, pixels must equal its exact colour. Without one,
            // coloured ink anywhere on the dial is gathered to show there is none. Pixels on the
            // pivot's column go to the right list.
            if (g.red() ? c == g.red()->colour : isColouredInk(c)) {
                (x < g.pivot.x ? left : right).push_back({x, y});
            }
        }
    }
    if (!g.red()) {
        // Without a red mark, only NoColouredMarks is logged and the red-mark rule is not.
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
        // Each side must hold exactly the style's pixel count, so stray red pixels elsewhere on
        // that side of the dial also fail here.
        f(static_cast<int>(side->size()) == red.pixels,
          name + " red mark has " + std::to_string(side->size()) + " pixels, not " +
              std::to_string(red.pixels));
        for (PixelPoint p : *side) {
            // Right pixels are mirrored onto the left before the box test, so one box in left-side
            // coordinates serves both sides.
            const int x = isLeft ? p.x : 2 * g.pivot.x - p.x;
            f(x >= red.left && x <= red.right && p.y >= red.top && p.y <= red.bottom,
              name + " red pixel " + pointText(p) + " lies outside its box");
            f(red.distances.holds(distanceFrom(g.pivot, p.x, p.y)),
              name + " red pixel " + pointText(p) + " lies " +
                  fixed(distanceFrom(g.pivot, p.x, p.y), 1) + " from the pivot");
            // The palette entry is checked only when sharedPalette holds; otherwise the exact
            // colour match is the only colour test.
            f(!g.sharedPalette() || dial.at(p.x, p.y) == g.style->redEntry,
              "red pixel " + pointText(p) + " is not entry " + std::to_string(g.style->redEntry));
        }
    }
    std::string where;
    if (s.complete()) {
        // The red value's position on the scale: with firstValue 0, step 10 and a red line at 80,
        // the index is 8. lround absorbs floating error in the division.
        const auto index =
            static_cast<std::size_t>(std::lround((redValue - g.firstValue) / g.step));
        const bool redAtValue = s.left[index].coloured && s.right[index].coloured;
        const auto reds = std::count_if(s.left.begin(), s.left.end(),
                                        [](const MeasuredMark& m) { return m.coloured; });
        // The marks at that index must be coloured on both sides, and exactly one left mark may be
        // coloured.
        f(redAtValue && reds == 1, "the red mark is not the mark at " + number(redValue));
        where = " at " + fixed(s.left[index].bearing) + " and " + fixed(s.right[index].bearing) +
                " degrees";
    }
    out.add(RuleId::RedMark, f.none(),
            f.detail(std::to_string(left.size()) + " + " + std::to_string(right.size()) +
                     " pixels of " + colourText(red.colour) + " at " + number(redValue) + where));
}

namespace {

// A numeral as found: the bearing of the mark it labels and the ink taken for it.
struct Label {
    double bearing;
    std::vector<PixelPoint> pixels;
    // The box starts inverted (left and top at 1000, right and bottom at -1), so the first pixel
    // added sets all four edges.
    PixelBox box{1000, 1000, -1, -1};
};

// One label for every mark whose value the scale numbers, on one side.
std::vector<Label> labelsAtMarks(const GaugeArtwork& g, const Scales& s, int side) {
    const std::vector<MeasuredMark>& marks = side == 0 ? s.left : s.right;
    std::vector<Label> labels;
    for (std::size_t i = 0; i < s.values.size(); ++i) {
        // Only values a whole number of labelSteps above firstValue get a numeral: with firstValue
        // 0 and labelStep 20, 40 does and 50 does not. The 1e-9 tolerance absorbs floating error.
        const double ratio = (s.values[i] - g.firstValue) / g.labelStep;
        if (std::abs(ratio - std::round(ratio)) < 1e-9) {
            labels.push_back({marks[i].bearing, {}, {1000, 1000, -1, -1}});
        }
    }
    return labels;
}

// Each white piece beyond the marks belongs to the numeral of the nearest bearing.
void gatherNumeralInk(const GaugeArtwork& g, const Scales& s, int side,
                      std::vector<Label>& labels) {
    // Pixels, not whole pieces, are assigned, so one piece spanning two numerals is split between
    // them. labels must not be empty, since front() starts the search.
    for (const MeasuredMark& piece : s.numeralPieces[side]) {
        for (const auto [x, y] : piece.pixels) {
            const double b = bearingFrom(g.pivot, x, y);
            Label* nearest = &labels.front();
            for (Label& label : labels) {
                // std::remainder gives the signed difference in [-180, 180], so bearings on either
                // side of 0 compare as near: 355 and 5 are 10 apart.
                if (std::abs(std::remainder(b - label.bearing, 360.0)) <
                    std::abs(std::remainder(b - nearest->bearing, 360.0))) {
                    nearest = &label;
                }
            }
            nearest->pixels.push_back({x, y});
            nearest->box = {std::min(nearest->box.left, x), std::min(nearest->box.top, y),
                            std::max(nearest->box.right, x), std::max(nearest->box.bottom, y)};
        }
    }
}

// One numeral's place, bearing, height and colour; its centre for the rule's line.
std::string checkNumeral(const GaugeArtwork& g, const Dib& dial, const Label& label,
                         const std::string& name, Faults& f) {
    // The place is taken from the box's centre rather than the pixels' mean, so it depends only on
    // the numeral's extent.
    const double cx = (label.box.left + label.box.right) / 2.0;
    const double cy = (label.box.top + label.box.bottom) / 2.0;
    const double radius = distanceFrom(g.pivot, cx, cy);
    // Signed angular offset from the mark's bearing, wrapped into [-180, 180] the same way as in
    // gatherNumeralInk.
    const double off = std::remainder(bearingFrom(g.pivot, cx, cy) - label.bearing, 360.0);
    f(g.style->numeralRadius.holds(radius), name + " is centred " + fixed(radius, 1) +
                                                " from the pivot, not " +
                                                rangeText(g.style->numeralRadius));
    f(std::abs(off) <= g.style->numeralBearingTolerance,
      name + " is " + fixed(off, 1) + " degrees off its mark's bearing");
    f(g.style->numeralHeight.holds(label.box.height()),
      name + " is " + std::to_string(label.box.height()) + " pixels high");
    // checkNumerals passes only labels that have pixels, so max_element never returns end here.
    const auto brightest =
        std::max_element(label.pixels.begin(), label.pixels.end(), [&](PixelPoint a, PixelPoint b) {
            return luminance(dial.colour(a.x, a.y)) < luminance(dial.colour(b.x, b.y));
        });
    const Rgb colour = dial.colour(brightest->x, brightest->y);
    f(colour == g.style->numeralColour, name + " is " + colourText(colour) +
                                            " at its brightest, not " +
                                            colourText(g.style->numeralColour));
    // The returned text is radius/offset, for example 118.4/-0.7; checkNumerals joins these for
    // the left side only.
    return fixed(radius, 1) + "/" + fixed(off, 1);
}

// Upright on both sides: each right numeral is its left twin moved, not mirrored.
void checkUpright(const std::vector<Label>& left, const std::vector<Label>& right, Faults& f) {
    // Pairs left and right labels by position. Both lists run in scale order, so index k is the
    // same numeral on each side.
    for (std::size_t k = 0; k < left.size() && k < right.size(); ++k) {
        const Label& l = left[k];
        const Label& r = right[k];
        if (l.pixels.empty() || r.pixels.empty()) {
            continue;
        }
        std::set<std::pair<int, int>> rightSet;
        for (PixelPoint p : r.pixels) {
            // Pixels are made relative to their box's top-left corner, so the two numerals compare
            // regardless of where they lie.
            rightSet.insert({p.x - r.box.left, p.y - r.box.top});
        }
        int moved = 0;
        int mirrored = 0;
        for (PixelPoint p : l.pixels) {
            moved += rightSet.count({p.x - l.box.left, p.y - l.box.top});
            // Flips the left numeral within its box, using l.box.right - p.x in place of p.x -
            // l.box.left. A right numeral drawn as the left one's reflection scores higher here
            // than in moved.
            mirrored += rightSet.count({l.box.right - p.x, p.y - l.box.top});
        }
        // The share of the larger numeral's pixels matched without flipping: 45 of 50 gives 0.9,
        // just enough to pass. Extra or missing pixels in either numeral lower it.
        const double overlap = static_cast<double>(moved) /
                               static_cast<double>(std::max(l.pixels.size(), r.pixels.size()));
        f(overlap >= 0.9 && moved >= mirrored, "right numeral " + std::to_string(k + 1) +
                                                   " is not its left twin upright (" +
                                                   fixed(100 * overlap, 0) + "% alike)");
    }
}

} // namespace

void checkNumerals(RuleLog& out, const GaugeArtwork& g, const Dib& dial, const Scales& s) {
    // Incomplete scales fail the rule at once, because labelsAtMarks indexes marks by a value's
    // position.
    if (!s.complete()) {
        out.add(RuleId::Numerals, false, "the scales do not have one mark per value");
        return;
    }
    Faults f(FaultsShown);
    std::string measured;
    std::vector<Label> sides[2];
    for (int side = 0; side < 2; ++side) {
        // Labels are built from each side's sorted marks, so both lists run up the scale from the
        // first numbered value.
        sides[side] = labelsAtMarks(g, s, side);
        gatherNumeralInk(g, s, side, sides[side]);
        for (std::size_t k = 0; k < sides[side].size(); ++k) {
            const std::string name =
                std::string(side == 0 ? "left" : "right") + " numeral " + std::to_string(k + 1);
            // A label that gathered no ink is reported missing. checkNumeral never sees it, and
            // checkUpright skips it.
            if (sides[side][k].pixels.empty()) {
                f(false, name + " is missing");
                continue;
            }
            const std::string centre = checkNumeral(g, dial, sides[side][k], name, f);
            if (side == 0) {
                measured += (measured.empty() ? "" : ", ") + centre;
            }
        }
    }
    // Compares shapes only after both sides have gathered their ink, since it needs each left
    // label's twin on the right.
    checkUpright(sides[0], sides[1], f);
    out.add(RuleId::Numerals, f.none(),
            f.detail(std::to_string(sides[0].size()) + " on each scale, upright, " +
                     colourText(g.style->numeralColour) +
                     " at their brightest; left centres (distance/degrees off): " + measured));
}

} // namespace panelhost
