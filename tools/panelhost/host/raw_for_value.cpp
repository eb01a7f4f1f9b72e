#include "host/raw_for_value.h"

#include "host/layout.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace panelhost {

namespace {

// The shortest text that reads back as the same double.
std::string shortest(double value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return {text, end};
}

// Doubles in their order as integers, so that bisection can halve the doubles between two raw
// readings rather than the distance between them. Both zeros give 0; there is no NaN.
int64_t orderKey(double x) {
    const auto bits = std::bit_cast<uint64_t>(x);
    const auto magnitude = static_cast<int64_t>(bits & ~(uint64_t{1} << 63));
    return bits >> 63 ? -magnitude : magnitude;
}

double fromOrderKey(int64_t key) {
    const uint64_t magnitude =
        key < 0 ? uint64_t(0) - static_cast<uint64_t>(key) : static_cast<uint64_t>(key);
    return std::bit_cast<double>(magnitude | (key < 0 ? uint64_t{1} << 63 : 0));
}

int64_t midKey(int64_t a, int64_t b) {
    return (a >> 1) + (b >> 1) + (a & b & 1);
}

// Raw readings from the most negative double to the largest, rising: zero and every fourth
// power of two of each sign, so that a routine scaling its reading by any factor has values on
// either side of any value it can give.
std::vector<double> sampleRaws() {
    constexpr double Largest = std::numeric_limits<double>::max();
    std::vector<double> raws{-Largest};
    for (int exponent = 1020; exponent >= -1072; exponent -= 4) {
        raws.push_back(-std::ldexp(1.0, exponent));
    }
    raws.push_back(0);
    for (int exponent = -1072; exponent <= 1020; exponent += 4) {
        raws.push_back(std::ldexp(1.0, exponent));
    }
    raws.push_back(Largest);
    return raws;
}

struct RoutineFailed {
    std::string what;
};

class Search {
public:
    Search(GaugeHost& host, const ElementRecord& needle, double value)
        : host_(host), needle_(needle), value_(value) {}

    RawForValue run();

private:
    // The routine's value at `raw`; throws RoutineFailed when it gives none.
    double at(double raw) {
        const ValueReading reading = host_.readNeedle(needle_, raw);
        if (!reading.run.ok() || !reading.value) {
            throw RoutineFailed{
                "the value routine of the needle driven by variable " + std::to_string(variable()) +
                " fails at raw reading " + shortest(raw) + ": " +
                (reading.run.ok() ? "it returns no value" : reading.run.problems.front())};
        }
        return *reading.value;
    }
    // -1, 0 or 1 as the value at `raw` lies below, at or above the value sought; 2 for NaN.
    int sideOf(double got) const {
        return got < value_ ? -1 : got > value_ ? 1 : got == value_ ? 0 : 2;
    }
    int side(double raw) { return sideOf(at(raw)); }
    // The neighbouring doubles a < b between `from` and `to` where `reached` turns true, given
    // that it is false at `from` and true at `to` (either may be the larger).
    template <typename Reached>
    std::pair<double, double> boundary(double from, double to, Reached reached) {
        int64_t outside = orderKey(from), inside = orderKey(to);
        while (outside - inside != 1 && inside - outside != 1) {
            const int64_t middle = midKey(outside, inside);
            (reached(fromOrderKey(middle)) ? inside : outside) = middle;
        }
        return {fromOrderKey(outside), fromOrderKey(inside)};
    }
    uint32_t variable() const { return needle_.needle ? needle_.needle->variableId : 0; }
    RawForValue found(double raw) { return {RawForValue::Outcome::Found, raw, value_, {}}; }
    // Of two neighbouring raw readings whose values enclose the value sought, the one whose
    // value lies nearer, when it is within NearestUlps.
    std::optional<RawForValue> nearer(double before, double after) {
        const double atBefore = at(before), atAfter = at(after);
        const auto ulps = [&](double got) {
            const int64_t d = orderKey(got) - orderKey(value_);
            return d < 0 ? -d : d;
        };
        const bool takeBefore = ulps(atBefore) <= ulps(atAfter);
        const double raw = takeBefore ? before : after, shows = takeBefore ? atBefore : atAfter;
        if (std::isnan(shows) || ulps(shows) > NearestUlps) {
            return std::nullopt;
        }
        return RawForValue{RawForValue::Outcome::Nearest, raw, shows, {}};
    }
    RawForValue equalRun(const std::vector<double>& raws, const std::vector<int>& sides, size_t i);

    GaugeHost& host_;
    const ElementRecord& needle_;
    double value_;
};

RawForValue Search::run() {
    const std::vector<double> raws = sampleRaws();
    std::vector<int> sides;
    double lowest = INFINITY, highest = -INFINITY;
    for (const double raw : raws) {
        const double got = at(raw);
        sides.push_back(sideOf(got));
        if (!std::isnan(got)) {
            lowest = std::min(lowest, got);
            highest = std::max(highest, got);
        }
    }
    for (size_t i = 0; i < raws.size(); ++i) {
        if (sides[i] == 0) {
            return equalRun(raws, sides, i);
        }
        if (i + 1 < raws.size() && sides[i] * sides[i + 1] == -1) {
            const int far = sides[i + 1];
            const auto [before, after] = boundary(raws[i], raws[i + 1], [&](double raw) {
                const int s = side(raw);
                return s == 0 || s == far;
            });
            if (side(after) == 0) {
                return found(after);
            }
            if (const auto nearest = nearer(before, after)) {
                return *nearest;
            }
            return {RawForValue::Outcome::Unreachable, 0, 0,
                    "no raw reading of variable " + std::to_string(variable()) + " gives exactly " +
                        shortest(value_) + ": raw " + shortest(before) + " gives " +
                        shortest(at(before)) + " and the next one, " + shortest(after) +
                        ", gives " + shortest(at(after))};
        }
    }
    std::string range = lowest > highest    ? "no number"
                        : lowest == highest ? "only " + shortest(lowest)
                                            : "values from " + shortest(lowest) + " to " +
                                                  shortest(highest) + " only";
    return {RawForValue::Outcome::Unreachable, 0, 0,
            "no raw reading of variable " + std::to_string(variable()) + " gives " +
                shortest(value_) + ": the value routine returns " + range};
}

// raws[i] gives the value sought, and none before it does: the run of raw readings that give it
// is ended on the side toward the rest of the scale.
RawForValue Search::equalRun(const std::vector<double>& raws, const std::vector<int>& sides,
                             size_t i) {
    const auto equal = [&](double raw) { return side(raw) == 0; };
    if (i > 0 && sides[i - 1] != 2) {
        return found(boundary(raws[i - 1], raws[i], equal).second);
    }
    size_t last = i;
    while (last + 1 < raws.size() && sides[last + 1] == 0) {
        ++last;
    }
    if (last + 1 == raws.size()) {
        // Every raw reading gives it: zero serves as well as any.
        return found(side(0.0) == 0 ? 0.0 : raws[i]);
    }
    return found(boundary(raws[last + 1], raws[last], equal).second);
}

} // namespace

std::vector<uint32_t> furtherVariables(GaugeHost& host, const ElementRecord& needle) {
    const uint32_t own = needle.needle ? needle.needle->variableId : 0;
    const ValueReading reading = host.readNeedle(needle, 0.0);
    std::vector<uint32_t> ids;
    const RecordReader read(host.cpu());
    for (const ServiceCall& call : reading.run.calls) {
        if (call.word != ServiceWord::lookup_var || call.arguments.empty()) {
            continue;
        }
        const uint32_t id =
            read.word(call.arguments[0] + layout::moduleVar::variableId, "lookup_var record");
        if (id != own && std::find(ids.begin(), ids.end(), id) == ids.end()) {
            ids.push_back(id);
        }
    }
    return ids;
}

RawForValue rawForValue(GaugeHost& host, const ElementRecord& needle, double value) {
    if (needle.needle && !needle.needle->calibration.empty()) {
        const auto& points = needle.needle->calibration;
        const auto [low, high] = std::minmax_element(
            points.begin(), points.end(), [](const CalibrationPoint& a, const CalibrationPoint& b) {
                return a.dialValue < b.dialValue;
            });
        if (!(value >= low->dialValue && value <= high->dialValue)) {
            return {RawForValue::Outcome::OutsideDial, 0, 0,
                    shortest(value) + " is outside the dial, " + shortest(low->dialValue) + " to " +
                        shortest(high->dialValue)};
        }
    }
    try {
        return Search(host, needle, value).run();
    } catch (const RoutineFailed& failure) {
        return {RawForValue::Outcome::RoutineFault, 0, 0, failure.what};
    }
}

} // namespace panelhost
