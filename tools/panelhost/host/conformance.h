// The conformance check: one rule per line, each saying whether the module keeps a rule the
// panel system relies on and, in a few words, why not.
#pragma once

#include "emulator/x87.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace panelhost {

class PeImage;
class GaugeCatalogue;

struct RuleResult {
    std::string group; // "structure", "behaviour", "artwork", "line-up" or "house style"
    std::string rule;
    bool passed = false;
    std::string detail;
    // A rule that needs a gauge's description does not apply to a gauge that has none; it is
    // listed as such and counts as kept.
    bool applicable = true;
};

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

    bool passed() const;
};

struct CheckOptions {
    std::optional<uint32_t> base;           // default: defaultLoadBase()
    const GaugeCatalogue* gauges = nullptr; // default: GaugeCatalogue::builtIn()
};

ConformanceReport checkModule(const PeImage& image, const CheckOptions& options = {});

// Inputs the check hands a value routine: zeros, signs, the smallest and largest doubles,
// infinities, a NaN, and a spread of ordinary magnitudes.
std::vector<double> specialValues();

} // namespace panelhost
