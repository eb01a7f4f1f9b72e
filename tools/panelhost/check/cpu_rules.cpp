#include "check/cpu_rules.h"

#include "check/structure_rules.h"
#include "check/value_routine_rules.h"
#include "gauge/gauge_description.h"
#include "host/gauge_host.h"
#include "image/pe_image.h"
#include "rules/rule_text.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>

namespace panelhost {

// ---- CPU baseline: every instruction module code runs ----

namespace {

// The routines the host calls, by address, named as the host calls them.
std::map<uint32_t, std::string> routineNames(const GaugeHost& host, const GaugeDescription* gauge) {
    std::map<uint32_t, std::string> names;
    try {
        for (const NamedRoutine& routine : host.routines()) {
            names[routine.address] = routine.name;
        }
        for (const ElementRecord& needle : host.needles()) {
            const GaugeNeedle* published =
                gauge ? gauge->needleFor(needle.needle->variableId) : nullptr;
            const std::string own =
                "value routine of variable " + std::to_string(needle.needle->variableId);
            names[needle.needle->valueRoutine] = published && !published->routine.empty()
                                                     ? published->routine + " (" + own + ")"
                                                     : own;
        }
    } catch (const std::exception&) {
        // A module whose records cannot be read has its routines named by address.
    }
    return names;
}

} // namespace

void collectInstructions(const GaugeHost& host, const GaugeDescription* gauge,
                         InstructionsRun& into) {
    const auto names = routineNames(host, gauge);
    into.complete = into.complete && host.cpu().recordedEveryInstruction();
    for (ExecutedInstruction& executed : host.cpu().executedInstructions()) {
        const bool inImage = executed.address >= host.base() &&
                             executed.address - host.base() < host.image().imageSize();
        const uint32_t rva = inImage ? executed.address - host.base() : executed.address;
        if (!into.known.emplace(rva, executed.bytes).second) {
            continue;
        }
        const auto name = names.find(executed.routine);
        RanInstruction ran;
        ran.address = executed.address;
        ran.rva = rva;
        ran.routine = name != names.end()
                          ? name->second
                          : "the routine at " + host.describeAddress(executed.routine);
        ran.executed = std::move(executed);
        into.instructions.push_back(std::move(ran));
    }
}

void addCpuBaselineRule(const InstructionsRun& run, const Platform& platform,
                        const std::string& stopped, RuleLog& log) {
    const std::vector<RanInstruction>& ran = run.instructions;
    if (ran.empty()) {
        log.record({RuleId::CpuBaseline, RuleStatus::NotRun, "no module code ran: " + stopped});
        return;
    }
    Faults faults(3);
    faults(run.complete, "module code ran more than " +
                             std::to_string(Emulator::MaxRecordedInstructions) +
                             " distinct instructions on one host, more than the check reads");
    for (const RanInstruction& r : ran) {
        const DecodedInstruction& d = r.executed.instruction;
        const std::string where = " at " + hexWord(r.address) + " (RVA " + hexWord(r.rva) + ")";
        if (!d.decoded()) {
            CpuException bytes;
            bytes.bytes = r.executed.bytes;
            faults(false, r.routine + ": the bytes" + where + bytes.bytesText() +
                              " are no instruction the decoder knows, so no platform's set "
                              "can be said to hold them");
            continue;
        }
        faults(platform.has(d.extension), [&] {
            return r.routine + ": " + d.text + where + " needs " + extensionName(d.extension) +
                   ", which platform " + platformText(platform) + " lacks";
        });
    }
    log.add(RuleId::CpuBaseline, faults,
            std::to_string(ran.size()) +
                " instructions run (every address module code reached over the lifecycle and "
                "the check's value-routine calls), each decoded: all in platform " +
                platformText(platform),
            {{"instructions", static_cast<double>(ran.size())}});
}

// ---- Host FPU state: the same bits whatever the host's x87 control word and MXCSR ----

namespace {

// One FPU state the host may hold when it calls a routine.
struct FpuSetting {
    uint16_t x87;
    uint32_t mxcsr;
    std::string name;
};

std::string precisionText(X87Precision precision) {
    return std::to_string(significandBits(precision)) + "-bit precision";
}

std::string hexShort(uint32_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

// The state the others are held to: what a process starts with (53-bit precision, rounding to
// nearest, every exception masked; MXCSR likewise).
const FpuSetting& referenceSetting() {
    static const FpuSetting reference{controlWord(X87Precision::Double, RoundingMode::Nearest),
                                      DefaultMxcsr, "x87 control word 0x027F and MXCSR 0x1F80"};
    return reference;
}

// Every x87 precision and rounding with MXCSR as a process starts; every MXCSR rounding, with
// and without denormals-are-zero, with the x87 as a process starts. Not flush-to-zero: the
// emulator library flushes x87 stores under it and leaves SSE results alone, so a call under it
// would show no processor's behaviour.
std::vector<FpuSetting> fpuSettings(size_t& x87Count, size_t& mxcsrCount) {
    std::vector<FpuSetting> settings;
    for (const X87Precision precision : allPrecisions) {
        for (const RoundingMode rounding : allRoundingModes) {
            const uint16_t word = controlWord(precision, rounding);
            settings.push_back({word, DefaultMxcsr,
                                "x87 control word " + hexShort(word) + " (" +
                                    precisionText(precision) + ", " + roundingName(rounding) +
                                    ")"});
        }
    }
    x87Count = settings.size();
    for (const bool daz : {false, true}) {
        for (const RoundingMode rounding : allRoundingModes) {
            const uint32_t mxcsr = DefaultMxcsr | static_cast<uint32_t>(rounding) << 13 |
                                   (daz ? MxcsrDenormalsAreZero : 0);
            settings.push_back({referenceSetting().x87, mxcsr,
                                "MXCSR " + hexShort(mxcsr) + " (" + roundingName(rounding) +
                                    (daz ? ", denormals are zero" : "") + ")"});
        }
    }
    mxcsrCount = settings.size() - x87Count;
    return settings;
}

// MXCSR's control bits: denormals-are-zero, the masks, rounding, flush-to-zero. The low six are
// flags that arithmetic sets.
constexpr uint32_t MxcsrControl = 0xFFC0;

struct FpuTrial {
    uint32_t variableId = 0;
    double lower = 0, upper = 0;
    size_t calls = 0;
    size_t between = 0;    // inputs that landed between the stops
    size_t compared = 0;   // inputs whose reference call returned a value to compare with
    bool asksHost = false; // whether it asked the host for a scaler, so that both were tried
    size_t troubled = 0;   // calls that did not run cleanly
    bool cut = false;      // inputs left untried after too many such calls
    Faults faults{3};
};

// The input a fault names, put into words only for a fault.
using InputText = std::function<std::string()>;

// What one call under one setting gave: its value's bits, when it returned a value.
struct FpuReading {
    std::optional<uint64_t> bits;
    bool askedHost = false; // it called a service (lookup_var)
};

FpuReading readUnder(GaugeHost& host, const ElementRecord& needle, FpuTrial& t,
                     const FpuSetting& setting, double raw, const InputText& who) {
    host.setFpuState(setting.x87, setting.mxcsr);
    const ValueReading reading = host.readNeedle(needle, raw);
    ++t.calls;
    const CallResult& r = reading.run.result;
    t.troubled += reading.run.ok() ? 0 : 1;
    t.faults(reading.run.ok(), [&] {
        return who() + ": under " + setting.name + ": " + reading.run.problems.front();
    });
    if (r.returned()) {
        t.faults(r.fpuControl == setting.x87, [&] {
            return who() + ": under " + setting.name + " it left the x87 control word at " +
                   hexShort(r.fpuControl);
        });
        t.faults((r.mxcsr & MxcsrControl) == (setting.mxcsr & MxcsrControl), [&] {
            return who() + ": under " + setting.name + " it left MXCSR at " + hexShort(r.mxcsr);
        });
    }
    FpuReading read;
    read.askedHost = !reading.run.calls.empty();
    if (reading.value) {
        read.bits = std::bit_cast<uint64_t>(*reading.value);
    }
    return read;
}

// Readings whose value lies strictly between the stops (where rounding shows), found over a
// sweep of magnitudes under the reference setting; at most `most` of them, spread evenly.
std::vector<double> readingsBetweenStops(GaugeHost& host, const ElementRecord& needle, FpuTrial& t,
                                         size_t most) {
    std::vector<double> found;
    host.setFpuState(referenceSetting().x87, referenceSetting().mxcsr);
    for (int step = -20; step <= 70; ++step) {
        const double raw = std::pow(10.0, step / 10.0);
        const ValueReading reading = host.readNeedle(needle, raw);
        ++t.calls;
        if (reading.value && *reading.value > t.lower && *reading.value < t.upper) {
            found.push_back(raw);
        }
    }
    if (found.size() <= most) {
        return found;
    }
    std::vector<double> spread;
    for (size_t i = 0; i < most; ++i) {
        spread.push_back(found[i * found.size() / most]);
    }
    return spread;
}

// Calls that do not run cleanly before a routine's other inputs are left untried: a routine
// that runs away under every setting would otherwise cost its budget thousands of times.
constexpr size_t MostTroubledCalls = 8;

// The scalers the routine may find: an ordinary one, where results land between the stops,
// and infinity, where a subnormal reading must still give the upper stop.
constexpr double FpuScalers[] = {9600.0, std::numeric_limits<double>::infinity()};
constexpr size_t MostReadingsBetweenStops = 12;

void setScaler(GaugeHost& host, const GaugeDescription* gauge, double scaler) {
    host.services().setUnsetValue(scaler);
    if (gauge) {
        for (const GaugeNeedle* n : {&gauge->left, &gauge->right}) {
            if (n->scaler) {
                host.services().setVariable(*n->scaler, scaler);
            }
        }
    }
}

void tryUnderEverySetting(GaugeHost& host, const ElementRecord& needle,
                          const GaugeDescription* gauge, const std::vector<FpuSetting>& settings,
                          FpuTrial& t) {
    const NeedleFields& fields = *needle.needle;
    t.variableId = fields.variableId;
    t.lower = std::min(fields.calibration.front().dialValue, fields.calibration.back().dialValue);
    t.upper = std::max(fields.calibration.front().dialValue, fields.calibration.back().dialValue);
    for (const double scaler : FpuScalers) {
        setScaler(host, gauge, scaler);
        std::vector<double> inputs = specialValues();
        // Subnormals that stay subnormal after a division by a few thousand: denormals-are-zero
        // shows on them, where the smallest one merely underflows.
        inputs.insert(inputs.end(), {std::ldexp(1.0, -1030), -std::ldexp(1.0, -1030)});
        if (std::isfinite(scaler)) {
            const auto between = readingsBetweenStops(host, needle, t, MostReadingsBetweenStops);
            inputs.insert(inputs.end(), between.begin(), between.end());
            t.between += between.size();
        }
        bool asksHost = false;
        for (const double raw : inputs) {
            const InputText who = [&] {
                return "variable " + std::to_string(t.variableId) + ", raw " + exactNumber(raw) +
                       ", scaler " + exactNumber(scaler);
            };
            const FpuReading reference = readUnder(host, needle, t, referenceSetting(), raw, who);
            asksHost = asksHost || reference.askedHost;
            if (!reference.bits) {
                continue; // the value rule reports a routine that gives no value
            }
            ++t.compared;
            for (const FpuSetting& setting : settings) {
                if (setting.x87 == referenceSetting().x87 &&
                    setting.mxcsr == referenceSetting().mxcsr) {
                    continue; // the reference call was this one
                }
                const auto bits = readUnder(host, needle, t, setting, raw, who).bits;
                t.faults(!bits || *bits == *reference.bits, [&] {
                    return who() + ": under " + setting.name + " it returns " +
                           exactNumber(std::bit_cast<double>(*bits)) + ", under " +
                           referenceSetting().name + " " +
                           exactNumber(std::bit_cast<double>(*reference.bits));
                });
            }
            if (t.troubled >= MostTroubledCalls) {
                t.cut = true;
                return;
            }
        }
        if (!asksHost) {
            break; // no scaler reaches a routine that asks the host nothing
        }
        t.asksHost = true;
    }
}

} // namespace

void checkHostFpuState(GaugeHost& host, const std::vector<ElementRecord>& needles,
                       const GaugeDescription* gauge, RuleLog& log) {
    size_t x87Count = 0, mxcsrCount = 0;
    const std::vector<FpuSetting> settings = fpuSettings(x87Count, mxcsrCount);
    Faults faults(3);
    size_t calls = 0, routines = 0, between = 0;
    bool asksHost = false;
    for (const ElementRecord& needle : needles) {
        if (!needle.needle || needle.needle->calibration.empty()) {
            continue;
        }
        FpuTrial t;
        tryUnderEverySetting(host, needle, gauge, settings, t);
        faults(t.faults.none(),
               t.faults.detail("") + (t.cut ? " (its other inputs left untried after " +
                                                  std::to_string(MostTroubledCalls) +
                                                  " calls that did not run cleanly)"
                                            : ""));
        faults(t.compared > 0, "variable " + std::to_string(t.variableId) +
                                   ": no call under the reference setting returned a value to "
                                   "compare the others with");
        calls += t.calls;
        between += t.between;
        asksHost = asksHost || t.asksHost;
        ++routines;
    }
    host.setFpuState(std::nullopt, DefaultMxcsr);
    log.add(RuleId::HostFpuState, faults,
            std::to_string(calls) + " calls of " + std::to_string(routines) +
                " value routine(s) under " + std::to_string(x87Count) + " x87 and " +
                std::to_string(mxcsrCount) + " MXCSR settings (the value rule's " +
                std::to_string(specialValues().size()) + " special inputs, 2 subnormals and " +
                std::to_string(between) + " readings that landed between the stops" +
                (asksHost ? ", at scaler 9600; the special inputs again at scaler infinity"
                          : "; the routines ask the host for no scaler") +
                "): the same bits as under " + referenceSetting().name +
                ", both control registers left as found; flush-to-zero not tried, as the "
                "emulator library does not apply it to SSE results",
            {{"calls", static_cast<double>(calls)},
             {"x87-settings", static_cast<double>(x87Count)},
             {"mxcsr-settings", static_cast<double>(mxcsrCount)}});
}

} // namespace panelhost
