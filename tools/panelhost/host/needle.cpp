/*
 * Turns dial values into needle bearings and moves needles toward them over simulated time.
 * Bearings count clockwise from screen-up. Calibration stores each table point's bearing
 * unwrapped, summing short-way turns from the first point, and sweepAngle interpolates in that
 * unwrapped space. NeedleMotion keeps its own unwrapped angle, steps it toward sweepAngle's
 * target, and wraps only when asked for the shown bearing. calibrationOrderFault checks a raw
 * table with exact integer cross and dot products, then builds a Calibration from it to check that
 * it spans some angle.
 */
#include "host/needle.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace panelhost {

// fmod keeps the sign of its input, so -90 gives -90 and then 270. A tiny negative such as -1e-20
// plus 360 rounds to 360.0, which the last line maps to 0 to stay in [0, 360).
double normalizeBearing(double degrees) {
    double wrapped = std::fmod(degrees, 360.0);
    if (wrapped < 0) {
        wrapped += 360.0;
    }
    return wrapped >= 360.0 ? 0.0 : wrapped;
}

double bearing(PixelPoint pivot, PixelPoint point) {
    // In double: coordinates anywhere in 32 bits must not overflow the difference.
    const double dx = static_cast<double>(point.x) - pivot.x;
    const double dy = static_cast<double>(point.y) - pivot.y;
    // Straight up is -y on the screen; clockwise is toward +x.
    return normalizeBearing(std::atan2(dx, -dy) * 180.0 / std::numbers::pi);
}

// From 350 to 10: normalize(-340) is 20, a turn of +20. From 10 to 350: normalize(340) is 340,
// above 180, so the turn is -20. Exactly 180 stays +180.
double turnBetween(double fromBearing, double toBearing) {
    double turn = normalizeBearing(toBearing - fromBearing);
    return turn > 180.0 ? turn - 360.0 : turn;
}

Calibration::Calibration(PixelPoint pivot, std::vector<CalibrationPoint> points)
    : pivot_(pivot), points_(std::move(points)) {
    if (points_.empty()) {
        throw std::invalid_argument("a calibration table needs at least one point");
    }
    // Each entry adds a turn in (-180, 180] to the previous one. Points at bearings 300, 330, 0
    // and 30 give sweeps 300, 330, 360 and 390, with no jump at north.
    sweep_.push_back(bearing(pivot_, points_.front().point));
    for (size_t i = 1; i < points_.size(); ++i) {
        sweep_.push_back(sweep_.back() + turnBetween(bearing(pivot_, points_[i - 1].point),
                                                     bearing(pivot_, points_[i].point)));
    }
}

double Calibration::sweepAngle(double value) const {
    const size_t last = points_.size() - 1;
    // Whether the table rises is decided by its end values alone, and equal ends count as rising.
    // That choice picks which end is the lower stop.
    const bool rising = points_.back().dialValue >= points_.front().dialValue;
    const size_t lowEnd = rising ? 0 : last;
    const size_t highEnd = rising ? last : 0;
    // NaN goes to the lower stop, like any value at or below the low end. For a falling table, the
    // low end is the last point.
    if (std::isnan(value) || value <= points_[lowEnd].dialValue) {
        return sweep_[lowEnd];
    }
    if (value >= points_[highEnd].dialValue) {
        return sweep_[highEnd];
    }
    for (size_t i = 0; i < last; ++i) {
        const double a = points_[i].dialValue;
        const double b = points_[i + 1].dialValue;
        // The first segment whose values enclose the value is used, in either order. Equal values
        // give t = 0 instead of dividing by zero. Example: values 0 to 100 over sweeps 300 to 390,
        // at value 25, give t = 0.25 and 322.5.
        if ((value >= a && value <= b) || (value <= a && value >= b)) {
            const double t = a == b ? 0.0 : (value - a) / (b - a);
            return sweep_[i] + t * (sweep_[i + 1] - sweep_[i]);
        }
    }
    return sweep_[lowEnd]; // values that are not monotonic along the table
}

// -INFINITY puts the needle at the lower stop. Only a pointer to the calibration is kept, so the
// Calibration must outlive this motion.
NeedleMotion::NeedleMotion(const Calibration& calibration, double maxTurnRate)
    : calibration_(&calibration), maxTurnRate_(maxTurnRate),
      angle_(calibration.sweepAngle(-INFINITY)) {}

double NeedleMotion::advance(double value, double seconds) {
    const double target = calibration_->sweepAngle(value);
    // A negative rate or interval gives a limit of 0, so the needle stays put. At 90 degrees a
    // second over 1/18 s the limit is 5, so from 0 toward 20 the needle reaches 5.
    const double limit = std::max(0.0, maxTurnRate_ * seconds);
    angle_ += std::clamp(target - angle_, -limit, limit);
    return shown();
}

double NeedleMotion::settle(double value) {
    angle_ = calibration_->sweepAngle(value);
    return shown();
}

std::optional<std::string> calibrationOrderFault(PixelPoint pivot,
                                                 std::span<const CalibrationPoint> points) {
    // Two points are required here even though a Calibration accepts one.
    if (points.size() < 2) {
        return "a table needs at least two points, has " + std::to_string(points.size());
    }
    // Offsets are bounded so that the products below stay exact in 64 bits; a point that far
    // from its pivot lies on no dial.
    constexpr int64_t MaxOffset = int64_t{1} << 30;
    for (size_t i = 0; i < points.size(); ++i) {
        const int64_t dx = int64_t{points[i].point.x} - pivot.x;
        const int64_t dy = int64_t{points[i].point.y} - pivot.y;
        if (dx > MaxOffset || dx < -MaxOffset || dy > MaxOffset || dy < -MaxOffset) {
            return "entry " + std::to_string(i + 1) + " lies more than 2^30 pixels from the pivot";
        }
    }
    // The first step sets the direction that later steps must keep. Equal first values count as
    // falling and then fail the first step's value check.
    const bool rising = points[1].dialValue > points[0].dialValue;
    for (size_t i = 1; i < points.size(); ++i) {
        // Widened before subtracting: coordinates anywhere in 32 bits give exact products.
        const int64_t dx1 = int64_t{points[i - 1].point.x} - pivot.x;
        const int64_t dy1 = int64_t{points[i - 1].point.y} - pivot.y;
        const int64_t dx2 = int64_t{points[i].point.x} - pivot.x;
        const int64_t dy2 = int64_t{points[i].point.y} - pivot.y;
        // With y growing downward, a positive cross product is a clockwise turn. Pivot (0,0) with
        // points (0,-10) then (10,0) gives cross 100 but dot 0, so that step fails as 90 degrees.
        const int64_t cross = dx1 * dy2 - dy1 * dx2;
        const int64_t dot = dx1 * dx2 + dy1 * dy2;
        const std::string step = "entries " + std::to_string(i) + " to " + std::to_string(i + 1);
        if (cross <= 0) {
            return step + " do not turn clockwise about the pivot";
        }
        if (dot <= 0) {
            return step + " turn by 90 degrees or more";
        }
        const double a = points[i - 1].dialValue, b = points[i].dialValue;
        if (!(rising ? b > a : b < a)) {
            return step + ": values do not keep " + (rising ? "rising" : "falling");
        }
    }
    // Steps that turn by less than the bearings can tell apart leave the needle still.
    const Calibration calibration(pivot, {points.begin(), points.end()});
    const double span =
        std::fabs(calibration.sweepAngle(INFINITY) - calibration.sweepAngle(-INFINITY));
    // Written as !(span > 0) so a NaN span is rejected too.
    if (!(span > 0)) {
        return "the table spans no angle about the pivot";
    }
    return std::nullopt;
}

} // namespace panelhost
