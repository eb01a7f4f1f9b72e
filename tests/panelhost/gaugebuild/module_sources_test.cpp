// The sources written from a description: which value routine a description gets, and text of
// the description that reaches the sources only where it cannot change the code.
#include "gaugebuild/module_sources.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <sstream>

namespace panelhost::gaugebuild {
namespace {

namespace fs = std::filesystem;

GaugeDescription committed(const char* gauge) {
    return readGaugeDescription(fs::path(SOURCE_DIR) / gauge / "gauge.json");
}

// The plain routines round through memory, which is exact only where no step can be subnormal:
// a lower stop above every subnormal, and with scalers, divisors that are whole powers of 2.
TEST(ValueForm, RoundsEachStepWhereAStepCanBeSubnormal) {
    constexpr double smallestNormal = std::numeric_limits<double>::min();
    const struct {
        const char* what;
        double rawDivisor;
        std::optional<double> scalerDivisor; // scalers on both needles when given
        double lowerStop;
        ValueForm form;
    } cases[] = {
        {"plain", 1040, std::nullopt, 5, ValueForm::Plain},
        {"plain from 0", 1040, std::nullopt, 0, ValueForm::PlainRounded},
        {"plain from a subnormal", 1040, std::nullopt, smallestNormal / 2, ValueForm::PlainRounded},
        {"plain from the smallest normal", 1040, std::nullopt, smallestNormal,
         ValueForm::PlainRounded},
        {"plain from a negative stop", 1040, std::nullopt, -5, ValueForm::PlainRounded},
        {"scaled by powers of 2", 16384, 4, 500, ValueForm::Scaled},
        {"scaled by 1", 1, 1, 500, ValueForm::Scaled},
        {"scaled, the reading by 144", 144, 4, 500, ValueForm::ScaledRounded},
        {"scaled, the scaler by 3", 16384, 3, 500, ValueForm::ScaledRounded},
        {"scaled, the scaler by a half", 16384, 0.5, 500, ValueForm::ScaledRounded},
        {"scaled by 2^62", 0x1p62, 4, 500, ValueForm::ScaledRounded},
        {"scaled from 0", 16384, 4, 0, ValueForm::ScaledRounded},
    };
    for (const auto& c : cases) {
        GaugeDescription gauge = committed("dualtach");
        gauge.value.rawDivisor = c.rawDivisor;
        gauge.value.scalerDivisor = c.scalerDivisor;
        gauge.value.lowerStop = c.lowerStop;
        if (!c.scalerDivisor) {
            gauge.left.scaler.reset();
            gauge.right.scaler.reset();
        }
        EXPECT_EQ(valueForm(gauge), c.form) << c.what;
    }
}

// A variable's meaning and the dial's unit are free text, written into comments: a line break in
// them must not end a comment and leave the rest of the text as code.
TEST(ModuleSources, FreeTextStaysWithinItsComment) {
    GaugeDescription gauge = committed("dualtach");
    gauge.variables[0].meaning = "engine 1\nrpm = 0; int broken";
    gauge.dialUnit = "rpm\r\nint broken";
    const ModuleSources sources = moduleSources(gauge, "dualtach/gauge.json");
    ASSERT_EQ(sources.files.front().name, "gauge_data.h");
    std::istringstream header(sources.files.front().text);
    std::string line;
    int seen = 0;
    while (std::getline(header, line)) {
        if (line.find("broken") != std::string::npos) {
            EXPECT_NE(line.find("// "), std::string::npos) << line;
            EXPECT_LT(line.find("// "), line.find("broken")) << line;
            ++seen;
        }
    }
    EXPECT_EQ(seen, 2);
}

// What a module compiles and links with, by the gauge's name.
TEST(ModuleSources, NamesWhatTheModuleIsBuiltFrom) {
    const ModuleSources sources = moduleSources(committed("dualpres"), "dualpres/gauge.json");
    EXPECT_EQ(sources.compiled(),
              (std::vector<std::string>{"records.cpp", "values.cpp", "dualpres.rc"}));
    EXPECT_EQ(sources.exports(), "dualpres.def");
}

} // namespace
} // namespace panelhost::gaugebuild
