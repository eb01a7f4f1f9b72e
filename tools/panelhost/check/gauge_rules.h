// The gauge rules that hold the module's records to its gauge's description.
#pragma once

#include "rules/rules.h"

#include <vector>

namespace panelhost {

class GaugeHost;
struct ElementRecord;
struct GaugeDescription;

// "records as described": each described needle's variable, pivot and calibration table (points
// and values bit for bit), the stops, no needle the description lacks, and the tooltip of the
// installed mouse list.
void checkRecordsAsDescribed(GaugeHost& host, const GaugeDescription& gauge,
                             const std::vector<ElementRecord>& elements, RuleLog& log);

} // namespace panelhost
