// The raw reading that makes a needle show a given dial value: found by running the needle's own
// value routine in the emulator, so that it holds for any module whatever its arithmetic.
#pragma once

#include "host/gauge_host.h"
#include "host/records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace panelhost {

// The variables, besides the needle's own, that its value routine asks the host for through
// lookup_var: what the host serves for them shapes the routine's result too.
std::vector<uint32_t> furtherVariables(GaugeHost& host, const ElementRecord& needle);

// What a variable the routine reads besides its own is held at while nobody has set it: a whole
// number that scales no reading out of reach.
inline constexpr double HeldFurtherVariable = 1;

struct RawForValue {
    enum class Outcome {
        Found,        // `raw` makes the routine return exactly the value asked for
        Nearest,      // no raw reading does; `raw` gives `shows`, within NearestUlps of it
        OutsideDial,  // the value lies beyond the stops of the needle's calibration table
        Unreachable,  // no raw reading gives that value or one within NearestUlps of it
        RoutineFault, // the value routine did not return a value cleanly
    };
    Outcome outcome = Outcome::Unreachable;
    double raw = 0;
    double shows = 0;  // what the routine returns at `raw`, for Found and Nearest
    std::string fault; // what is wrong, for every outcome but Found and Nearest

    // Whether `raw` is a reading to use: exactly the value, or the nearest one to it.
    bool usable() const { return outcome == Outcome::Found || outcome == Outcome::Nearest; }
};

// A value between two neighbouring raw readings' values is met by the nearer of the two when it
// lies within this many units in the last place: the arithmetic of a value routine skips some
// doubles, and a needle cannot show the difference.
inline constexpr int64_t NearestUlps = 4;

// Searches the raw readings of the needle's own variable for one whose value is exactly `value`,
// with every other variable at what the host serves now. The routine is sampled over raw readings
// from the most negative double to the largest, and the first step whose values enclose `value`
// is bisected down to neighbouring doubles; where a run of raw readings gives `value`, the end of
// the run that lies inside the scale is taken (for a stop, the raw reading where the needle just
// reaches it). Nothing is assumed of the routine's shape: the raw reading returned has been run
// and gave `value`, or, where no reading gives it, the neighbouring value nearer it (Nearest).
RawForValue rawForValue(GaugeHost& host, const ElementRecord& needle, double value);

} // namespace panelhost
