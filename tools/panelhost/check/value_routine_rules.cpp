// The value routine rules: each needle's routine over special inputs, scalers and x87
// precisions and, for a described gauge, over readings aimed between the stops, held to the
// description's formula bit for bit and to its instruction limit.
#include "check/value_routine_rules.h"

#include "check/check.h"
#include "gauge/gauge_description.h"
#include "host/gauge_host.h"
#include "rules/rule_text.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

namespace panelhost {

std::vector<double> specialValues() {
    constexpr double inf = std::numeric_limits<double>::infinity();
    std::vector<double> values = {0.0,
                                  -0.0,
                                  1.0,
                                  -1.0,
                                  std::numeric_limits<double>::denorm_min(),
                                  -std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::min(),
                                  std::numeric_limits<double>::max(),
                                  -std::numeric_limits<double>::max(),
                                  1e300,
                                  -1e300,
                                  inf,
                                  -inf,
                                  std::numeric_limits<double>::quiet_NaN(),
                                  -std::numeric_limits<double>::quiet_NaN()};
    // Ordinary magnitudes of both signs, the same ones on every run.
    std::mt19937_64 random(0x5EED);
    std::uniform_real_distribution<double> exponent(-2.0, 7.0);
    for (int i = 0; i < 16; ++i) {
        const double magnitude = std::pow(10.0, exponent(random));
        values.push_back(i % 4 == 3 ? -magnitude : magnitude);
    }
    return values;
}

namespace {

// ---- Value routines: each needle's, over special inputs, scalers and x87 precisions ----

// What the scalers of the other needles hold meanwhile: a routine that reads another engine's
// scaler gets a different result.
constexpr double OtherEngineScaler = 7777.0;

// One value routine, read over every input the check tries.
struct ValueRoutineTrial {
    uint32_t variableId = 0;
    double lower = 0, upper = 0;            // the stops, from its calibration table
    const GaugeNeedle* published = nullptr; // the needle the gauge's description gives it
    uint32_t scalerVariable = 0;            // the scaler the description has it ask for
    const ValueSteps* formula = nullptr;    // the description's, for a published needle
    InstructionCounts counts;
    size_t between = 0;     // calls whose result lay strictly between the stops
    std::string rangeTried; // what was aimed between the stops, for the rule's line
    Faults faults;
};

ValueRoutineTrial startTrial(const ElementRecord& needle, const GaugeDescription* gauge) {
    const NeedleFields& fields = *needle.needle;
    ValueRoutineTrial t;
    t.variableId = fields.variableId;
    const double first = fields.calibration.front().dialValue;
    const double last = fields.calibration.back().dialValue;
    t.lower = std::min(first, last);
    t.upper = std::max(first, last);
    t.published = gauge ? gauge->needleFor(fields.variableId) : nullptr;
    t.scalerVariable = t.published ? t.published->scaler.value_or(0) : 0;
    t.formula = t.published ? &gauge->value : nullptr;
    if (t.formula) {
        // The stops the description gives, not the module's own table: a table stretched in
        // its last bits would otherwise widen what the routine may return.
        t.lower = t.formula->lowerStop;
        t.upper = t.formula->upperStop;
    }
    t.faults(!gauge || t.published, "variable " + std::to_string(fields.variableId) +
                                        " drives no needle of " +
                                        (gauge ? gauge->name : std::string()));
    t.counts.needle = needle.address;
    t.counts.variableId = fields.variableId;
    t.counts.fewest = std::numeric_limits<uint64_t>::max();
    return t;
}

// The host's answer to every unset variable is `other`; so is this needle's scaler.
void setScalers(GaugeHost& host, const GaugeDescription* gauge, const ValueRoutineTrial& t,
                double other) {
    host.services().setUnsetValue(other);
    if (!t.published) {
        return;
    }
    for (const GaugeNeedle* needle : {&gauge->left, &gauge->right}) {
        if (needle->scaler) {
            host.services().setVariable(
                *needle->scaler, *needle->scaler == t.scalerVariable ? other : OtherEngineScaler);
        }
    }
}

// Names one reading in a fault: variable, raw reading, scaler, precision.
using Who = std::function<std::string()>;

// A described routine asks lookup_var for its own scaler once, or not at all.
void checkScalerLookups(GaugeHost& host, ValueRoutineTrial& t, const RoutineRun& run,
                        const Who& who) {
    std::vector<uint32_t> records;
    for (const ServiceCall& call : run.calls) {
        if (call.word == ServiceWord::lookup_var && !call.arguments.empty()) {
            records.push_back(call.arguments[0]);
        }
    }
    const size_t expected = t.scalerVariable ? 1 : 0;
    t.faults(records.size() == expected, [&] {
        return who() + ": called lookup_var " + std::to_string(records.size()) + " time(s), not " +
               std::to_string(expected);
    });
    if (expected == 1 && records.size() == 1) {
        const uint32_t record = records.front();
        const auto scaler = host.moduleVar(record);
        const uint32_t id = scaler ? scaler->variableId : 0;
        t.faults(id == t.scalerVariable, [&] {
            return who() + ": asked lookup_var for variable " + std::to_string(id) + ", not " +
                   std::to_string(t.scalerVariable);
        });
    }
}

// A value lies within the stops, is the lower stop for a NaN and, for a described gauge, is
// its formula's bit for bit.
void checkValue(ValueRoutineTrial& t, double v, double raw, double other, const Who& who) {
    t.faults(v >= t.lower && v <= t.upper,
             [&] { return who() + ": returned " + exactNumber(v) + ", outside the stops"; });
    t.between += v > t.lower && v < t.upper ? 1 : 0;
    if (std::isnan(raw)) {
        t.faults(v == t.lower, [&] { return who() + ": a NaN did not give the lower stop"; });
    }
    if (t.formula) {
        const double expected = t.formula->apply(raw, other);
        t.faults(std::bit_cast<uint64_t>(v) == std::bit_cast<uint64_t>(expected), [&] {
            return who() + ": returned " + exactNumber(v) + ", the gauge's formula gives " +
                   exactNumber(expected);
        });
    }
}

// One reading at one precision; its value's bits, when it returned one. `asksHost` turns false
// for a routine that called no service: its results depend on the raw value alone.
std::optional<uint64_t> readOnce(GaugeHost& host, const ElementRecord& needle, ValueRoutineTrial& t,
                                 double raw, double other, X87Precision precision, bool& asksHost) {
    host.setPrecision(precision);
    const ValueReading reading = host.readNeedle(needle, raw);
    if (reading.run.calls.empty()) {
        asksHost = false;
    }
    // Put into words only for a fault: the check makes thousands of readings.
    const auto who = [&] {
        return "variable " + std::to_string(t.variableId) + ", raw " + exactNumber(raw) +
               (t.scalerVariable ? ", scaler " + exactNumber(other) : std::string()) + ", " +
               std::to_string(significandBits(precision)) + "-bit precision";
    };
    t.faults(reading.run.ok(), [&] {
        return who() + ": " + (reading.run.problems.empty() ? "" : reading.run.problems.front());
    });
    if (t.published) {
        checkScalerLookups(host, t, reading.run, who);
    }
    if (!reading.value) {
        return std::nullopt;
    }
    t.counts.fewest = std::min(t.counts.fewest, reading.run.result.instructions);
    t.counts.most = std::max(t.counts.most, reading.run.result.instructions);
    ++t.counts.calls;
    checkValue(t, *reading.value, raw, other, who);
    return std::bit_cast<uint64_t>(*reading.value);
}

// ---- Value routines between the stops: readings aimed at the dial, from the description ----

// Seeded random dial values between the stops, crossed with every scaler below.
constexpr int RandomDialValues = 2000;
// The scalers a needle that reads one is tried under, between the stops.
constexpr double ScalersBetweenStops[] = {4.0, 2400.0, 9600.0, 14000.0};

// Dial values the description alone gives: every table point's value, the midpoints between
// neighbouring values, both stops and one unit in the last place either side of each.
std::vector<double> describedDialValues(const GaugeDescription& gauge) {
    std::vector<double> values;
    for (const auto* table : {&gauge.leftTable, &gauge.rightTable}) {
        for (const CalibrationPoint& point : *table) {
            values.push_back(point.dialValue);
        }
    }
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    const size_t points = values.size();
    for (size_t i = 1; i < points; ++i) {
        values.push_back(values[i - 1] + (values[i] - values[i - 1]) / 2);
    }
    for (const double stop : {gauge.value.lowerStop, gauge.value.upperStop}) {
        values.insert(values.end(),
                      {std::nextafter(stop, -INFINITY), stop, std::nextafter(stop, INFINITY)});
    }
    return values;
}

// The raw reading the description's steps turn into `value` under `scaler` (to rounding).
double rawReadingFor(const ValueSteps& steps, double value, double scaler) {
    const double raw = value * steps.rawDivisor;
    return steps.scalerDivisor ? raw / (scaler / *steps.scalerDivisor) : raw;
}

// Reads the routine at raw readings aimed between the stops: the described values under every
// x87 precision, the random ones under one precision each in turn.
void tryBetweenStops(GaugeHost& host, const ElementRecord& needle, const GaugeDescription& gauge,
                     ValueRoutineTrial& t) {
    const std::vector<double> described = describedDialValues(gauge);
    std::vector<double> randomValues;
    std::mt19937_64 random(0x5EED5);
    std::uniform_real_distribution<double> between(t.lower, t.upper);
    for (int i = 0; i < RandomDialValues; ++i) {
        randomValues.push_back(between(random));
    }
    std::vector<double> scalers = {1.0};
    if (t.scalerVariable) {
        scalers.assign(std::begin(ScalersBetweenStops), std::end(ScalersBetweenStops));
    }
    bool asksHost = true; // the scaler is set either way; whether it is asked for does not matter
    size_t aimed = 0;
    for (const double scaler : scalers) {
        setScalers(host, &gauge, t, scaler);
        std::vector<double> raws;
        for (const double value : described) {
            raws.push_back(rawReadingFor(gauge.value, value, scaler));
        }
        // The readings next to each stop's own, where the clamp takes over.
        for (const double stop : {gauge.value.lowerStop, gauge.value.upperStop}) {
            const double raw = rawReadingFor(gauge.value, stop, scaler);
            raws.insert(raws.end(),
                        {std::nextafter(raw, -INFINITY), std::nextafter(raw, INFINITY)});
        }
        aimed = raws.size();
        for (const double raw : raws) {
            std::optional<uint64_t> bits[3];
            for (int p = 0; p < 3; ++p) {
                bits[p] = readOnce(host, needle, t, raw, scaler, allPrecisions[p], asksHost);
            }
            if (bits[0] && bits[1] && bits[2]) {
                t.faults(*bits[0] == *bits[1] && *bits[1] == *bits[2],
                         "variable " + std::to_string(t.variableId) + ", raw " + exactNumber(raw) +
                             ": the result depends on x87 precision");
            }
        }
        for (size_t i = 0; i < randomValues.size(); ++i) {
            readOnce(host, needle, t, rawReadingFor(gauge.value, randomValues[i], scaler), scaler,
                     allPrecisions[i % 3], asksHost);
        }
    }
    std::string scalerText;
    for (size_t i = 0; t.scalerVariable && i < scalers.size(); ++i) {
        scalerText += (i == 0                    ? "; scaler "
                       : i + 1 == scalers.size() ? " and "
                                                 : ", ") +
                      exactNumber(scalers[i]);
    }
    t.rangeTried = "aimed between the stops: " + std::to_string(aimed) +
                   " from the description (table values, midpoints, the stops and a unit in the "
                   "last place either side, in value and in reading) under 3 precisions, " +
                   std::to_string(RandomDialValues) +
                   " seeded random ones under one precision each in turn" + scalerText;
}

// Readings (and scalers) whose quotient, or product, is subnormal as a double and comes out
// wrong in the last place when rounded twice: first to 53 bits with the room for it as a normal
// number that x87 registers have, then to the subnormal grid, as storing it as a double does.
// Scaling by 2^600 into the normal range and back is exact, so the twice-rounded value is that of
// the scaled step scaled back, in this host's doubles. Found by a fixed search, about one in 25
// subnormal quotients by 144 or 1040; none where the divisors are powers of 2.
std::vector<std::pair<double, double>> inputsRoundedTwice(const ValueSteps& steps) {
    constexpr int Wanted = 8, Tries = 20000;
    std::mt19937_64 random(0x5EED);
    std::uniform_real_distribution<double> significand(1, 2);
    std::uniform_int_distribution<int> binade(0, 3);
    const double unitScaler = steps.scalerDivisor.value_or(1);
    std::vector<std::pair<double, double>> inputs;
    int found = 0;
    for (int i = 0; i < Tries && found < Wanted; ++i) {
        const double raw =
            std::ldexp(significand(random), -1023 - binade(random)) * steps.rawDivisor;
        if (raw / steps.rawDivisor != raw * 0x1p600 / steps.rawDivisor * 0x1p-600) {
            inputs.emplace_back(raw, unitScaler);
            // A scaler of 2^1023 carries the quotient up to where the stops may let it through.
            if (steps.scalerDivisor) {
                inputs.emplace_back(raw, 0x1p1023);
            }
            ++found;
        }
    }
    if (steps.scalerDivisor) {
        found = 0;
        for (int i = 0; i < Tries && found < Wanted; ++i) {
            const double raw = std::ldexp(significand(random), -1000) * steps.rawDivisor;
            const double scaler =
                std::ldexp(significand(random), -24 - binade(random)) * *steps.scalerDivisor;
            const double a = raw / steps.rawDivisor, b = scaler / *steps.scalerDivisor;
            if (a * b != a * 0x1p600 * b * 0x1p-600) {
                inputs.emplace_back(raw, scaler);
                ++found;
            }
        }
    }
    return inputs;
}

ValueRoutineTrial tryValueRoutine(GaugeHost& host, const ElementRecord& needle,
                                  const GaugeDescription* gauge) {
    const double others[] = {0.0, 4.0, 2400.0, 9600.0, 14000.0, -2400.0, 1e300, INFINITY, NAN};
    ValueRoutineTrial t = startTrial(needle, gauge);
    bool asksHost = true;
    for (const double other : others) {
        if (!asksHost) {
            break; // the scaler cannot change what it returns
        }
        setScalers(host, gauge, t, other);
        for (const double raw : specialValues()) {
            std::optional<uint64_t> bits[3];
            for (int p = 0; p < 3; ++p) {
                bits[p] = readOnce(host, needle, t, raw, other, allPrecisions[p], asksHost);
            }
            if (bits[0] && bits[1] && bits[2]) {
                t.faults(*bits[0] == *bits[1] && *bits[1] == *bits[2],
                         "variable " + std::to_string(t.variableId) + ", raw " + exactNumber(raw) +
                             ": the result depends on x87 precision");
            }
        }
    }
    if (t.formula) {
        tryBetweenStops(host, needle, *gauge, t);
        // A described routine must round a subnormal step once, as the formula does in doubles.
        asksHost = true;
        for (const auto& [raw, other] : inputsRoundedTwice(*t.formula)) {
            setScalers(host, gauge, t, other);
            for (const X87Precision precision : allPrecisions) {
                readOnce(host, needle, t, raw, other, precision, asksHost);
            }
        }
    }
    host.setPrecision(X87Precision::Extended);
    if (t.counts.calls == 0) {
        t.counts.fewest = 0;
    }
    return t;
}

std::string instructionText(const InstructionCounts& counts) {
    if (counts.calls == 0) {
        return "no call returned a value to count";
    }
    return (counts.fewest == counts.most
                ? std::to_string(counts.most)
                : std::to_string(counts.fewest) + "-" + std::to_string(counts.most)) +
           " instructions per call";
}

std::vector<RuleFigure> instructionFigures(const InstructionCounts& counts) {
    return {{"calls", static_cast<double>(counts.calls)},
            {"fewest-instructions", static_cast<double>(counts.fewest)},
            {"most-instructions", static_cast<double>(counts.most)}};
}

void addValueRoutineRule(RuleLog& log, const ValueRoutineTrial& t) {
    const std::string exactness =
        t.published
            ? (t.scalerVariable ? "the gauge's formula bit for bit, one lookup_var of variable " +
                                      std::to_string(t.scalerVariable) + " each"
                                : std::string("the gauge's formula bit for bit, no service calls"))
            : "exact doubles within [" + exactNumber(t.lower) + ", " + exactNumber(t.upper) + "]";
    const std::string tried =
        t.rangeTried.empty()
            ? "special inputs under 3 precisions (no description to aim readings between the "
              "stops)"
            : "special inputs under 3 precisions and readings " + t.rangeTried;
    std::vector<RuleFigure> figures = instructionFigures(t.counts);
    figures.push_back({"calls-between-stops", static_cast<double>(t.between)});
    log.record({RuleId::ValueRoutine, t.faults.none() ? RuleStatus::Passed : RuleStatus::Failed,
                t.faults.detail(std::to_string(t.counts.calls) + " calls, " +
                                std::to_string(t.between) + " of them between the stops, over " +
                                tried + ": " + exactness + ", " + instructionText(t.counts)),
                std::move(figures), t.variableId});
}

void addValueRoutineSizeRule(RuleLog& log, const ValueRoutineTrial& t, uint64_t limit) {
    std::vector<RuleFigure> figures = instructionFigures(t.counts);
    figures.push_back({"instruction-limit", static_cast<double>(limit)});
    const bool kept = t.counts.most <= limit && t.counts.calls > 0;
    log.record({RuleId::ValueRoutineSize, kept ? RuleStatus::Passed : RuleStatus::Failed,
                instructionText(t.counts) + " (at most " + std::to_string(limit) + ")",
                std::move(figures), t.variableId});
}

} // namespace

void checkValueRoutines(GaugeHost& host, const GaugeDescription* gauge, ConformanceReport& report,

                        RuleLog& log) {
    host.connectServices();
    host.install(0);
    for (const ElementRecord& needle : host.needles()) {
        if (needle.needle->calibration.empty()) {
            continue;
        }
        const ValueRoutineTrial trial = tryValueRoutine(host, needle, gauge);
        report.valueRoutines.push_back(trial.counts);
        addValueRoutineRule(log, trial);
        if (gauge) {
            addValueRoutineSizeRule(log, trial, gauge->value.instructionLimit);
        }
    }
}

} // namespace panelhost
