// Driving the real gauges to chosen dial values through their raw simulator variables.
#pragma once

#include "host/records.h"
#include "module_builds.h"
#include "preview/live_gauge.h"

#include <cstdint>
#include <map>
#include <stdexcept>

namespace panelhost::fixtures {

// The raw variables under which the value routine of the needle that reads `needleVariable`
// returns exactly `value`. dualtach: reading 16384 times the engine's scaler over 4 (its scaler
// variables 154 and 189); dualpres: 1040 raw units per inch of mercury. Both are exact.
inline std::map<uint32_t, double> variablesShowing(uint32_t needleVariable, double value) {
    switch (needleVariable) {
    case 135:
        return {{135, 16384}, {154, 4 * value}};
    case 170:
        return {{170, 16384}, {189, 4 * value}};
    case 152:
    case 187:
        return {{needleVariable, value * 1040}};
    }
    throw std::invalid_argument("no gauge reads variable " + std::to_string(needleVariable));
}

inline const NeedleFields& fieldsOf(const ElementRecord& element) {
    return element.needle.value();
}

// Every needle of the tree, in tree order.
inline std::vector<ElementRecord> needlesOf(const std::vector<ElementRecord>& tree) {
    std::vector<ElementRecord> needles;
    for (const ElementRecord& element : tree) {
        if (element.needle) {
            needles.push_back(element);
        }
    }
    return needles;
}

} // namespace panelhost::fixtures
