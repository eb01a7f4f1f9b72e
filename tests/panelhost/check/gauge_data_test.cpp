// The check against a gauge's description, with modules patched after the build: a table point
// moved off its printed mark fails the line-up, and a gauge of another name is checked by the
// rules that need no description, or by the description a folder gives that name.
#include "check/check.h"
#include "gauge/gauge_description.h"
#include "image/pe_image.h"
#include "module_builds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace panelhost {
namespace {

using fixtures::ModuleBuild;

std::vector<uint8_t> fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const RuleResult* ruleNamed(const ConformanceReport& report, RuleId rule) {
    const auto found = std::find_if(report.rules.begin(), report.rules.end(),
                                    [&](const RuleResult& r) { return r.id == rule; });
    return found == report.rules.end() ? nullptr : &*found;
}

// Moves the stored point of one calibration entry, found by its bytes (x, y, value).
void movePoint(std::vector<uint8_t>& bytes, const CalibrationPoint& p, int32_t newY) {
    uint8_t entry[16];
    std::memcpy(entry, &p.point.x, 4);
    std::memcpy(entry + 4, &p.point.y, 4);
    std::memcpy(entry + 8, &p.dialValue, 8);
    const auto at = std::search(bytes.begin(), bytes.end(), std::begin(entry), std::end(entry));
    ASSERT_NE(at, bytes.end()) << "no calibration entry " << p.dialValue;
    ASSERT_EQ(std::search(at + 1, bytes.end(), std::begin(entry), std::end(entry)), bytes.end());
    std::memcpy(&*at + 4, &newY, 4);
}

class DescribedGauge : public testing::TestWithParam<ModuleBuild> {
protected:
    const GaugeDescription& gauge() const {
        const GaugeDescription* found = GaugeCatalogue::builtIn().find(GetParam().gauge);
        EXPECT_NE(found, nullptr) << "no built-in description of " << GetParam().gauge;
        return *found;
    }
    std::vector<uint8_t> original() const { return fileBytes(GetParam().file); }
    ConformanceReport check(const std::vector<uint8_t>& bytes, const GaugeCatalogue* gauges = {}) {
        return checkModule(PeImage::fromBytes(bytes, GetParam().file.string()), {{}, gauges});
    }
};

// The middle point of the left table 9 pixels up, about 5.5 degrees clockwise of its printed
// mark: the line-up fails, with the described tolerance and, for a gauge of another name, with
// the general one (nearer its own mark than the next).
TEST_P(DescribedGauge, PointMovedOffItsMarkFailsTheLineUp) {
    const CalibrationPoint point = gauge().leftTable[gauge().leftTable.size() / 2];
    std::vector<uint8_t> bytes = original();
    movePoint(bytes, point, point.point.y - 9);
    const std::string where =
        "at (" + std::to_string(point.point.x) + ", " + std::to_string(point.point.y - 9) + ") is ";
    for (const bool renamed : {false, true}) {
        if (renamed) {
            fixtures::renameGauge(bytes, gauge().name, "zz" + gauge().name.substr(2));
        }
        const ConformanceReport report = check(bytes);
        const RuleResult* lineUp = ruleNamed(report, RuleId::LeftTableOnMarks);
        ASSERT_NE(lineUp, nullptr);
        EXPECT_FALSE(lineUp->passed()) << lineUp->detail;
        EXPECT_NE(lineUp->detail.find(where), std::string::npos) << lineUp->detail;
        EXPECT_NE(lineUp->detail.find("degrees clockwise of its mark"), std::string::npos)
            << lineUp->detail;
        EXPECT_EQ(lineUp->group(), RuleGroup::LineUp);
        // The rest of the line-up of the right table stands.
        EXPECT_TRUE(ruleNamed(report, RuleId::RightTableOnMarks)->passed());
    }
}

// A gauge no description names keeps the host rules and the line-up; the gauge's own rules and
// the house style are listed as not applicable.
TEST_P(DescribedGauge, GaugeOfAnotherNameGetsHostRulesAndLineUp) {
    std::vector<uint8_t> bytes = original();
    fixtures::renameGauge(bytes, gauge().name, "zz" + gauge().name.substr(2));
    const ConformanceReport report = check(bytes);
    EXPECT_EQ(report.gaugeName, "zz" + gauge().name.substr(2));
    EXPECT_TRUE(report.descriptionFile.empty());
    std::set<RuleId> notApplicable, lineUp;
    for (const RuleResult& r : report.rules) {
        const bool notApplicableRule = r.status == RuleStatus::NotApplicable;
        EXPECT_TRUE(r.passed() || notApplicableRule) << r.name() << ": " << r.detail;
        if (notApplicableRule) {
            notApplicable.insert(r.id);
        }
        if (r.group() == RuleGroup::LineUp) {
            lineUp.insert(r.id);
        }
        EXPECT_TRUE(r.group() != RuleGroup::HouseStyle || notApplicableRule) << r.name();
        EXPECT_NE(r.id, RuleId::ValueRoutineSize);
    }
    EXPECT_EQ(notApplicable, (std::set<RuleId>{RuleId::GaugeRules, RuleId::HouseStyle}));
    EXPECT_EQ(lineUp, (std::set<RuleId>{RuleId::ScaleMarks, RuleId::MarkBearings,
                                        RuleId::LeftTableOnMarks, RuleId::RightTableOnMarks}));
    EXPECT_TRUE(report.passed());
}

// The same module, described in a folder of its own under its new name: found by that name,
// every rule applies and is kept.
TEST_P(DescribedGauge, FolderDescribesAGaugeByTheNameTheModuleGives) {
    const std::string name = "zz" + gauge().name.substr(2);
    const auto folder =
        std::filesystem::path(testing::TempDir()) / ("gauge-data-" + GetParam().label());
    std::filesystem::create_directories(folder);
    std::string json{std::istreambuf_iterator<char>(std::ifstream(gauge().file).rdbuf()), {}};
    json.replace(json.find("\"" + gauge().name + "\""), gauge().name.size() + 2,
                 "\"" + name + "\"");
    std::ofstream(folder / "renamed.json") << json;
    const GaugeCatalogue gauges = GaugeCatalogue::fromFolder(folder);

    std::vector<uint8_t> bytes = original();
    fixtures::renameGauge(bytes, gauge().name, name);
    const ConformanceReport report = check(bytes, &gauges);
    EXPECT_EQ(report.descriptionFile, (folder / "renamed.json").string());
    for (const RuleResult& r : report.rules) {
        EXPECT_TRUE(r.passed()) << r.name() << ": " << r.detail;
    }
    EXPECT_NE(ruleNamed(report, RuleId::BezelShading), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Modules, DescribedGauge, testing::ValuesIn(fixtures::moduleBuilds()),
                         fixtures::buildName);

} // namespace
} // namespace panelhost
