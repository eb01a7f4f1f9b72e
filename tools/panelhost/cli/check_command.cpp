// panelhost check FILE.gau...: a conformance report per module; exit 1 if a rule fails.
#include "check/check.h"
#include "cli/command.h"
#include "gauge/gauge_description.h"
#include "host/gauge_host.h"
#include "image/pe_image.h"
#include "isolation/isolation.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

namespace panelhost::cli {
namespace {

// The values CLI11 fills from the command line in addCheckCommand, read once by runCheck. The base
// stays text so that parseBase can refuse a malformed address with a message of its own; an empty
// base means none was given.
struct CheckArguments {
    std::vector<std::string> files;
    std::string base;
    bool json = false;
    std::vector<std::string> ruleGroups; // empty: every group
};

// The groups --rules names, and the groups of rules each stands for.
const std::map<std::string, std::vector<RuleGroup>> RuleSelections = {
    {"host", {RuleGroup::Structure, RuleGroup::Behaviour}},
    {"gauge", {RuleGroup::Gauge}},
    {"artwork", {RuleGroup::Artwork}},
    {"lineup", {RuleGroup::LineUp}},
    {"house-style", {RuleGroup::HouseStyle}},
};

// Leaves out the rules of groups not asked for: a panel builder with art of their own checks
// everything but our dials' look with --rules host,gauge,artwork,lineup.
void keepAskedFor(ConformanceReport& report, const std::vector<std::string>& asked) {
    // With no --rules, every rule stays in the report.
    if (asked.empty()) {
        return;
    }
    // The union of the groups asked for: --rules host,gauge gives Structure, Behaviour and Gauge,
    // and a name given twice adds nothing. map::at throws on an unknown name, but CLI::IsMember in
    // addCheckCommand admits only the keys of RuleSelections.
    std::set<RuleGroup> groups;
    for (const std::string& name : asked) {
        const auto& members = RuleSelections.at(name);
        groups.insert(members.begin(), members.end());
    }
    std::erase_if(report.rules, [&](const RuleResult& r) { return !groups.contains(r.group()); });
}

// What a check child hands back: records of length-prefixed fields, so that any bytes a module's
// strings hold pass unchanged. 'G' gauge name, base and description file; 'R' rule key, status,
// detail, the needle's variable (or nothing), then each figure's name and value.
void putField(std::string& out, const std::string& field) {
    // A field is its byte count in decimal, a colon, then exactly that many bytes. For example,
    // "gauge" becomes "5:gauge". Colons and newlines inside a field need no escaping, because the
    // reader takes the counted bytes as they are.
    out += std::to_string(field.size()) + ":" + field;
}

// One 'R' record per rule, with fields in the order decodeRule reads them: four fixed fields, then
// name and value pairs, so a rule's field count is always even.
std::string encodeRule(const RuleResult& rule) {
    std::string out = "R";
    putField(out, ruleKey(rule.id));
    // The status goes as the enum's integer value, which decodeRule casts back.
    putField(out, std::to_string(static_cast<int>(rule.status)));
    putField(out, rule.detail);
    // An empty field stands for no variable, and decodeRule then leaves rule.variable unset.
    putField(out, rule.variable ? std::to_string(*rule.variable) : "");
    for (const RuleFigure& figure : rule.figures) {
        putField(out, figure.name);
        // Seventeen significant digits let std::stod give back the same double in the parent.
        putField(out, format("%.17g", figure.value));
    }
    // The newline closes the record; decode drops a record that lacks it.
    return out + "\n";
}

std::string encodeGauge(const std::string& name, uint32_t base, const std::string& description) {
    std::string out = "G";
    putField(out, name);
    putField(out, std::to_string(base));
    putField(out, description);
    return out + "\n";
}

// The records of a child's messages; a record cut off by the child's death is dropped.
std::vector<std::pair<char, std::vector<std::string>>> decode(const std::string& messages) {
    std::vector<std::pair<char, std::vector<std::string>>> records;
    size_t at = 0;
    while (at < messages.size()) {
        // A record's first byte is its kind letter, and its fields follow until a newline.
        const char kind = messages[at++];
        std::vector<std::string> fields;
        bool complete = false;
        while (at < messages.size()) {
            if (messages[at] == '\n') {
                ++at;
                complete = true;
                break;
            }
            const size_t colon = messages.find(':', at);
            // With no colon, or more than nine characters before it, the rest is not a well-formed
            // field; the records decoded so far are returned and the rest is dropped.
            if (colon == std::string::npos || colon - at > 9) {
                return records;
            }
            const size_t length = std::stoul(messages.substr(at, colon - at));
            // A length that runs past the end means the child stopped mid-field. For example,
            // "5:gau" at the end holds 3 of the 5 bytes it announces.
            if (colon + 1 + length > messages.size()) {
                return records;
            }
            fields.push_back(messages.substr(colon + 1, length));
            at = colon + 1 + length;
        }
        // The messages ended before this record's newline, so it is not added.
        if (!complete) {
            break;
        }
        records.emplace_back(kind, std::move(fields));
    }
    return records;
}

std::optional<RuleResult> decodeRule(const std::vector<std::string>& fields) {
    // A record needs the four fixed fields and an even count, as encodeRule writes them. A key
    // that ruleFromKey does not know drops the record.
    const std::optional<RuleId> id = fields.size() >= 4 ? ruleFromKey(fields[0]) : std::nullopt;
    if (!id || fields.size() % 2 != 0) {
        return std::nullopt;
    }
    RuleResult rule{*id, static_cast<RuleStatus>(std::stoi(fields[1])), fields[2]};
    if (!fields[3].empty()) {
        rule.variable = static_cast<uint32_t>(std::stoul(fields[3]));
    }
    // From field 4 on, the fields pair up as a figure's name and its value.
    for (size_t i = 4; i + 1 < fields.size(); i += 2) {
        rule.figures.push_back({fields[i], std::stod(fields[i + 1])});
    }
    return rule;
}

// The check of one file in a child process; what it decided reaches `report` even when the
// child dies on the way.
ChildEnd checkInChild(const PeImage& image, const CheckOptions& options, ConformanceReport& report,
                      const ChildLimits& limits) {
    const ChildEnd end = runIsolated(
        [&](const ChildChannel& channel) {
            try {
                // The probe builds a host that runs no module code. It only sends the gauge name
                // and base early, so the report names the gauge even if checkModule later takes
                // the child down. The description file is not known yet, so it goes empty.
                HostOptions hostOptions;
                hostOptions.base = options.base;
                hostOptions.runCode = false;
                GaugeHost probe(image, hostOptions);
                channel.send(encodeGauge(probe.header().name, probe.base(), ""));
            } catch (const std::exception&) {
                // The check names what stops the host.
            }
            // Each rule is sent the moment checkModule decides it, so rules decided before a crash
            // still reach the parent.
            const ConformanceReport full = checkModule(
                image, options, [&](const RuleResult& rule) { channel.send(encodeRule(rule)); });
            // This closing 'G' record replaces the probe's and adds the description file. It is
            // sent only when checkModule returns.
            channel.send(encodeGauge(full.gaugeName, full.base, full.descriptionFile));
            return ExitOk;
        },
        limits);
    // Records apply in the order sent: a later 'G' overwrites an earlier one, and rules keep their
    // order.
    for (const auto& [kind, fields] : decode(end.messages)) {
        if (kind == 'G' && fields.size() == 3) {
            report.gaugeName = fields[0];
            report.base = static_cast<uint32_t>(std::stoul(fields[1]));
            report.descriptionFile = fields[2];
        } else if (const auto rule = kind == 'R' ? decodeRule(fields) : std::nullopt) {
            report.rules.push_back(*rule);
        }
    }
    return end;
}

ConformanceReport isolatedCheck(const PeImage& image, const CheckOptions& options) {
    const ChildLimits limits;
    ConformanceReport report;
    report.file = image.name();
    const ChildEnd end = checkInChild(image, options, report, limits);
    // A clean exit with ExitOk means every rule arrived, and the report is complete.
    if (end.clean() && end.exitCode == ExitOk) {
        return report;
    }
    // The module took its process down. Its finding is a failed rule; the rules it kept from
    // running come from a second check that runs no module code: what the file says is
    // decided there, what the module does is not run.
    const std::string death = end.describe(limits);
    report.rules.push_back({RuleId::ModuleRunsWithoutKillingHost, RuleStatus::Failed, death});
    ConformanceReport dry;
    // The second child runs with runCode false, so the module's code cannot take it down the same
    // way.
    CheckOptions dryOptions = options;
    dryOptions.runCode = false;
    checkInChild(image, dryOptions, dry, limits);
    for (RuleResult& rule : dry.rules) {
        // A rule the first child already sent, with the same id and variable, keeps that result.
        // The dry run only fills in rules that are missing.
        const bool decided =
            std::any_of(report.rules.begin(), report.rules.end(), [&](const RuleResult& r) {
                return r.id == rule.id && r.variable == rule.variable;
            });
        if (decided) {
            continue;
        }
        // Behaviour rules need the module's code, which the dry check does not run. Those rules,
        // and any the dry check itself marked NotRun, are reported as not run because of the
        // death. Rules decided from the file alone keep their dry result.
        if (rule.group() == RuleGroup::Behaviour || rule.status == RuleStatus::NotRun) {
            rule.status = RuleStatus::NotRun;
            rule.detail = "the module's process died before this rule ran";
        }
        report.rules.push_back(std::move(rule));
    }
    return report;
}

// One file's check: its report, or why it could not be loaded.
struct FileCheck {
    // The report is set only when the file loaded; otherwise error says why. seconds is set only
    // when there is a report.
    std::string file;
    std::optional<ConformanceReport> report;
    std::string error; // for a file that cannot be loaded
    double seconds = 0;
};

// The steps run in order: load the image, test --base against its size, then test it as a gauge
// module. The first fault returns an error with no report. The time counted starts before loading.
FileCheck checkFile(const std::string& file, std::optional<uint32_t> base,
                    const GaugeCatalogue& gauges, const std::vector<std::string>& ruleGroups) {
    const auto started = std::chrono::steady_clock::now();
    FileCheck checked;
    checked.file = file;
    std::optional<PeImage> image;
    try {
        image = PeImage::fromFile(file);
    } catch (const ImageError& error) {
        checked.error = std::string("cannot load ") + error.what();
        return checked;
    }
    // The base is tested only when --base was given, because the test needs the image's size.
    if (const auto fault = base ? loadBaseFault(*base, image->imageSize()) : std::nullopt) {
        checked.error = file + ": " + *fault + " (--base)";
        return checked;
    }
    if (const auto fault = gaugeModuleFault(*image)) {
        checked.error = file + ": " + *fault;
        return checked;
    }
    checked.report = isolatedCheck(*image, {base, &gauges});
    // Every rule runs in the child; --rules only trims the report afterwards.
    keepAskedFor(*checked.report, ruleGroups);
    checked.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return checked;
}

void printText(const FileCheck& checked, const std::vector<std::string>& ruleGroups) {
    const ConformanceReport& report = *checked.report;
    std::cout << checked.file << ": gauge \"" << report.gaugeName << "\", loaded at "
              << hexWord(report.base) << "\n";
    if (!ruleGroups.empty()) {
        std::string names;
        for (const std::string& name : ruleGroups) {
            names += (names.empty() ? "" : ", ") + name;
        }
        std::cout << "  rules asked for: " << names << "\n";
    }
    if (!report.descriptionFile.empty()) {
        std::cout << "  described by " << report.descriptionFile << "\n";
    }
    size_t failed = 0, notTested = 0, notApplicable = 0;
    for (const RuleResult& rule : report.rules) {
        failed += rule.failed() ? 1 : 0;
        notTested += rule.status == RuleStatus::NotTested ? 1 : 0;
        notApplicable += rule.status == RuleStatus::NotApplicable ? 1 : 0;
        // The columns pad the status to 4, the group to 11 and the name to 36 characters, so
        // details line up when the names fit.
        std::cout << "  " << format("%-4s", ruleStatusName(rule.status)) << "  "
                  << format("%-11s %-36s ", ruleGroupName(rule.group()), rule.name().c_str())
                  << rule.detail << "\n";
    }
    // Rules not tested and not applicable do not count as decided. With 10 rules, 1 failed, 2 not
    // tested and 1 not applicable, the line reads "6 of 7 rules kept, 2 not tested, 1 not
    // applicable".
    const size_t decided = report.rules.size() - notTested - notApplicable;
    std::cout << "  " << (failed ? "FAILED" : "PASSED") << ": " << decided - failed << " of "
              << decided << " rules kept"
              << (notTested ? ", " + std::to_string(notTested) + " not tested" : "")
              << (notApplicable ? ", " + std::to_string(notApplicable) + " not applicable" : "")
              << " (" << format("%.3f", checked.seconds) << " s)\n";
}

nlohmann::ordered_json ruleJson(const RuleResult& rule) {
    nlohmann::ordered_json figures = nlohmann::ordered_json::object();
    // ordered_json keeps insertion order, so the variable comes before the figures.
    if (rule.variable) {
        figures["variable"] = *rule.variable;
    }
    for (const RuleFigure& figure : rule.figures) {
        // Counts print as whole numbers.
        const bool whole =
            std::fabs(figure.value) < 0x1p53 && std::trunc(figure.value) == figure.value;
        figures[figure.name] = whole ? nlohmann::ordered_json(static_cast<int64_t>(figure.value))
                                     : nlohmann::ordered_json(figure.value);
    }
    return {{"group", ruleGroupKey(rule.group())},
            {"id", ruleKey(rule.id)},
            {"name", rule.name()},
            {"status", ruleStatusKey(rule.status)},
            {"message", rule.detail},
            {"figures", std::move(figures)}};
}

nlohmann::ordered_json fileJson(const FileCheck& checked) {
    nlohmann::ordered_json out = {{"file", checked.file}};
    // A file that could not be loaded carries only its name and the error.
    if (!checked.report) {
        out["error"] = checked.error;
        return out;
    }
    const ConformanceReport& report = *checked.report;
    out["gauge"] = report.gaugeName;
    out["base"] = hexWord(report.base);
    // No description file is written as JSON null, not an empty string.
    out["description"] = report.descriptionFile.empty()
                             ? nlohmann::ordered_json(nullptr)
                             : nlohmann::ordered_json(report.descriptionFile);
    out["passed"] = report.passed();
    out["seconds"] = checked.seconds;
    nlohmann::ordered_json rules = nlohmann::ordered_json::array();
    for (const RuleResult& rule : report.rules) {
        rules.push_back(ruleJson(rule));
    }
    out["rules"] = std::move(rules);
    return out;
}

int check(const std::vector<std::string>& files, std::optional<uint32_t> base,
          const GaugeCatalogue& gauges, bool json, const std::vector<std::string>& ruleGroups) {
    // Exit 2 for any unloadable file overrides everything. Exit 1 is set only while the code is
    // still 0. With A breaking a rule and B unloadable, the command exits 2.
    int exitCode = ExitOk;
    nlohmann::ordered_json checkedFiles = nlohmann::ordered_json::array();
    for (const std::string& file : files) {
        const FileCheck checked = checkFile(file, base, gauges, ruleGroups);
        if (!checked.report) {
            // Errors from PeImage start with "cannot load" and print under "panelhost"; the others
            // start with the file name and print under "panelhost check".
            std::cerr << "panelhost" << (checked.error.starts_with("cannot load") ? "" : " check")
                      << ": " << checked.error << "\n";
            exitCode = ExitCannotLoad;
        } else if (!checked.report->passed() && exitCode == ExitOk) {
            exitCode = ExitRuleFailed;
        }
        // In JSON mode unloadable files appear too, with their error. In text mode only reports
        // print, since the errors already went to stderr.
        if (json) {
            checkedFiles.push_back(fileJson(checked));
        } else if (checked.report) {
            printText(checked, ruleGroups);
        }
    }
    if (json) {
        // All files go into one document, printed after the last check.
        std::cout << nlohmann::ordered_json{{"files", std::move(checkedFiles)}}.dump(2) << "\n";
    }
    return exitCode;
}

std::optional<uint32_t> parseBase(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    size_t end = 0;
    // Base 0 reads "0x" as hexadecimal, a leading 0 as octal, and anything else as decimal. Text
    // left over, as in "0x10zz", leaves end short of the size.
    const unsigned long long value = std::stoull(text, &end, 0);
    // std::stoull accepts a minus sign and negates the value, so the sign is refused on its own.
    // Both this throw and stoull's own exceptions reach runCheck's catch.
    if (end != text.size() || value > UINT32_MAX || text.front() == '-') {
        throw std::invalid_argument(text);
    }
    return static_cast<uint32_t>(value);
}

int runCheck(const CheckArguments& arguments) {
    std::optional<uint32_t> base;
    try {
        base = parseBase(arguments.base);
    } catch (const std::exception&) {
        std::cerr << "panelhost check: --base " << arguments.base
                  << " is not an address; write it like 0x31400000\n";
        return ExitCannotLoad;
    }
    // Every description of the folder is read before any module is checked: a fault in one is
    // a fault of the command line, whichever module it would have served.
    try {
        // A GaugeDataError thrown in here, from reading the catalogue or during the checks, ends
        // the command with exit 2.
        const GaugeCatalogue& gauges = GaugeCatalogue::chosen();
        return check(arguments.files, base, gauges, arguments.json, arguments.ruleGroups);
    } catch (const GaugeDataError& error) {
        std::cerr << "panelhost check: " << error.what() << "\n";
        return ExitCannotLoad;
    }
}

} // namespace

Command addCheckCommand(CLI::App& app) {
    // The arguments live in a shared_ptr held by the callbacks, because CLI11 writes into them
    // after this function returns.
    auto arguments = std::make_shared<CheckArguments>();
    CLI::App* command = app.add_subcommand(
        "check", "Print a conformance report, one line per rule (structure, behaviour, gauge, "
                 "artwork, line-up, house style) for each module, against the description of "
                 "the gauge it names; exit 1 if any rule fails, 2 if a file or description "
                 "cannot be loaded.");
    command->add_option("files", arguments->files, "Gauge modules to check")
        ->required()
        ->check(CLI::ExistingFile);
    command->add_option("--base", arguments->base,
                        "Load address (default: one that is not the module's preferred base)");
    addGaugeDataOption(*command);
    command->add_flag("--json", arguments->json,
                      "Print one JSON document: every file, every rule with its group, id, "
                      "status, message and figures (docs/check-json.md)");
    // The --rules choices are exactly the keys of RuleSelections, listed in the map's sorted
    // order.
    std::vector<std::string> selections;
    for (const auto& [name, groups] : RuleSelections) {
        selections.push_back(name);
    }
    command
        ->add_option("--rules", arguments->ruleGroups,
                     "Only these groups of rules, comma-separated: host (structure and "
                     "behaviour), gauge, artwork, lineup, house-style (default: all). Art of "
                     "your own: --rules host,gauge,artwork,lineup leaves our dials' look out")
        ->delimiter(',')
        ->check(CLI::IsMember(selections));
    return {command, [arguments] { return runCheck(*arguments); },
            [arguments] { return arguments->files.empty() ? "" : arguments->files.front(); }};
}

} // namespace panelhost::cli
