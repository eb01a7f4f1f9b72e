// The conformance check: one rule per line, each saying whether the module keeps a rule the
// panel system relies on and, in a few words, why not. The check layer drives the module through
// the panel layer (host/) and judges what it reports; its rules live one group to a file:
// structure_rules, behaviour_rules (the lifecycle and the watchers), value_routine_rules,
// cpu_rules (CPU baseline and host FPU state), gauge_rules, artwork_rules, line_up_rules and
// house_style_rules.
#pragma once

#include "emulator/x87.h"
#include "rules/rules.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace panelhost {

class PeImage;
class GaugeCatalogue;

// Exact instruction counts of one value routine over every input the check tried.
struct InstructionCounts {
    uint32_t needle = 0;     // address of its needle element
    uint32_t variableId = 0; // the needle's own variable
    uint64_t fewest = 0, most = 0;
    size_t calls = 0;
};

struct ConformanceReport {
    std::string file;
    std::string gaugeName;
    std::string descriptionFile; // the gauge's description, empty for a gauge that has none
    uint32_t base = 0;
    std::vector<RuleResult> rules;
    std::vector<InstructionCounts> valueRoutines;

    // No rule failed or went unrun (a rule not tested neither passes nor fails).
    bool passed() const;
};

struct CheckOptions {
    std::optional<uint32_t> base;           // default: defaultLoadBase()
    const GaugeCatalogue* gauges = nullptr; // default: GaugeCatalogue::builtIn()
    // false: no module code runs, and every rule that needs it is "not run"; what the file and
    // its records say is still checked.
    bool runCode = true;
};

// `observer`, when given, sees each rule as it is decided, before the next one runs: a process
// that may die while running module code can hand on what it has decided so far.
ConformanceReport checkModule(const PeImage& image, const CheckOptions& options = {},
                              const RuleLog::Observer& observer = {});

} // namespace panelhost
