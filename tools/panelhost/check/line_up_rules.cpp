// The line-up rules: the dial's printed marks measured against the module's own calibration
// tables (their points and pivot as the module stores them), whatever the dial's colours and
// resolution: one mark per value, every mark where the tables put its value, every table point
// on (or the described distance beside) its mark.
#include "check/dial_artwork.h"
#include "rules/rule_text.h"

#include <algorithm>
#include <cmath>

namespace panelhost {

namespace {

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
        s.brightest[side] =
            brightestSought(dial, g.pivot, side == 0 ? ScaleSide::Left : ScaleSide::Right,
                            g.measuredBetween, g.scaleBearings);
    }
    double first = g.firstValue, last = g.lastValue;
    std::size_t count = 0;
    if (g.scaleDescribed) {
        count = static_cast<std::size_t>(std::lround((last - first) / g.step)) + 1;
        s.step = g.step;
    } else {
        first = 1e300;
        last = -1e300;
        for (const auto* table : {&g.leftTable, &g.rightTable}) {
            for (const CalibrationPoint& p : *table) {
                first = std::min(first, p.dialValue);
                last = std::max(last, p.dialValue);
            }
        }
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

std::string turnText(double counterClockwise) {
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
    std::sort(table.begin(), table.end(), [](const CalibrationPoint& a, const CalibrationPoint& b) {
        return a.dialValue < b.dialValue;
    });
    if (table.size() < 2 || value < table.front().dialValue || value > table.back().dialValue) {
        return std::nullopt;
    }
    std::size_t upper = 1;
    while (upper + 1 < table.size() && table[upper].dialValue < value) {
        ++upper;
    }
    const CalibrationPoint& a = table[upper - 1];
    const CalibrationPoint& b = table[upper];
    const double from = bearingFrom(pivot, a.point.x, a.point.y);
    const double to = bearingFrom(pivot, b.point.x, b.point.y);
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
        if ((expected && !expected->marks) || table.empty()) {
            continue;
        }
        double worst = 0;
        std::string each;
        for (std::size_t i = 0; i < s.values.size(); ++i) {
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
        if (!expected) {
            const double gap = graduation(marks, *index, leftSide, offset);
            f(std::abs(offset) < gap, name + " is " + turnText(offset) +
                                          " its mark's centre line, as far as the next mark (" +
                                          fixed(gap) + ")");
            continue;
        }
        f(expected->counterClockwise.holds(offset),
          name + " is " + turnText(offset) + " its mark's centre line, not " +
              rangeText(expected->counterClockwise) + " counter-clockwise");
        if (expected->onMark) {
            const double d = distanceFrom(g.pivot, p.point.x, p.point.y);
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

} // namespace

std::optional<Scales> checkLineUp(RuleLog& out, const GaugeArtwork& g, const ArtworkBitmaps& b) {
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

} // namespace panelhost
