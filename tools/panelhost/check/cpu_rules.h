// The behaviour rules of the platform a gauge is built for: every instruction module code runs is
// one its processors have, and the value routines give the same bits whatever FPU state the host
// holds, leaving that state as they found it. (The platform's structure rules, system version and
// checksum, are with the other structure rules.)
#pragma once

#include "emulator/emulator.h"
#include "platform/platform.h"
#include "rules/rules.h"

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace panelhost {

class GaugeHost;
class PeImage;
struct ElementRecord;
struct GaugeDescription;

// An instruction module code ran on one of the check's hosts, where it lies in the image and
// the routine that first ran it.
struct RanInstruction {
    uint32_t address = 0, rva = 0;
    std::string routine;
    ExecutedInstruction executed;
};

// What module code ran on the check's hosts, each instruction once.
struct InstructionsRun {
    std::vector<RanInstruction> instructions;
    bool complete = true; // false: a host ran more than it could record
    std::set<std::pair<uint32_t, std::vector<uint8_t>>> known; // RVA and bytes
};

// Adds what `host`'s module code has run so far.
void collectInstructions(const GaugeHost& host, const GaugeDescription* gauge,
                         InstructionsRun& into);

// "CPU baseline": every instruction run is in the platform's set. `stopped` says why no code
// ran, when none did.
void addCpuBaselineRule(const InstructionsRun& ran, const Platform& platform,
                        const std::string& stopped, RuleLog& log);

// "Host FPU state": each needle's value routine, over the value rule's special inputs and
// readings that land between the stops, gives the same bits under every x87 precision and
// rounding and every MXCSR rounding with and without denormals-are-zero, and leaves both
// control registers as it found them.
void checkHostFpuState(GaugeHost& host, const std::vector<ElementRecord>& needles,
                       const GaugeDescription* gauge, RuleLog& log);

} // namespace panelhost
