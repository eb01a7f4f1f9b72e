/*
 * Turns a dial value into the raw reading that makes a needle's value routine return it, and finds
 * and names the needle a variable drives. The map form of solveDialValue pairs each further
 * variable the routine reads with the caller's value or HeldFurtherVariable, the span form writes
 * those onto the host, rawForValue searches, and plainest swaps a subnormal answer for 0 when 0
 * gives the same value.
 */
#include "dialvalue/dial_value_solver.h"

#include <algorithm>
#include <cmath>

namespace panelhost::dialvalue {

// Elements without a needle are skipped; when several needles share a variable, the first in order
// is returned.
const ElementRecord* needleDrivenBy(std::span<const ElementRecord> needles, uint32_t id) {
    const auto needle = std::find_if(needles.begin(), needles.end(), [&](const ElementRecord& e) {
        return e.needle && e.needle->variableId == id;
    });
    return needle == needles.end() ? nullptr : &*needle;
}

std::string noNeedleDrivenBy(std::span<const ElementRecord> needles, uint32_t id,
                             const std::string& gauge) {
    // Needles driven by 135 and 170 give "135, 170"; a gauge without needles gives "none".
    std::string driving;
    for (const ElementRecord& needle : needles) {
        if (needle.needle) {
            driving += (driving.empty() ? "" : ", ") + std::to_string(needle.needle->variableId);
        }
    }
    return "no needle of " + gauge + " is driven by variable " + std::to_string(id) +
           "; its needles are driven by " + (driving.empty() ? "none" : driving);
}

std::vector<FurtherVariable> furtherVariablesFor(GaugeHost& host, const ElementRecord& needle,
                                                 const std::map<uint32_t, double>& set) {
    std::vector<FurtherVariable> further;
    for (const uint32_t id : furtherVariables(host, needle)) {
        const auto given = set.find(id);
        further.push_back(
            {id, given != set.end() ? given->second : HeldFurtherVariable, given != set.end()});
    }
    return further;
}

namespace {

// The plainest raw reading that gives what `found` gives. A search that ends on a subnormal
// (0 < |raw| < 2.2e-308) has found where a routine's arithmetic underflows, a reading no
// simulator sends: where 0 gives the same value, 0 is the answer a user reads.
RawForValue plainest(GaugeHost& host, const ElementRecord& needle, RawForValue found) {
    // Returned as found unless the search succeeded and ended on a subnormal.
    if (!found.usable() || std::fpclassify(found.raw) != FP_SUBNORMAL) {
        return found;
    }
    const ValueReading atZero = host.readNeedle(needle, 0.0);
    // Needs exact equality; a failed run at 0, or no value there, keeps the subnormal.
    if (atZero.run.ok() && atZero.value && *atZero.value == found.shows) {
        found.raw = 0;
    }
    return found;
}

} // namespace

RawForValue solveDialValue(GaugeHost& host, const ElementRecord& needle, double value,
                           std::span<const FurtherVariable> further) {
    // The further variables stay set on the host after the call returns.
    for (const FurtherVariable& variable : further) {
        host.services().setVariable(variable.id, variable.value);
    }
    return plainest(host, needle, rawForValue(host, needle, value));
}

DialValueSolution solveDialValue(GaugeHost& host, const ElementRecord& needle, double value,
                                 const std::map<uint32_t, double>& set) {
    DialValueSolution solution;
    solution.further = furtherVariablesFor(host, needle, set);
    solution.found = solveDialValue(host, needle, value, solution.further);
    return solution;
}

} // namespace panelhost::dialvalue
