// check --json: one document a pipeline can read, for good, hostile, unknown and unloadable
// modules alike, with the same exit codes as the text.
#include "host/layout.h"
#include "panelhost_command.h"
#include "patched_module.h"
#include "rules/rules.h"
#include "test_folder.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

namespace panelhost {
namespace {

using nlohmann::json;

// Each file the test writes goes under this one subfolder of the fixtures' process folder.
std::filesystem::path folder() {
    return fixtures::processFolder() / "panelhost-check-json-test";
}

// Returns a pointer into the file's rules array, or nullptr when no rule has that id; it stays
// valid only while file does.
const json* ruleWithId(const json& file, const std::string& id) {
    const auto& rules = file.at("rules");
    const auto found =
        std::find_if(rules.begin(), rules.end(), [&](const json& r) { return r.at("id") == id; });
    return found == rules.end() ? nullptr : &*found;
}

// Every rule carries the fields the schema gives it, with a known group, id and status.
void expectWellFormedRules(const json& file) {
    // The six group names and five statuses a rule may carry in the JSON.
    const std::set<std::string> groups = {"structure", "behaviour", "gauge",
                                          "artwork",   "line-up",   "house-style"};
    const std::set<std::string> statuses = {"pass", "fail", "not-run", "not-tested",
                                            "not-applicable"};
    ASSERT_TRUE(file.contains("rules")) << file.dump();
    ASSERT_FALSE(file.at("rules").empty());
    for (const json& rule : file.at("rules")) {
        const std::string id = rule.at("id");
        // The id must parse back to a known rule, and its group must be that rule's own group, not
        // just any name from the set.
        const auto known = ruleFromKey(id);
        ASSERT_TRUE(known.has_value()) << id;
        EXPECT_EQ(rule.at("group"), ruleGroupKey(ruleGroup(*known))) << id;
        EXPECT_TRUE(groups.contains(rule.at("group"))) << id;
        EXPECT_TRUE(statuses.contains(rule.at("status"))) << id;
        EXPECT_TRUE(rule.at("message").is_string()) << id;
        EXPECT_TRUE(rule.at("figures").is_object()) << id;
    }
}

// Four runs, one file each, cover a good module, one that kills its process, an unknown gauge and
// a file that cannot be loaded. Each checks the exit code and its own fields.
TEST(CheckJson, ReportsEveryFileAndRule) {
    const fixtures::ModuleBuild build = fixtures::moduleBuilds({"dualtach"}).at(0);
    const std::string good = build.file.string();
    // The preferred base is passed explicitly with --base for the hostile run.
    const std::string base = hexWord(fixtures::moduleImage(build).preferredBase());
    // A far jmp through a register in GaugeUpdate takes the check's child process down.
    const uint8_t farJmp[] = {0xFF, 0xE8};
    // The hostile copy keeps the name dualtach.gau in its own subfolder, so its gauge still has a
    // description and the behaviour rules apply.
    const std::string hostile =
        fixtures::writeFile(
            folder() / "hostile" / "dualtach.gau",
            fixtures::withGaugeRoutine(build, layout::gaugeHeader::updateRoutine, farJmp))
            .string();
    std::vector<uint8_t> renamed = fixtures::fileBytes(build.file);
    // Renaming the gauge inside the file means no built-in description matches it.
    fixtures::renameGauge(renamed, "dualtach", "xualtach");
    const std::string unknown =
        fixtures::writeFile(folder() / "unknown" / "xualtach.gau", renamed).string();
    // Six bytes that are not a PE image, so loading fails before any rule runs.
    const std::string garbage =
        fixtures::writeFile(folder() / "garbage.gau", {'n', 'o', 't', ' ', 'P', 'E'}).string();

    // Each case gives the command-line arguments, the exit code the run must return and the checks
    // on its one file entry.
    const struct {
        const char* what;
        std::string arguments;
        int exitCode;
        std::function<void(const json& file)> expect;
    } cases[] = {
        {"a good module", "\"" + good + "\"", 0,
         [](const json& file) {
             expectWellFormedRules(file);
             EXPECT_EQ(file.at("gauge"), "dualtach");
             EXPECT_TRUE(file.at("passed").get<bool>());
             EXPECT_TRUE(file.at("description").is_string());
             // A described gauge gets a value-routine-size rule whose name carries its variable
             // number.
             const json* size = ruleWithId(file, "value-routine-size");
             ASSERT_NE(size, nullptr);
             EXPECT_EQ(size->at("status"), "pass");
             EXPECT_EQ(size->at("name"),
                       "value routine size, variable " +
                           std::to_string(size->at("figures").at("variable").get<int>()));
             // The rule passed, so the largest instruction count seen must be within the limit it
             // reports.
             EXPECT_LE(size->at("figures").at("most-instructions").get<double>(),
                       size->at("figures").at("instruction-limit").get<double>());
             EXPECT_TRUE(ruleWithId(file, "left-table-on-marks")
                             ->at("figures")
                             .contains("most-degrees-off"));
         }},
        {"a module that kills its process", "--base " + base + " \"" + hostile + "\"", 1,
         [](const json& file) {
             expectWellFormedRules(file);
             EXPECT_FALSE(file.at("passed").get<bool>());
             // The death is reported as this rule's failure, and its message names the routine
             // that did it.
             const json* death = ruleWithId(file, "module-runs-without-killing-host");
             ASSERT_NE(death, nullptr);
             EXPECT_EQ(death->at("status"), "fail");
             EXPECT_NE(death->at("message").get<std::string>().find("GaugeUpdate"),
                       std::string::npos);
             // After the child process dies, rules that needed it are reported as not-run, not as
             // failures.
             EXPECT_EQ(ruleWithId(file, "no-self-writes")->at("status"), "not-run");
         }},
        {"a gauge no description names", "\"" + unknown + "\"", 0,
         [](const json& file) {
             expectWellFormedRules(file);
             EXPECT_EQ(file.at("gauge"), "xualtach");
             EXPECT_TRUE(file.at("description").is_null());
             // Without a description, the gauge rules are not applicable and no value-routine-size
             // rule is listed.
             EXPECT_EQ(ruleWithId(file, "gauge-rules")->at("status"), "not-applicable");
             EXPECT_EQ(ruleWithId(file, "value-routine-size"), nullptr);
         }},
        {"a file that cannot be loaded", "\"" + garbage + "\"", 2,
         [&](const json& file) {
             // An unloadable file still gets an entry, with no rules and an error naming its path,
             // and the run exits with 2.
             EXPECT_FALSE(file.contains("rules"));
             EXPECT_NE(file.at("error").get<std::string>().find(garbage), std::string::npos);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome =
            runShell(panelhostCommand("check --json " + c.arguments) + " 2>/dev/null");
        EXPECT_EQ(outcome.exitCode, c.exitCode);
        // Parsing with exceptions off gives a discarded value on bad JSON, which the next
        // assertion reports along with the raw output.
        const json document = json::parse(outcome.output, nullptr, false);
        ASSERT_FALSE(document.is_discarded()) << outcome.output;
        // Every run checks one file, so the document lists exactly one.
        ASSERT_EQ(document.at("files").size(), 1u);
        c.expect(document.at("files").at(0));
    }
}

} // namespace
} // namespace panelhost
