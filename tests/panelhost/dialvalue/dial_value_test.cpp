// The dial-value language: one grammar for variables and dial values, and the solver's rule for
// a further variable nobody set, over the built tachometer (its needles read an rpm scaler).
#include "dialvalue/dial_value_solver.h"
#include "dialvalue/dial_value_text.h"
#include "module_builds.h"
#include "patched_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>

#include <string>
#include <vector>

namespace panelhost::dialvalue {
namespace {

TEST(DialValueText, VariablesAreNumbersOfThirtyTwoBitsOrSymbols) {
    using Form = VariableNumber::Form;
    const struct {
        std::string text;
        Form form;
        uint32_t id;
    } cases[] = {
        {"135", Form::Number, 135},
        {"0x87", Form::Number, 135},
        {"0X9a", Form::Number, 154},
        {"4294967295", Form::Number, UINT32_MAX},
        {"4294967296", Form::TooLarge, 0},
        {"0x100000000", Form::TooLarge, 0},
        {"99999999999999999999999", Form::TooLarge, 0},
        {"Eng1Tachometer", Form::NotANumber, 0},
        {"135x", Form::NotANumber, 0},
        {"-5", Form::NotANumber, 0},
        {"0x", Form::NotANumber, 0},
        {"", Form::NotANumber, 0},
    };
    for (const auto& c : cases) {
        const VariableNumber read = readVariableNumber(c.text);
        EXPECT_EQ(read.form, c.form) << c.text;
        EXPECT_EQ(read.id, c.id) << c.text;
    }
}

// A raw value is the whole text, finite, and never silently other than written: a subnormal is
// taken, a non-zero text that would round to zero is not.
TEST(DialValueText, ARawValueIsAFiniteDoubleThatDoesNotVanish) {
    using Fault = RawValueText::Fault;
    const struct {
        std::string text;
        Fault fault;
        double value;
    } cases[] = {
        {"16384", Fault::None, 16384},       {"-9600.5", Fault::None, -9600.5},
        {"1.2e4", Fault::None, 12000},       {"0e-999", Fault::None, 0},
        {"4.9e-324", Fault::None, 4.9e-324}, {"1e-310", Fault::None, 1e-310},
        {"1e-400", Fault::TooSmall, 0},      {"-2e-324", Fault::TooSmall, 0},
        {"1e999", Fault::TooLarge, 0},       {"-1e999", Fault::TooLarge, 0},
        {"inf", Fault::NotFinite, 0},        {"nan", Fault::NotFinite, 0},
        {"", Fault::NotANumber, 0},          {"16384abc", Fault::NotANumber, 0},
        {"+1", Fault::NotANumber, 0},        {" 1", Fault::NotANumber, 0},
    };
    for (const auto& c : cases) {
        const RawValueText read = readRawValue(c.text);
        EXPECT_EQ(read.fault, c.fault) << c.text;
        EXPECT_EQ(read.value, c.value) << c.text;
    }
}

TEST(DialValueText, AValueIsANumberAndAUnitWordOfLetters) {
    using Fault = DialValueText::Fault;
    const struct {
        std::string text;
        Fault fault;
        double value;
        std::string unit;
    } cases[] = {
        {"2400", Fault::None, 2400, ""},
        {"2400rpm", Fault::None, 2400, "rpm"},
        {"25 inHg", Fault::None, 25, "inHg"},
        {"1e3rpm", Fault::None, 1000, "rpm"},
        {"2.5e", Fault::None, 2.5, "e"},
        {"-3", Fault::None, -3, ""},
        {"fast", Fault::NotANumber, 0, ""},
        {"", Fault::NotANumber, 0, ""},
        {"inf", Fault::NotFinite, 0, ""},
        {"nanrpm", Fault::NotFinite, 0, ""},
        {"1e999", Fault::NotFinite, 0, ""},
        {"2400 r/min", Fault::NotAUnitWord, 0, "r/min"},
        {"12abc3", Fault::NotAUnitWord, 0, "abc3"},
    };
    for (const auto& c : cases) {
        const DialValueText read = readDialValue(c.text);
        EXPECT_EQ(read.fault, c.fault) << c.text;
        if (c.fault == Fault::None) {
            EXPECT_EQ(read.value, c.value) << c.text;
        }
        if (c.fault == Fault::None || c.fault == Fault::NotAUnitWord) {
            EXPECT_EQ(read.unit, c.unit) << c.text;
        }
    }
}

// A scaler the caller sets is used and said to be set; one it does not is held at 1 and said
// to be held, and either way the raw reading found gives the value.
TEST(DialValueSolver, AFurtherVariableNotSetIsHeldAtOne) {
    const auto builds = fixtures::moduleBuilds({"dualtach"});
    ASSERT_FALSE(builds.empty());
    GaugeHost host(fixtures::moduleImage(builds.front()));
    host.connectServices();
    ASSERT_TRUE(host.install(0).ok());
    const std::vector<ElementRecord> needles = host.needles();
    const ElementRecord* needle = needleDrivenBy(needles, 135);
    ASSERT_NE(needle, nullptr);
    EXPECT_EQ(needleDrivenBy(needles, 154), nullptr); // the scaler drives no needle

    const DialValueSolution scaled = solveDialValue(host, *needle, 2400, {{154, 9600}});
    ASSERT_EQ(scaled.found.outcome, RawForValue::Outcome::Found) << scaled.found.fault;
    EXPECT_EQ(scaled.found.raw, 16384);
    ASSERT_EQ(scaled.further.size(), 1u);
    EXPECT_EQ(scaled.further[0].id, 154u);
    EXPECT_EQ(scaled.further[0].value, 9600);
    EXPECT_TRUE(scaled.further[0].set);

    const DialValueSolution held = solveDialValue(host, *needle, 2400, {{170, 5}});
    ASSERT_TRUE(held.found.usable()) << held.found.fault;
    EXPECT_EQ(host.services().variable(154), HeldFurtherVariable);
    ASSERT_EQ(held.further.size(), 1u);
    EXPECT_EQ(held.further[0].value, HeldFurtherVariable);
    EXPECT_FALSE(held.further[0].set);
    EXPECT_GT(held.found.raw, scaled.found.raw); // the same value, a larger raw reading
}

// A manifold-pressure gauge whose dial and routine start at 0 inHg rather than 5 (every 5.0 of
// the module, stops and table, made 0.0): the routine divides the raw reading, so tiny raw
// readings underflow to 0 too, and the search ends on the largest of them. The plain answer is a
// raw reading of 0.
TEST(DialValueSolver, ZeroTakesTheRawReadingZero) {
    const auto builds = fixtures::moduleBuilds({"dualpres"});
    ASSERT_FALSE(builds.empty());
    std::vector<uint8_t> bytes = fixtures::fileBytes(builds.front().file);
    const uint64_t five = std::bit_cast<uint64_t>(5.0);
    int patched = 0;
    for (size_t i = 0; i + 8 <= bytes.size(); ++i) {
        uint64_t word = 0;
        std::memcpy(&word, &bytes[i], 8);
        if (word == five) {
            std::memset(&bytes[i], 0, 8);
            ++patched;
        }
    }
    ASSERT_GE(patched, 3); // the routine's stop and both tables' first points
    const PeImage image = PeImage::fromBytes(bytes, "from-zero.gau");
    GaugeHost host(image);
    host.connectServices();
    ASSERT_TRUE(host.install(0).ok());
    const std::vector<ElementRecord> needles = host.needles();
    const ElementRecord* needle = needleDrivenBy(needles, 152);
    ASSERT_NE(needle, nullptr);

    const RawForValue searched = rawForValue(host, *needle, 0);
    ASSERT_TRUE(searched.usable()) << searched.fault;
    EXPECT_EQ(std::fpclassify(searched.raw), FP_SUBNORMAL) << searched.raw;
    const DialValueSolution zero = solveDialValue(host, *needle, 0, std::map<uint32_t, double>{});
    ASSERT_EQ(zero.found.outcome, RawForValue::Outcome::Found) << zero.found.fault;
    EXPECT_EQ(zero.found.raw, 0.0);
    EXPECT_FALSE(std::signbit(zero.found.raw));
    // Away from the underflow the search's own answer stands.
    const DialValueSolution other = solveDialValue(host, *needle, 25, std::map<uint32_t, double>{});
    EXPECT_EQ(other.found.raw, 26000);
}

} // namespace
} // namespace panelhost::dialvalue
