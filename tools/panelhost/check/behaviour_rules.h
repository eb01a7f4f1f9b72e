// The behaviour rules of the lifecycle and of the host's watchers, and relocation.
#pragma once

#include "check/structure_rules.h"
#include "host/panel_services.h"
#include "rules/rules.h"

#include <cstdint>
#include <string>
#include <vector>

namespace panelhost {

class GaugeHost;
class PeImage;
struct GaugeDescription;

// Loaded, initialised, installed and killed three times, deinitialised and unloaded, as the host
// does: the module entry, clean returns, the service calls of each routine, the dial size handed
// to the mouse list and the mouse list. Adds the records the module handed over to `records`.
void checkLifecycle(GaugeHost& host, const GaugeDescription* gauge, const DrawnBitmaps& bitmaps,
                    RuleLog& log, RecordList& records);

// The watchers' rules: kept unless the host saw the module do what breaks them, and not run when
// no module code ran (`codeRan` false; `stopped` says why).
void addWatchedRules(const std::vector<Violation>& violations, bool codeRan,
                     const std::string& stopped, RuleLog& log);

// Relocation: tested when the module ran away from its preferred base.
void addRelocatableRule(const PeImage& image, uint32_t base, RuleLog& log);

} // namespace panelhost
