// The raw reading found for a dial value, over both gauges' built modules: run through the value
// routine it gives exactly that value, and a value beyond the stops is refused, naming the dial.
#include "gauge_oracle.h"
#include "host/gauge_host.h"
#include "host/raw_for_value.h"
#include "module_builds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace panelhost {
namespace {

using fixtures::ModuleBuild;
using Outcome = RawForValue::Outcome;

class RawForDialValue : public ::testing::TestWithParam<ModuleBuild> {
protected:
    RawForDialValue() : host(fixtures::moduleImage(GetParam())) {
        host.connectServices();
        EXPECT_TRUE(host.install(0).ok());
    }
    bool tachometer() const { return GetParam().gauge == "dualtach"; }

    GaugeHost host;
};

struct Case {
    double value;
    Outcome outcome;
    std::string fault; // a fragment of it, for refusals
};

TEST_P(RawForDialValue, FoundRawGivesExactlyTheValueAndBeyondTheStopsIsRefused) {
    const double low = tachometer() ? 500 : 5, high = tachometer() ? 3500 : 40;
    const std::string dial =
        tachometer() ? "is outside the dial, 500 to 3500" : "is outside the dial, 5 to 40";
    const std::vector<Case> cases = {
        {low, Outcome::Found, ""},
        {high, Outcome::Found, ""},
        {tachometer() ? 2400.0 : 25.0, Outcome::Found, ""},
        {tachometer() ? 2437.5 : 27.3, Outcome::Found, ""},
        {tachometer() ? 612.25 : 5.0000001, Outcome::Found, ""},
        {std::nextafter(low, -INFINITY), Outcome::OutsideDial, dial},
        {std::nextafter(high, INFINITY), Outcome::OutsideDial, dial},
        {0, Outcome::OutsideDial, "0 " + dial},
        {-high, Outcome::OutsideDial, dial},
    };
    for (const ElementRecord& needle : host.needles()) {
        const uint32_t scaler = oracle::scalerOf.at(needle.needle->variableId);
        if (scaler != 0) {
            host.services().setVariable(scaler, 9600);
        }
        for (const Case& c : cases) {
            const std::string label = "variable " + std::to_string(needle.needle->variableId) +
                                      ", value " + std::to_string(c.value);
            const RawForValue result = rawForValue(host, needle, c.value);
            ASSERT_EQ(result.outcome, c.outcome) << label << ": " << result.fault;
            if (c.outcome != Outcome::Found) {
                EXPECT_NE(result.fault.find(c.fault), std::string::npos)
                    << label << ": " << result.fault;
                continue;
            }
            const ValueReading reading = host.readNeedle(needle, result.raw);
            ASSERT_TRUE(reading.value) << label;
            EXPECT_EQ(*reading.value, c.value) << label << ", raw " << result.raw;
            // A stop is given by the raw reading where the needle just reaches it, not by some
            // raw reading far beyond: one double further in leaves the stop.
            if (c.value == low || c.value == high) {
                const ValueReading up = host.readNeedle(needle, std::nextafter(result.raw, 1e300));
                const ValueReading down =
                    host.readNeedle(needle, std::nextafter(result.raw, -1e300));
                EXPECT_TRUE(*up.value != c.value || *down.value != c.value)
                    << label << ", raw " << result.raw;
            }
        }
    }
}

// The tachometer's routine also reads its engine's scaler: with the scaler at 0 every raw reading
// gives the lower stop, so no raw reading gives a value above it.
TEST_P(RawForDialValue, FurtherVariablesAreNamedAndAScalerOfZeroReachesNothing) {
    for (const ElementRecord& needle : host.needles()) {
        const uint32_t scaler = oracle::scalerOf.at(needle.needle->variableId);
        EXPECT_EQ(furtherVariables(host, needle),
                  scaler ? std::vector<uint32_t>{scaler} : std::vector<uint32_t>{});
        if (scaler == 0) {
            continue;
        }
        const RawForValue result = rawForValue(host, needle, 2400);
        EXPECT_EQ(result.outcome, Outcome::Unreachable);
        EXPECT_EQ(result.fault, "no raw reading of variable " +
                                    std::to_string(needle.needle->variableId) +
                                    " gives 2400: the value routine returns only 500");
    }
}

// Dial values the routine's arithmetic steps over: 317 of the 3,001 whole rpm values at a scaler
// of 9600, 42 of the 3,501 two-decimal inHg values. The nearer neighbouring raw reading is taken,
// within NearestUlps of the value, and it has been run: it gives what `shows` says.
TEST_P(RawForDialValue, ValuesNoRawReadingGivesExactlyTakeTheNearest) {
    int nearest = 0;
    for (const ElementRecord& needle : host.needles()) {
        const uint32_t scaler = oracle::scalerOf.at(needle.needle->variableId);
        if (scaler != 0) {
            host.services().setVariable(scaler, 9600);
        }
        // Values seen skipped, and every 30 rpm or 0.3 inHg across the dial.
        std::vector<double> values = tachometer() ? std::vector<double>{759, 2047, 3391}
                                                  : std::vector<double>{5.07, 27.33, 39.91};
        for (int i = 0; i <= 300; i += 3) {
            values.push_back(tachometer() ? 500 + 10 * i : 5 + 0.1 * i);
        }
        for (const double value : values) {
            const std::string label = "variable " + std::to_string(needle.needle->variableId) +
                                      ", value " + std::to_string(value);
            const RawForValue result = rawForValue(host, needle, value);
            ASSERT_TRUE(result.usable()) << label << ": " << result.fault;
            const ValueReading reading = host.readNeedle(needle, result.raw);
            ASSERT_TRUE(reading.value) << label;
            EXPECT_EQ(*reading.value, result.shows) << label;
            if (result.outcome == Outcome::Found) {
                EXPECT_EQ(result.shows, value) << label;
                continue;
            }
            ++nearest;
            EXPECT_NE(result.shows, value) << label;
            EXPECT_LE(std::fabs(result.shows - value),
                      NearestUlps * (std::nextafter(value, INFINITY) - value))
                << label << ": shows " << result.shows;
        }
    }
    if (tachometer()) {
        EXPECT_GT(nearest, 0) << "759 rpm at a scaler of 9600 is one no raw reading gives exactly";
    }
}

// A routine whose values are whole numbers: a value between two of them is too far from either
// to be met, and is refused naming both neighbours.
TEST_P(RawForDialValue, AValueFarFromEveryNeighbourIsRefused) {
    const ElementRecord needle = host.needles().front();
    host.cpu().write(needle.needle->valueRoutine, std::vector<uint8_t>{
                                                      0x8B, 0x44, 0x24, 0x04, // mov eax, [esp+4]
                                                      0xDD, 0x40, 0x0C,       // fld qword [eax+12]
                                                      0xD9, 0xFC,             // frndint
                                                      0xC2, 0x04, 0x00,       // ret 4
                                                  });
    const double value = tachometer() ? 2400.5 : 25.5;
    const RawForValue result = rawForValue(host, needle, value);
    EXPECT_EQ(result.outcome, Outcome::Unreachable);
    EXPECT_NE(result.fault.find("gives exactly " + std::string(tachometer() ? "2400.5" : "25.5")),
              std::string::npos)
        << result.fault;
}

INSTANTIATE_TEST_SUITE_P(Modules, RawForDialValue, ::testing::ValuesIn(fixtures::moduleBuilds()),
                         fixtures::buildName);

} // namespace
} // namespace panelhost
