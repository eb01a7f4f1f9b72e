#include "rules/rules.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

namespace panelhost {
namespace {

// Every rule's key is lower-case words joined by '-', its own, and leads back to the rule; the
// check's child process hands rules to its parent by these keys.
TEST(RuleKeys, AreUniqueLowerCaseAndLeadBack) {
    std::set<std::string> keys;
    for (int i = 0; i <= static_cast<int>(RuleId::Numerals); ++i) {
        const auto id = static_cast<RuleId>(i);
        const std::string key = ruleKey(id);
        EXPECT_TRUE(keys.insert(key).second) << key << " names two rules";
        for (const char c : key) {
            EXPECT_TRUE(std::islower(static_cast<unsigned char>(c)) || c == '-') << key;
        }
        EXPECT_EQ(ruleFromKey(key), id) << key;
    }
    EXPECT_EQ(ruleFromKey("value routine"), std::nullopt);
    EXPECT_EQ(ruleFromKey(""), std::nullopt);
}

TEST(RuleResults, NameTheNeedlesVariable) {
    const RuleResult perNeedle{RuleId::ValueRoutineSize, RuleStatus::Passed, "", {}, 135};
    EXPECT_EQ(perNeedle.name(), "value routine size, variable 135");
    EXPECT_EQ(perNeedle.group(), RuleGroup::Behaviour);
    EXPECT_EQ(RuleResult{RuleId::BezelShading}.name(), "bezel shading");
    EXPECT_STREQ(ruleGroupKey(RuleResult{RuleId::BezelShading}.group()), "house-style");
}

// A stop lists the rules it left undecided as not run, and no rule twice; a needle's rule is
// told apart by its variable.
TEST(RuleLog, NotRunFillsOnlyUndecidedRules) {
    std::vector<std::string> seen;
    RuleLog log([&](const RuleResult& r) { seen.push_back(r.name()); });
    log.add(RuleId::ModuleEntry, true, "kept");
    log.record({RuleId::ValueRoutine, RuleStatus::Failed, "wrong", {}, 135});
    log.notRun(RuleId::ModuleEntry, "stopped");
    log.notRun(RuleId::ValueRoutine, "stopped", 135);
    log.notRun(RuleId::ValueRoutine, "stopped", 170);
    log.notRun(RuleId::MouseList, "stopped");
    EXPECT_EQ(seen, (std::vector<std::string>{"module entry", "value routine, variable 135",
                                              "value routine, variable 170", "mouse list"}));
    EXPECT_TRUE(log.ran(RuleId::ModuleEntry));
    EXPECT_FALSE(log.ran(RuleId::MouseList));
    EXPECT_EQ(log.find(RuleId::ValueRoutine, 170)->status, RuleStatus::NotRun);
    EXPECT_EQ(log.find(RuleId::ValueRoutine), nullptr);
}

TEST(Faults, NameTheFirstFewAndCountTheRest) {
    const struct {
        int shown;
        int faults;
        std::string detail;
    } cases[] = {
        {1, 0, "clean"},
        {1, 1, "f1"},
        {1, 3, "f1 (and 2 more)"},
        {4, 2, "f1; f2"},
        {4, 6, "f1; f2; f3; f4 (and 2 more)"},
    };
    for (const auto& c : cases) {
        Faults faults(c.shown);
        faults(true, "never");
        for (int i = 1; i <= c.faults; ++i) {
            faults(false, "f" + std::to_string(i));
        }
        EXPECT_EQ(faults.none(), c.faults == 0);
        EXPECT_EQ(faults.detail("clean"), c.detail) << c.shown << " shown, " << c.faults;
    }
}

} // namespace
} // namespace panelhost
