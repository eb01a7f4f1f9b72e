// The value routine rules: each needle's routine over special inputs, scalers and x87 precisions,
// and for a described gauge over readings aimed between the stops, held to the description's
// formula bit for bit and to its instruction limit.
#pragma once

#include "rules/rules.h"

#include <vector>

namespace panelhost {

class GaugeHost;
struct ConformanceReport;
struct GaugeDescription;

// Installs the gauge on `host` and tries every needle's value routine; adds each routine's
// instruction counts to `report`.
void checkValueRoutines(GaugeHost& host, const GaugeDescription* gauge, ConformanceReport& report,
                        RuleLog& log);

// Inputs the check hands a value routine: zeros, signs, the smallest and largest doubles,
// infinities, a NaN, and a spread of ordinary magnitudes.
std::vector<double> specialValues();

} // namespace panelhost
