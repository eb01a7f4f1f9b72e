// The host's own panel logic, without a module: needle directions from calibration tables,
// the turn-rate limit, the calibration order rules, and the mouse list's grammar and tooltips.
#include "host/layout.h"
#include "host/mouse_list.h"
#include "host/needle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace panelhost {
namespace {

// The tachometer's left table about its pivot (150, 149): 500 at the lower left up to 3500.
const PixelPoint TachPivot{150, 149};
const std::vector<CalibrationPoint> TachLeft = {
    {{90, 223}, 500},  {{70, 203}, 1000}, {{58, 176}, 1500}, {{54, 149}, 2000},
    {{60, 125}, 2500}, {{69, 99}, 3000},  {{90, 80}, 3500},
};
// Its right table, stored from 3500 at the upper right down to 500.
const std::vector<CalibrationPoint> TachRight = {
    {{210, 77}, 3500},  {{231, 96}, 3000},  {{240, 122}, 2500}, {{246, 146}, 2000},
    {{242, 173}, 1500}, {{230, 200}, 1000}, {{210, 220}, 500},
};

TEST(Needle, BearingsAreClockwiseFromStraightUpOnTheScreen) {
    const struct {
        PixelPoint point;
        double bearing;
    } cases[] = {
        {{150, 49}, 0.0},   {{250, 149}, 90.0},  {{150, 249}, 180.0},
        {{50, 149}, 270.0}, {{90, 223}, 219.04}, {{210, 77}, 39.81},
        {{54, 149}, 270.0}, {{246, 146}, 88.21}, {{90, 80}, 318.99},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(bearing(TachPivot, c.point), c.bearing, 0.005)
            << "(" << c.point.x << ", " << c.point.y << ")";
    }
}

TEST(Needle, DirectionInterpolatesBetweenNeighbouringPointsAndHoldsAtTheEnds) {
    const Calibration left(TachPivot, TachLeft);
    const Calibration right(TachPivot, TachRight);
    const double left2000 = bearing(TachPivot, {54, 149}), left2500 = bearing(TachPivot, {60, 125});
    const double right2000 = bearing(TachPivot, {246, 146});
    const double right2500 = bearing(TachPivot, {240, 122});
    const struct {
        const Calibration& table;
        double value;
        double direction;
    } cases[] = {
        {left, 500, bearing(TachPivot, {90, 223})},
        {left, 3500, bearing(TachPivot, {90, 80})},
        {left, 2000, left2000},
        {left, 2250, (left2000 + left2500) / 2},
        {left, 2100, left2000 + 0.2 * (left2500 - left2000)},
        {left, 100, bearing(TachPivot, {90, 223})}, // below the table
        {left, 1e9, bearing(TachPivot, {90, 80})},  // above it
        {left, NAN, bearing(TachPivot, {90, 223})}, // the lower stop
        {right, 2250, (right2000 + right2500) / 2}, // a falling table
        {right, 500, bearing(TachPivot, {210, 220})},
        {right, 3500, bearing(TachPivot, {210, 77})},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(c.table.direction(c.value), c.direction, 1e-9) << "value " << c.value;
    }
}

// A table whose points straddle a direction where angles wrap, whichever range they are kept
// in: the direction between two points is between them, never the long way round.
TEST(Needle, DirectionIsRobustWhereAnglesWrap) {
    const PixelPoint pivot{0, 0};
    const struct {
        const char* where;
        PixelPoint from, to;
        double middle;
    } cases[] = {
        {"12 o'clock", {-10, -100}, {10, -100}, 0.0},
        {"3 o'clock", {100, -10}, {100, 10}, 90.0},
        {"6 o'clock", {10, 100}, {-10, 100}, 180.0},
        {"9 o'clock", {-100, 10}, {-100, -10}, 270.0},
    };
    for (const auto& c : cases) {
        const Calibration table(pivot, {{c.from, 0.0}, {c.to, 10.0}});
        const double got = table.direction(5.0);
        EXPECT_NEAR(std::fabs(turnBetween(got, c.middle)), 0.0, 1e-9) << c.where << ": " << got;
        EXPECT_FALSE(calibrationOrderFault(pivot, table.points())) << c.where;
    }
}

TEST(Needle, TurnsNoFasterThanItsRateOverSimulatedTime) {
    const Calibration left(TachPivot, TachLeft);
    NeedleMotion needle(left, 360.0);
    const double start = left.direction(500);
    EXPECT_NEAR(needle.shown(), start, 1e-9) << "a needle starts at its lower stop";
    // 0.1 s at 360 deg/s: 36 degrees toward 3500 (100 degrees away).
    EXPECT_NEAR(needle.advance(3500, 0.1), start + 36.0, 1e-9);
    EXPECT_NEAR(needle.advance(3500, 0.1), start + 72.0, 1e-9);
    EXPECT_NEAR(needle.advance(3500, 0.1), left.direction(3500), 1e-9) << "stops at the target";
    EXPECT_NEAR(needle.advance(3500, 1.0), left.direction(3500), 1e-9);
    // Back down, through the scale (not the long way round).
    EXPECT_NEAR(needle.advance(500, 0.05), left.direction(3500) - 18.0, 1e-9);
    EXPECT_NEAR(needle.advance(2000, 10.0), left.direction(2000), 1e-9);
    // The right needle starts at 500, lower right, and turns counter-clockwise toward 3500.
    const Calibration right(TachPivot, TachRight);
    NeedleMotion other(right, 360.0);
    EXPECT_NEAR(other.advance(3500, 0.1), right.direction(500) - 36.0, 1e-9);
}

TEST(Needle, CalibrationOrderRules) {
    std::vector<CalibrationPoint> counterClockwise(TachLeft.rbegin(), TachLeft.rend());
    std::vector<CalibrationPoint> bigStep = {{{150, 49}, 0}, {{250, 149}, 1}}; // 90 degrees
    std::vector<CalibrationPoint> notMonotonic = TachLeft;
    notMonotonic[3].dialValue = 900;
    const struct {
        const char* what;
        const std::vector<CalibrationPoint>& points;
        const char* fault; // nullptr: the table keeps the rules
    } cases[] = {
        {"tachometer left", TachLeft, nullptr},
        {"tachometer right", TachRight, nullptr},
        {"reversed", counterClockwise, "do not turn clockwise"},
        {"a quarter turn", bigStep, "90 degrees or more"},
        {"values turn back", notMonotonic, "do not keep rising"},
        {"one point", std::vector<CalibrationPoint>(TachLeft.begin(), TachLeft.begin() + 1),
         "at least two points"},
    };
    for (const auto& c : cases) {
        const auto fault = calibrationOrderFault(TachPivot, c.points);
        if (c.fault) {
            ASSERT_TRUE(fault) << c.what;
            EXPECT_NE(fault->find(c.fault), std::string::npos) << c.what << ": " << *fault;
        } else {
            EXPECT_FALSE(fault) << c.what << ": " << *fault;
        }
    }
}

// Coordinates at both ends of 32 bits: differences that do not fit 32 bits still give the
// right directions and turns.
TEST(Needle, CoordinatesAcrossTheWholeRangeDoNotWrap) {
    constexpr int32_t most = std::numeric_limits<int32_t>::max();
    constexpr int32_t least = std::numeric_limits<int32_t>::min();
    const PixelPoint farLeft{least, 0};
    EXPECT_NEAR(bearing(farLeft, {most, 0}), 90.0, 1e-9);
    EXPECT_NEAR(bearing({0, most}, {0, least}), 0.0, 1e-9);

    // Offsets that do not fit 32 bits are named as such rather than wrapped into another turn.
    const std::vector<CalibrationPoint> wide = {{{most, 1}, 0}, {{most, -1}, 1}};
    const auto fault = calibrationOrderFault(farLeft, wide);
    ASSERT_TRUE(fault);
    EXPECT_NE(fault->find("entry 1 lies more than 2^30 pixels from the pivot"), std::string::npos)
        << *fault;
    // Within the bound the turns are exact: a hair's breadth clockwise, and back.
    const PixelPoint left{-(1 << 29), 0};
    const std::vector<CalibrationPoint> hair = {{{1 << 29, -1}, 0}, {{1 << 29, 1}, 1}};
    EXPECT_FALSE(calibrationOrderFault(left, hair)) << *calibrationOrderFault(left, hair);
    const std::vector<CalibrationPoint> back = {hair[1], hair[0]};
    ASSERT_TRUE(calibrationOrderFault(left, back));
    EXPECT_NE(calibrationOrderFault(left, back)->find("do not turn clockwise"), std::string::npos);
}

// Mouse lists by their kinds: O opens, C closes, E ends.
std::vector<MouseRectRecord> records(const std::string& kinds) {
    std::vector<MouseRectRecord> list;
    for (const char kind : kinds) {
        MouseRectRecord r;
        r.kind = kind == 'O'   ? recordFormat::MouseParentOpen
                 : kind == 'C' ? recordFormat::MouseParentClose
                 : kind == 'E' ? recordFormat::MouseListEnd
                               : 2;
        list.push_back(r);
    }
    return list;
}

TEST(MouseList, GrammarIsOneGroupThenTheEnd) {
    const struct {
        const char* kinds;
        const char* fault; // nullptr: valid
    } cases[] = {
        {"OCE", nullptr},
        {"OOCCE", nullptr},
        {"OOCOOCCCE", nullptr},
        {"E", "where a rectangle should open"},
        {"OE", "should close"},
        {"OC", "no end record"},
        {"OCOCE", "where the list should end"},
        {"OCCE", "where the list should end"},
        {"OXCE", "should close"},
        {"OOCE", "should close"},
        {"OCEE", "records follow the end record"},
    };
    for (const auto& c : cases) {
        const ParsedMouseList parsed = parseMouseList(records(c.kinds));
        if (c.fault) {
            EXPECT_FALSE(parsed.valid()) << c.kinds;
            EXPECT_NE(parsed.fault.find(c.fault), std::string::npos)
                << c.kinds << ": " << parsed.fault;
        } else {
            EXPECT_TRUE(parsed.valid()) << c.kinds << ": " << parsed.fault;
        }
    }
}

TEST(MouseList, TooltipIsTheInnermostNamedOneUnderThePointer) {
    // The manifold-pressure shape: an outermost rectangle sized by the dial, no tooltip, around
    // one that states 302 x 302 and names 0xA021.
    auto nested = records("OOCCE");
    nested[1].width = nested[1].height = 302;
    nested[1].tooltipId = 0xA021;
    // The tachometer shape: one rectangle, sized by the dial, naming 0xA020.
    auto single = records("OCE");
    single[0].tooltipId = 0xA020;
    const auto pres = parseMouseList(nested);
    const auto tach = parseMouseList(single);
    ASSERT_TRUE(pres.valid() && tach.valid());

    const PixelPoint dial{302, 302};
    const struct {
        const ParsedMouseList& list;
        PixelPoint size;
        int32_t x, y;
        uint32_t tooltip;
    } cases[] = {
        {tach, dial, 151, 151, 0xA020},
        {tach, dial, 0, 0, 0xA020},
        {tach, dial, 301, 301, 0xA020},
        {tach, dial, 302, 100, 0},
        {tach, dial, -1, 100, 0},
        {tach, {0, 0}, 151, 151, 0},
        {pres, dial, 151, 151, 0xA021},
        {pres, dial, 301, 0, 0xA021},
        {pres, dial, 100, 302, 0},
        {pres, {400, 400}, 350, 350, 0}, // inside the outermost only: it names none
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tooltipAt(*c.list.outermost, c.size, c.x, c.y), c.tooltip)
            << "(" << c.x << ", " << c.y << ") on a dial of " << c.size.x << " x " << c.size.y;
    }
}

} // namespace
} // namespace panelhost
