// What the artwork, line-up and house-style rules share: the module's artwork as they measure
// it (its own tables and pivot, the printed scale, the house style), its bitmaps as read once,
// the marks measured off the dial, and the words their details are written in.
#pragma once

#include "check/artwork_rules.h"
#include "check/dial_measurement.h"
#include "gauge/gauge_description.h"
#include "image/dib.h"
#include "rules/rules.h"

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace panelhost {

inline constexpr Rgb Black = {0, 0, 0};
// How many of a rule's faults its detail names.
inline constexpr int FaultsShown = 4;

std::string colourText(Rgb c);
bool isGrey(Rgb c);
// The colours of a dial's own entries in the system palette: greys, or blue-greys with blue
// strongest.
bool isGreyOrBlueGrey(Rgb c);
std::string rangeText(Range r);

// What the rules measure against: the module's own tables and pivot, the printed scale (from
// the gauge's description, or read off the dial for a gauge without one) and, for a dial in our
// house style, that style.
struct GaugeArtwork {
    PixelPoint pivot;
    std::vector<CalibrationPoint> leftTable, rightTable; // as the module stores them
    bool scaleDescribed = false;
    double firstValue = 0, lastValue = 0, step = 1;
    Range measuredBetween;   // where marks and numerals are sought: distances from the pivot
    Range scaleBearings;     // and bearings on the left (mirrored on the right)
    double marksStartWithin; // a piece of ink that starts further out is part of a numeral
    // How each table lines up; none: each point nearer its own mark than the next one.
    std::optional<LineUpSide> leftLineUp, rightLineUp;
    double labelStep = 1;

    // The sizes the description states, for the house style's shapes.
    PixelPoint dialSize, needleSize;

    // The dial's look, for a gauge whose description has a house style.
    std::optional<HouseStyle> style;
    std::optional<double> redLine; // the value the red mark stands at, where the style has one

    bool sharedPalette() const { return style->palette == HouseStyle::Palette::Shared; }
    // The style's red mark, where the scale has a red line for it to stand at.
    const HouseStyle::RedMark* red() const {
        return style->redMark && redLine ? &*style->redMark : nullptr;
    }
};

// The marks of a scale lie among the table points' distances and a little beyond, where the
// numerals are; its left bearings cover both tables' (the right ones mirrored), with room for

// The module's bitmaps as read once, for every rule that looks at them: the dial and needle
// bitmaps the module's elements name, and the sizes they should have.
struct ArtworkBitmaps {
    uint32_t dialId = 0, needleId = 0; // the bitmapIds of the dial element and the needles
    const Resource* dialResource = nullptr;
    const Resource* needleResource = nullptr;
    std::optional<Dib> dial, needle;
    std::string dialError, needleError; // why a bitmap could not be read
    PixelPoint dialSize;                // the size the dial should have
    PixelPoint needleSize;              // and the needle
    bool dialShaped = false;            // of that size, with a full colour table
};

struct Scales {
    std::vector<double> values; // of each mark, up the scale
    std::vector<MeasuredMark> left, right;
    std::vector<MeasuredMark> numeralPieces[2]; // left, right
    std::optional<Rgb> brightest[2];            // where each side's marks are sought
    double first = 0, step = 1;
    bool complete() const {
        return !values.empty() && left.size() == values.size() && right.size() == values.size();
    }
    // The mark printed for `value`, if one is.
    std::optional<std::size_t> indexOf(double value) const {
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

// The line-up rules; the scales they measured, for the house style, when the dial could be.
std::optional<Scales> checkLineUp(RuleLog& out, const GaugeArtwork& g, const ArtworkBitmaps& b);

// The house style's rules of the printed scale (house_style_marks.cpp), over marks measured
// whole: the marks' radii and symmetry, their shadows, the red mark and the numerals.
void checkMarks(RuleLog& out, const GaugeArtwork& g, const Dib& dial, const Scales& s);
void checkMarkShadows(RuleLog& out, const GaugeArtwork& g, const Dib& dial, const Scales& s);
void checkRedMark(RuleLog& out, const GaugeArtwork& g, const Dib& dial, const Scales& s);
void checkNumerals(RuleLog& out, const GaugeArtwork& g, const Dib& dial, const Scales& s);

// The house-style rules, or "not applicable" for a gauge without a description or house style.
void checkHouseStyleRules(RuleLog& out, const GaugeDescription* gauge, const GaugeArtwork& g,
                          const ArtworkBitmaps& b, const std::optional<Scales>& scales);

} // namespace panelhost
