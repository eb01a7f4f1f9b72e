// Dial values to raw readings: what a needle shall show, in its dial's unit, turned into the raw
// reading of its variable that makes the gauge's own value routine return it (host/raw_for_value
// runs the routine in the emulator). --show, scenarios' show lines and the bench all solve here.
//
// The rule for variables not set: a variable the needle's value routine reads besides its own
// (the tachometer's rpm scaler) takes the value the caller has set for it; one the caller has not
// set is held at HeldFurtherVariable, 1, and the answer says so (`set` false), so that every
// caller can tell its user. A whole number that scales no reading out of reach: the picture is
// right, only the raw reading is larger than with a real scaler.
//
// This layer sits above the host, whose value routine it runs, and below preview, the bench and
// the command line, which use it: the data still flows one way.
#pragma once

#include "host/gauge_host.h"
#include "host/raw_for_value.h"
#include "host/records.h"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace panelhost::dialvalue {

// A variable the value routine read besides its own, and what it was held at.
struct FurtherVariable {
    uint32_t id = 0;
    double value = 0;
    bool set = false; // by the caller; otherwise held at HeldFurtherVariable
};

// The needle of `needles` that variable `id` drives, or null.
const ElementRecord* needleDrivenBy(std::span<const ElementRecord> needles, uint32_t id);

// Why variable `id` takes no dial value: "no needle of GAUGE is driven by variable 154; its
// needles are driven by 135, 170", for `gauge` named as the caller's user knows it.
std::string noNeedleDrivenBy(std::span<const ElementRecord> needles, uint32_t id,
                             const std::string& gauge);

// The variables `needle`'s value routine reads besides its own, at the value `set` gives each or,
// for one `set` does not hold, at HeldFurtherVariable.
std::vector<FurtherVariable> furtherVariablesFor(GaugeHost& host, const ElementRecord& needle,
                                                 const std::map<uint32_t, double>& set);

// The raw reading that makes `needle` show `value`, with `further` set on `host` first (as
// furtherVariablesFor gives them). RawForValue says whether it was found, or why not. Of raw
// readings that give the same value, the plainest is taken: 0 rather than a subnormal.
RawForValue solveDialValue(GaugeHost& host, const ElementRecord& needle, double value,
                           std::span<const FurtherVariable> further);

// Both steps: a dial value and the further variables it was solved with.
struct DialValueSolution {
    RawForValue found;
    std::vector<FurtherVariable> further;
};
DialValueSolution solveDialValue(GaugeHost& host, const ElementRecord& needle, double value,
                                 const std::map<uint32_t, double>& set);

} // namespace panelhost::dialvalue
