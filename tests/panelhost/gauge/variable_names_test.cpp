// Variables by the names the gauges' descriptions give: symbols to numbers in any case, numbers to
// names, unit words held against the dial, and a gauge without a description left to numbers.
#include "gauge/variable_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace panelhost {
namespace {

namespace fs = std::filesystem;

const GaugeDescription& committed(const std::string& gauge) {
    static const GaugeDescription tach =
        readGaugeDescription(fs::path(SOURCE_DIR) / "dualtach" / "gauge.json");
    static const GaugeDescription pres =
        readGaugeDescription(fs::path(SOURCE_DIR) / "dualpres" / "gauge.json");
    return gauge == "dualtach" ? tach : pres;
}

// The tachometer and the manifold-pressure gauge, as on a panel, and a gauge none describes.
VariableNames panel(bool withUndescribed = false) {
    VariableNames names("the-gauges");
    names.add("dualtach", &committed("dualtach"));
    names.add("dualpres", &committed("dualpres"));
    if (withUndescribed) {
        names.add("zzaltach", nullptr);
    }
    return names;
}

TEST(VariableNames, SymbolsResolveInAnyCaseOrSayWhatIsKnown) {
    const struct {
        const char* symbol;
        bool withUndescribed;
        std::variant<uint32_t, std::string> expected; // the number, or a part of the message
    } cases[] = {
        {"Eng1Tachometer", false, 135u},
        {"eng1rpmscaler", false, 154u},
        {"ENG2MANIFOLDPRESSURE", true, 187u},
        {"Eng1Tach", false,
         "'Eng1Tach' is not a variable number, nor the name of one; dualtach reads "
         "Eng1Tachometer (135), Eng1RpmScaler (154), Eng2Tachometer (170), Eng2RpmScaler (189); "
         "dualpres reads Eng1ManifoldPressure (152), Eng2ManifoldPressure (187); give one of "
         "those names or the number"},
        {"Eng1Tach", true,
         "gauge \"zzaltach\" has no description (none in the-gauges) to name its variables"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.symbol);
        const auto resolved = panel(c.withUndescribed).resolve(c.symbol);
        if (const auto* id = std::get_if<uint32_t>(&c.expected)) {
            EXPECT_EQ(resolved, decltype(resolved)(*id));
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(resolved));
            EXPECT_NE(std::get<std::string>(resolved).find(std::get<std::string>(c.expected)),
                      std::string::npos)
                << std::get<std::string>(resolved);
        }
    }
}

// Only numbers, when no gauge is described; a name two gauges give different numbers is refused.
TEST(VariableNames, NoDescriptionOrTwoMeaningsLeaveTheNumber) {
    VariableNames undescribed;
    undescribed.add("zzaltach", nullptr);
    EXPECT_EQ(undescribed.resolve("Eng1Tachometer"),
              (std::variant<uint32_t, std::string>(
                  "'Eng1Tachometer' is not a variable number, nor the name of one; gauge "
                  "\"zzaltach\" has no description to name its variables; give the number, in "
                  "decimal (135) or hexadecimal (0x87)")));
    EXPECT_EQ(undescribed.name(135), "135");

    GaugeDescription other = committed("dualtach");
    other.name = "othertach";
    other.variables.front().id = 999;
    VariableNames both;
    both.add("dualtach", &committed("dualtach"));
    both.add("othertach", &other);
    EXPECT_EQ(both.resolve("Eng1Tachometer"),
              (std::variant<uint32_t, std::string>(
                  "'Eng1Tachometer' names variable 135 of dualtach and variable 999 of othertach; "
                  "give the number")));
    EXPECT_EQ(both.resolve("Eng1RpmScaler"), (std::variant<uint32_t, std::string>(154u)));
}

TEST(VariableNames, NumbersAreNamedWithTheirMeaning) {
    const VariableNames names = panel();
    EXPECT_EQ(names.name(135), "135 Eng1Tachometer (engine 1 tachometer)");
    EXPECT_EQ(names.name(187), "187 Eng2ManifoldPressure (engine 2 manifold pressure)");
    EXPECT_EQ(names.shortName(154), "154 Eng1RpmScaler");
    EXPECT_EQ(names.name(999), "999");
    EXPECT_EQ(names.shortName(999), "999");
}

TEST(VariableNames, UnitWordsAreHeldAgainstTheDial) {
    const struct {
        uint32_t id;
        const char* written;
        bool withUndescribed;
        VariableNames::Unit expected;
    } cases[] = {
        {135, "rpm", false, {"rpm", "", ""}},
        {135, "RPM", false, {"rpm", "", ""}},
        {135, "", false, {"rpm", "", ""}}, // the dial's unit is printed when none is written
        {152, "inhg", false, {"inHg", "", ""}},
        {135, "inHg", false, {"inHg", "dualtach's dial is in rpm, not inHg", ""}},
        {187, "rpm", false, {"rpm", "dualpres's dial is in inHg, not rpm", ""}},
        // No description of a needle for the variable: the word is echoed, with why unchecked.
        {154,
         "rpm",
         false,
         {"rpm", "",
          "the unit 'rpm' is not checked: no description names a needle driven by "
          "variable 154"}},
        {500,
         "rpm",
         true,
         {"rpm", "",
          "the unit 'rpm' is not checked: gauge \"zzaltach\" has no description "
          "(none in the-gauges)"}},
        {500, "", true, {"", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " " + c.written);
        const VariableNames::Unit unit = panel(c.withUndescribed).checkUnit(c.id, c.written);
        EXPECT_EQ(unit.shown, c.expected.shown);
        EXPECT_EQ(unit.refusal, c.expected.refusal);
        EXPECT_EQ(unit.note, c.expected.note);
    }
}

// The panelhost guide and the install guide list each gauge's variables as its description names
// them; a changed description must change both.
TEST(VariableNames, TheGuidesTablesAreTheDescriptions) {
    for (const char* guide : {"docs/panelhost.md", "docs/install.md"}) {
        std::ifstream in(fs::path(SOURCE_DIR) / guide);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        ASSERT_FALSE(text.empty()) << guide;
        for (const char* gauge : {"dualtach", "dualpres"}) {
            std::string table = "| Id | Symbol | Meaning | Unit |\n|---|---|---|---|\n";
            for (const GaugeVariable& v : committed(gauge).variables) {
                table += "| " + std::to_string(v.id) + " | `" + v.symbol + "` | " + v.meaning +
                         " | " + v.unit + " |\n";
            }
            EXPECT_NE(text.find(table + "\n"), std::string::npos)
                << guide << " has no table of " << gauge << "'s variables:\n"
                << table;
        }
    }
}

} // namespace
} // namespace panelhost
