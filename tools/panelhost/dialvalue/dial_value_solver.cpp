#include "dialvalue/dial_value_solver.h"

#include <algorithm>

namespace panelhost::dialvalue {

const ElementRecord* needleDrivenBy(std::span<const ElementRecord> needles, uint32_t id) {
    const auto needle = std::find_if(needles.begin(), needles.end(), [&](const ElementRecord& e) {
        return e.needle && e.needle->variableId == id;
    });
    return needle == needles.end() ? nullptr : &*needle;
}

std::string noNeedleDrivenBy(std::span<const ElementRecord> needles, uint32_t id,
                             const std::string& gauge) {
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

RawForValue solveDialValue(GaugeHost& host, const ElementRecord& needle, double value,
                           std::span<const FurtherVariable> further) {
    for (const FurtherVariable& variable : further) {
        host.services().setVariable(variable.id, variable.value);
    }
    return rawForValue(host, needle, value);
}

DialValueSolution solveDialValue(GaugeHost& host, const ElementRecord& needle, double value,
                                 const std::map<uint32_t, double>& set) {
    DialValueSolution solution;
    solution.further = furtherVariablesFor(host, needle, set);
    solution.found = solveDialValue(host, needle, value, solution.further);
    return solution;
}

} // namespace panelhost::dialvalue
