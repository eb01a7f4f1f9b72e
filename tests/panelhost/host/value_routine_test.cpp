// The needles' value routines of both gauges, run in the emulated CPU and compared bit for bit
// with an oracle computed here in IEEE double arithmetic, under every x87 precision, within the
// gauge's instruction budget and at the same cost on every path.
#include "gauge/gauge_description.h"
#include "gauge_oracle.h"
#include "host/gauge_host.h"
#include "host/layout.h"
#include "module_builds.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>

namespace panelhost {
namespace {

using fixtures::ModuleBuild;
using oracle::Input;
using oracle::scalerOf;
const double nan = std::numeric_limits<double>::quiet_NaN();

class ValueRoutines : public ::testing::TestWithParam<ModuleBuild> {
protected:
    ValueRoutines() : host(fixtures::moduleImage(GetParam())) {
        host.connectServices();
        EXPECT_TRUE(host.install(0).ok());
    }
    bool tachometer() const { return GetParam().gauge == "dualtach"; }
    // Instructions a call may take, not counting the host's lookup_var: the gauge's budget.
    uint64_t instructionLimit() const {
        const GaugeDescription* gauge = GaugeCatalogue::builtIn().find(GetParam().gauge);
        EXPECT_NE(gauge, nullptr) << "no built-in description of " << GetParam().gauge;
        return gauge ? gauge->value.instructionLimit : 0;
    }
    double expectedValue(const Input& in) const {
        return tachometer() ? oracle::rpm(in.raw, in.scaler) : oracle::manifoldPressure(in.raw);
    }
    std::vector<Input> inputs() const {
        return tachometer() ? oracle::tachometerInputs(300, 1) : oracle::manifoldInputs(300, 2);
    }

    ValueReading read(const ElementRecord& needle, const Input& in) {
        if (const uint32_t scaler = scalerOf.at(needle.needle->variableId)) {
            host.services().setVariable(scaler, in.scaler);
        }
        return host.readNeedle(needle, in.raw);
    }

    GaugeHost host;
};

std::string describe(const Input& in, X87Precision precision) {
    char text[128];
    std::snprintf(text, sizeof text, "raw %a, scaler %a, %d-bit precision", in.raw, in.scaler,
                  significandBits(precision));
    return text;
}

// Also: the routine hands back the host's x87 control word, status flags and MXCSR as it found
// them, and costs the same on every path (to the lower stop, to the upper stop, passed through),
// so that no input makes a needle slower than another, all within the gauge's budget.
TEST_P(ValueRoutines, MatchTheOracleBitForBitUnderEveryPrecisionAtOneCostOnEveryPath) {
    const auto needles = host.needles();
    ASSERT_EQ(needles.size(), 2u);
    for (const ElementRecord& needle : needles) {
        const uint32_t variable = needle.needle->variableId;
        ASSERT_TRUE(scalerOf.contains(variable)) << "unexpected needle variable " << variable;
        // Instruction counts by path: to the lower stop, to the upper stop, passed through.
        std::map<std::string, std::pair<uint64_t, uint64_t>> counts;
        for (const X87Precision precision : allPrecisions) {
            host.setPrecision(precision);
            for (const Input& in : inputs()) {
                const ValueReading reading = read(needle, in);
                const std::string where =
                    "variable " + std::to_string(variable) + ", " + describe(in, precision);
                ASSERT_TRUE(reading.run.ok()) << where << ": " << reading.run.problems.front();
                ASSERT_TRUE(reading.value)
                    << where << ": ST0 " << reading.run.result.st0.hex() << " is not a double";
                const double expected = expectedValue(in);
                ASSERT_EQ(std::bit_cast<uint64_t>(*reading.value),
                          std::bit_cast<uint64_t>(expected))
                    << where << ": got " << *reading.value << ", expected " << expected;
                ASSERT_EQ(reading.run.result.fpuControl, controlWord(precision))
                    << where << ": the host's x87 control word is not restored";
                ASSERT_EQ(reading.run.result.mxcsr, 0x1F80u) << where << ": MXCSR changed";
                // The call starts with a clear status word. Exception flags are sticky and the
                // host's: one the routine's own arithmetic raised (inexact on most divisions,
                // invalid for a signalling NaN) would be pending for a host that unmasks it, to
                // trap at the host's next x87 instruction. Flags, stack fault and summary bit.
                ASSERT_EQ(reading.run.result.fpuStatus & 0xFF, 0)
                    << where << ": x87 status word " << std::hex << reading.run.result.fpuStatus
                    << " on return, its exception flags set";
                // ST0 (physical register 7, as the stack was empty) holds the result, the
                // others are empty.
                ASSERT_EQ(reading.run.result.fpuTag, 0x3FFF)
                    << where << ": x87 tag word " << std::hex << reading.run.result.fpuTag;
                const uint64_t n = reading.run.result.instructions;
                const double lower = tachometer() ? 500 : 5, upper = tachometer() ? 3500 : 40;
                const std::string path = expected == upper   ? "upper stop"
                                         : expected == lower ? "lower stop"
                                                             : "in range";
                auto& [fewest, most] = counts.try_emplace(path, n, n).first->second;
                fewest = std::min(fewest, n);
                most = std::max(most, n);
            }
        }
        for (const auto& [path, range] : counts) {
            std::printf("[ counts   ] %s %s variable %u, %s: %llu-%llu instructions\n",
                        GetParam().toolchain.c_str(), GetParam().gauge.c_str(), variable,
                        path.c_str(), static_cast<unsigned long long>(range.first),
                        static_cast<unsigned long long>(range.second));
        }
        EXPECT_EQ(counts.size(), 3u) << "every path was taken";
        const uint64_t cost = counts.begin()->second.first;
        for (const auto& [path, range] : counts) {
            EXPECT_EQ(range, std::make_pair(cost, cost))
                << "variable " << variable << ", " << path << ": " << range.first << "-"
                << range.second << " instructions per call, not " << cost << " as on the "
                << counts.begin()->first << " path";
        }
        EXPECT_LE(cost, instructionLimit()) << "variable " << variable;
    }
}

TEST_P(ValueRoutines, CountsAreRepeatable) {
    for (const ElementRecord& needle : host.needles()) {
        for (const Input& in : {Input{16384, 9600}, Input{nan, 1}, Input{1e6, 1e6}}) {
            const uint64_t first = read(needle, in).run.result.instructions;
            EXPECT_EQ(read(needle, in).run.result.instructions, first);
        }
    }
}

TEST_P(ValueRoutines, AskTheHostOnlyForTheirOwnScalerAndLeaveTheRecordUnchanged) {
    for (const ElementRecord& needle : host.needles()) {
        const uint32_t variable = needle.needle->variableId;
        const uint32_t scaler = scalerOf.at(variable);
        const ValueReading reading = read(needle, {16384, 9600});
        const auto record = host.cpu().read(needle.variableAddress(), layout::moduleVar::size);
        std::vector<ServiceCall> calls = reading.run.calls;
        if (scaler == 0) {
            EXPECT_TRUE(calls.empty()) << "variable " << variable;
            continue;
        }
        ASSERT_EQ(calls.size(), 1u) << "variable " << variable;
        EXPECT_EQ(calls[0].word, ServiceWord::lookup_var);
        EXPECT_EQ(host.cpu().readWord(calls[0].arguments[0] + layout::moduleVar::variableId),
                  scaler);
        EXPECT_EQ(host.cpu().readDouble(calls[0].arguments[0] + layout::moduleVar::value), 9600.0);
        EXPECT_EQ(host.cpu().read(needle.variableAddress(), layout::moduleVar::size), record);
        EXPECT_TRUE(host.violations().empty());

        // The other engine's scaler has no effect.
        const uint32_t otherScaler = scaler == 154 ? 189 : 154;
        for (const double other : {0.0, nan, 1e300}) {
            host.services().setVariable(otherScaler, other);
            EXPECT_EQ(read(needle, {16384, 9600}).value, std::optional<double>(2400.0));
        }
    }
}

class TachometerValueRoutines : public ValueRoutines {};

// lookup_var changes the needle's own value while it runs: the routine must already hold the
// raw reading it was called with.
TEST_P(TachometerValueRoutines, TakeTheRawReadingBeforeLookupVar) {
    for (const ElementRecord& needle : host.needles()) {
        const uint32_t value = needle.variableAddress() + layout::moduleVar::value;
        host.services().afterService = [&](const ServiceCall& call) {
            if (call.word == ServiceWord::lookup_var) {
                host.cpu().writeDouble(value, 3 * 16384.0);
            }
        };
        EXPECT_EQ(read(needle, {16384, 4 * 1000}).value, std::optional<double>(1000.0))
            << "variable " << needle.needle->variableId;
        host.services().afterService = nullptr;
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, ValueRoutines, ::testing::ValuesIn(fixtures::moduleBuilds()),
                         fixtures::buildName);
INSTANTIATE_TEST_SUITE_P(Modules, TachometerValueRoutines,
                         ::testing::ValuesIn(fixtures::moduleBuilds({"dualtach"})),
                         fixtures::buildName);

} // namespace
} // namespace panelhost
