// Needle placement: a value becomes a direction through the needle's calibration table, and the
// needle turns toward that direction no faster than its rate limit.
#pragma once

#include "geometry/geometry.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace panelhost {

// Degrees clockwise from straight up, as seen on the screen (y grows downward), in [0, 360).
double bearing(PixelPoint pivot, PixelPoint point);

// The signed turn from one bearing to another the short way round, in (-180, 180].
double turnBetween(double fromBearing, double toBearing);

double normalizeBearing(double degrees);

// A needle's calibration, ready to turn values into directions. Each table step is taken the
// short way round, so bearings are accumulated without ever wrapping: the same code serves a
// scale that passes 3 o'clock or 9 o'clock, whichever way angles would wrap.
class Calibration {
public:
    Calibration(PixelPoint pivot, std::vector<CalibrationPoint> points);

    // The bearing for `value`: between the two neighbouring points whose values enclose it,
    // linearly in value; beyond the table, the nearer end's bearing.
    double direction(double value) const { return normalizeBearing(sweepAngle(value)); }
    // The same direction without wrapping: the first point's bearing plus the turns toward it.
    double sweepAngle(double value) const;

    const std::vector<CalibrationPoint>& points() const { return points_; }
    PixelPoint pivot() const { return pivot_; }

private:
    PixelPoint pivot_;
    std::vector<CalibrationPoint> points_;
    std::vector<double> sweep_; // unwrapped bearing of each point
};

// Where a needle shows, over simulated time: it rests at the lower stop (the smallest value of
// its table, the last point of a table that falls) and turns toward each new target by at most
// `maxTurnRate` degrees per second. The host keeps one per needle; every command that shows a
// needle reads it from there.
class NeedleMotion {
public:
    NeedleMotion(const Calibration& calibration, double maxTurnRate);

    // Advances `seconds` of simulated time toward `value`; returns the bearing shown.
    double advance(double value, double seconds);
    // Straight to `value`'s direction, as after long enough at it; returns the bearing shown.
    double settle(double value);
    double shown() const { return normalizeBearing(angle_); }
    double shownSweepAngle() const { return angle_; }

private:
    const Calibration* calibration_;
    double maxTurnRate_;
    double angle_;
};

// Rules every calibration table keeps: points listed clockwise around the pivot with each step
// turning by more than 0 and less than 90 degrees, and values strictly rising or falling.
// Returns the first rule broken, or nothing.
std::optional<std::string> calibrationOrderFault(PixelPoint pivot,
                                                 std::span<const CalibrationPoint> points);

} // namespace panelhost
