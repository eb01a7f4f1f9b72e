// Every field of every record the host reads, changed once in the module's file: the rule that
// holds the field fails and names the record and the field. A module whose record passes the
// host's reading but is wrong (a needle pivot off its bitmap's axis, a turn rate, a mouse
// rectangle larger than the dial, a scaler record with host fields set) must not pass.
#include "check/behaviour_rules.h"
#include "check/check.h"
#include "check/gauge_rules.h"
#include "check/structure_rules.h"
#include "check/value_routine_rules.h"
#include "gauge/gauge_description.h"
#include "host/gauge_host.h"
#include "host/layout.h"
#include "image/pe_image.h"
#include "module_builds.h"
#include "patched_module.h"
#include "rules/rule_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace panelhost {
namespace {

using fixtures::ModuleBuild;

// The rules that hold the records, decided as check decides them: on one host the records at
// load, the lifecycle with the mouse list and the records against the description; on another,
// when asked, the value routines (the scaler records they hand lookup_var). What the host cannot
// read is the "module can be driven" rule's, as in check.
RuleLog recordRules(const PeImage& image, const GaugeDescription* gauge, bool valueRoutines) {
    // Every check below writes into this one log, and the catch writes into it too, so results
    // recorded before a throw stay in the returned log.
    RuleLog log;
    // The host loads at the preferred base so that the addresses in each FieldCase, taken at that
    // base, land on the same words.
    const HostOptions options = fixtures::atPreferredBase(image);
    try {
        // Loading happens inside the try: a record that sends the host outside the image throws
        // here or later, and the catch turns that into the ModuleCanBeDriven failure some cases
        // expect.
        GaugeHost host(image, options);
        const GaugeHeaderRecord header = host.header();
        const std::vector<ElementRecord> elements = host.elements();
        // The bitmaps are worked out once from the element records, and both the load check and
        // the lifecycle check read them.
        const DrawnBitmaps bitmaps = drawnBitmaps(image, elements);
        checkRecordsAtLoad(host, header, elements, bitmaps, log);
        RecordList records;
        checkLifecycle(host, gauge, bitmaps, log, records);
        // With no description, the check of records against it is skipped; the other checks still
        // run.
        if (gauge) {
            checkRecordsAsDescribed(host, *gauge, elements, log);
        }
        if (valueRoutines) {
            // The value routines run on a second host built from the same image, so they start
            // from a newly loaded module, not one the lifecycle check has already driven.
            GaugeHost probe(image, options);
            // This report is local and dropped; only the log entries are returned.
            ConformanceReport report;
            checkValueRoutines(probe, gauge, report, log);
        }
    } catch (const std::exception& error) {
        // A passing module gets no ModuleCanBeDriven entry, because this is the only place that
        // rule is added.
        log.add(RuleId::ModuleCanBeDriven, false, error.what());
    }
    return log;
}

// One change to the module: a 32-bit word written at one address, and the rule that must then fail
// with a given phrase in its line.
struct FieldCase {
    std::string what; // record and field
    uint32_t address; // of the word changed, at the preferred base
    uint32_t word;    // what it becomes
    // The rule expected to fail; for ValueRoutine it is looked up per variable.
    RuleId rule;
    // Matched as a substring, so a prefix such as "pivot is (149, " is enough when the rest
    // varies.
    std::string detail; // what the failing rule's line says
};

// Instantiated once for each module build the fixtures list, so every case runs against each
// build's records.
class RecordFields : public ::testing::TestWithParam<ModuleBuild> {
protected:
    const PeImage& image() const { return fixtures::moduleImage(GetParam()); }
};

// First a probe host finds each record's address and builds the cases. Then the unchanged module
// is shown to pass every rule a case targets. Then each case patches one word into a fresh copy of
// the file and expects that rule to fail with its phrase.
TEST_P(RecordFields, EachFieldChangedFailsTheRuleThatHoldsIt) {
    const GaugeDescription* gauge = GaugeCatalogue::builtIn().find(GetParam().gauge);
    ASSERT_NE(gauge, nullptr);
    // The probe only locates records. connectServices and a successful install(0) must come first,
    // because the linkage, import table, header and mouse list are read from the installed host.
    GaugeHost probe(image(), fixtures::atPreferredBase(image()));
    probe.connectServices();
    ASSERT_TRUE(probe.install(0).ok());
    const LinkageRecord linkage = probe.linkageRecord();
    const uint32_t table = probe.importTable();
    const uint32_t header = probe.gaugeHeader();
    const std::vector<ElementRecord> elements = probe.elements();
    // The dial is the first element record; its placement and flag cases patch it.
    const ElementRecord& dial = elements.front();
    // The last needle of the tree has no children in either shape of tree.
    const ElementRecord& needle = elements.back();
    // The child-pointer cases depend on this: a needle that already had children would not fail by
    // being given a list.
    ASSERT_TRUE(needle.needle && needle.childList == 0);
    // The mouse rectangles as parsed by the host's services after install, in list order.
    const std::vector<MouseRectRecord>& mouse = probe.services().mouse()->parsed.records;
    // The innermost rectangle: the outermost itself in a list of one rectangle.
    const MouseRectRecord& innermost = *std::find_if(
        mouse.rbegin(), mouse.rend(), [](const MouseRectRecord& r) { return r.opens(); });
    // This decides which phrase the box-height case expects. A nested rectangle fails for leaving
    // its enclosing one; a lone rectangle fails the "not (0, 0, 0, 0)" test.
    const bool nested = innermost.address != mouse.front().address;
    // Written where a routine pointer belongs, the header address points into data, so each
    // routine field expects "does not point into code".
    const uint32_t data = header; // an address in data, not code

    namespace g = layout::gaugeHeader;
    namespace e = layout::element;
    namespace n = layout::needle;
    namespace m = layout::mouseRect;
    namespace v = layout::moduleVar;
    // The address of the needle's first calibration entry, which the calibration cases patch.
    const uint32_t point1 = needle.needle->calibrationTable;
    // Some rule lines begin by naming the needle's element, so those details add this prefix.
    const std::string element = "element at " + probe.describeAddress(needle.address);
    // An extra offset added to a field's start, such as +4, +8, +36 or +96, patches a word inside
    // a wider field or area, not its first word. Pointers set to 0 make the host read outside the
    // image, so those cases expect ModuleCanBeDriven. Otherwise, a value just off the right one
    // (calibrationCount minus one, point y plus one, bitmapAnchor y 28 against 6) expects the rule
    // that compares it.
    std::vector<FieldCase> cases = {
        {"Linkage moduleId", linkage.address + layout::linkage::moduleId, 20, RuleId::LinkageRecord,
         "moduleId is 20, not 19"},
        {"Linkage initRoutine", linkage.address + layout::linkage::initRoutine, data,
         RuleId::LinkageRecord, "initRoutine does not point into code"},
        {"Linkage deinitRoutine", linkage.address + layout::linkage::deinitRoutine, data,
         RuleId::LinkageRecord, "deinitRoutine does not point into code"},
        {"Linkage reserved", linkage.address + layout::linkage::reserved + 8, 1,
         RuleId::LinkageRecord, "reserved words not 0"},
        {"Linkage gaugeList end", linkage.address + layout::linkage::gaugeList + 4, header,
         RuleId::LinkageRecord, "gaugeList lists more than one gauge"},
        {"ImportTable tableAddress", table + layout::importTable::tableAddress, 1,
         RuleId::ImportTableRecord, "tableAddress is not 0 before the host writes it"},
        {"ImportTable end entryId", table + layout::importTable::endEntryId, 0x0F,
         RuleId::ImportTableRecord, "the list does not end after one entry"},
        {"ImportTable end tableAddress", table + layout::importTable::endTableAddress, 1,
         RuleId::ImportTableRecord, "the list does not end after one entry"},
        {"gauge header elementList", header + g::elementList, 0, RuleId::ModuleCanBeDriven,
         "element list at 0x00000000 lies outside"},
        {"gauge header reserved", header + g::reserved, 1, RuleId::GaugeHeader,
         "reserved is not 0"},
        {"gauge header defaultSize", header + g::defaultSize, 101, RuleId::GaugeHeader,
         "defaultSize is 101 mm, not 100"},
        {"gauge header host words", header + g::hostWords + 36, 1, RuleId::GaugeHeader,
         "the host's words from offset 48 are not 0"},
        {"dial anchor", dial.address + e::anchorY, 1, RuleId::ElementTree,
         "the dial is not placed at (0, 0)"},
        {"dial bitmapAnchor", dial.address + e::bitmapAnchorX, 1, RuleId::ElementTree,
         "the dial is not placed at (0, 0)"},
        {"dial drawFlags", dial.address + e::drawFlags, 0x4003, RuleId::ElementTree,
         "drawFlags is not 0x4001"},
        {"dial loadedImage", dial.address + layout::staticImage::loadedImage, 1,
         RuleId::ElementTree, "loadedImage is not 0 at load"},
        {"dial host area", dial.address + layout::staticImage::hostArea + 12, 1,
         RuleId::ElementTree, "the host's area is not 0"},
        {"needle anchor", needle.address + e::anchorX, 149, RuleId::RecordsAsDescribed,
         "pivot is (149, "},
        {"needle lastAnchor", needle.address + e::lastAnchor + 4, 1, RuleId::ElementTree,
         element + ": lastAnchor is not 0"},
        {"needle bitmapAnchor y", needle.address + e::bitmapAnchorY, 28, RuleId::ElementTree,
         element + ": bitmapAnchor is (0, 28), not (0, 6)"},
        {"needle bitmapAnchor x", needle.address + e::bitmapAnchorX, 1, RuleId::ElementTree,
         "bitmapAnchor is (1, 6), not (0, 6)"},
        {"needle ownerGauge", needle.address + e::ownerGauge, 0, RuleId::ElementTree,
         "ownerGauge is not the gauge header"},
        {"needle backLink", needle.address + e::backLink, dial.address, RuleId::ElementTree,
         "backLink is not 0"},
        {"needle children", needle.address + e::children, header + g::hostWords,
         RuleId::ElementTree, "children points at an empty list instead of being null"},
        {"needle failureRecord", needle.address + e::failureRecord, 1, RuleId::ElementTree,
         "failureRecord is not 0"},
        {"needle specialFlags", needle.address + e::specialFlags, 1, RuleId::ElementTree,
         "specialFlags is not 0"},
        {"needle reserved", needle.address + e::reserved, 1, RuleId::ElementTree,
         element + ": reserved is not 0"},
        {"needle variableId", needle.address + n::variable + v::variableId, 999,
         RuleId::RecordsAsDescribed,
         "no needle shows variable " + std::to_string(needle.needle->variableId)},
        {"needle variable hostPointer", needle.address + n::variable + v::hostPointer, 1,
         RuleId::ElementTree, "its variable's hostPointer, the host's, is not 0 at load"},
        {"needle variable valueType", needle.address + n::variable + v::valueType, 1,
         RuleId::ElementTree, "its variable's valueType, the host's, is not 0 at load"},
        {"needle variable value", needle.address + n::variable + v::value + 4, 0x3FF00000,
         RuleId::ElementTree, "its variable's value, the host's, is not 0 at load"},
        {"needle variable previousValue", needle.address + n::variable + v::previousValue + 4,
         0x3FF00000, RuleId::ElementTree,
         "its variable's previousValue, the host's, is not 0 at load"},
        {"needle valueRoutine", needle.address + n::valueRoutine, data, RuleId::ElementTree,
         "valueRoutine does not point into code"},
        {"needle zero area", needle.address + n::zeroArea + 16, 1, RuleId::ElementTree,
         "the zero area after valueRoutine is not 0"},
        {"needle calibrationTable", needle.address + n::calibrationTable, 0,
         RuleId::ModuleCanBeDriven, "calibrationTable entry 1 at 0x00000000 lies outside"},
        {"needle calibrationCount", needle.address + n::calibrationCount,
         needle.needle->calibrationCount - 1, RuleId::RecordsAsDescribed,
         "holds " + std::to_string(needle.needle->calibrationCount - 1) + " points"},
        {"needle maxTurnRate", needle.address + n::maxTurnRate, 720, RuleId::ElementTree,
         element + ": maxTurnRate is 720, not 360 degrees per second"},
        {"needle host area", needle.address + n::hostArea + 96, 1, RuleId::ElementTree,
         "the host's area after maxTurnRate is not 0"},
        {"calibration point y", point1 + layout::calibrationEntry::pointY,
         static_cast<uint32_t>(needle.needle->calibration[0].point.y + 1),
         RuleId::RecordsAsDescribed, "calibration table, point 1 lies at"},
        {"calibration dialValue", point1 + layout::calibrationEntry::dialValue + 4, 0x40000000,
         RuleId::RecordsAsDescribed, "calibration table, point 1 has dial value"},
        {"calibration hostWords", point1 + layout::calibrationEntry::hostWords + 4, 1,
         RuleId::ElementTree, "a calibration entry's hostWords, the host's, are not 0"},
        {"mouse box y", mouse.front().address + m::boxY, 1, RuleId::MouseList, "not (0, 0, 0, 0)"},
        {"mouse box height", innermost.address + m::boxHeight, 7'930'158, RuleId::MouseList,
         nested ? "its box (0, 0, 302, 7930158) does not lie inside the rectangle enclosing it, "
                  "(0, 0, 302, 302)"
                : "not (0, 0, 0, 0)"},
        {"mouse cursorShape", mouse.back().address + m::cursorShape, 0, RuleId::MouseList,
         "cursorShape is not -1"},
        {"mouse eventMask", mouse.front().address + m::eventMask, 1, RuleId::MouseList,
         "has a mouse event or routine"},
        {"mouse eventCode", mouse.front().address + m::eventCode, 1, RuleId::MouseList,
         "has a mouse event or routine"},
        {"mouse clickRoutine", mouse.back().address + m::clickRoutine, data, RuleId::MouseList,
         "has a mouse event or routine"},
        {"mouse routineData", mouse.back().address + m::routineData, 1, RuleId::MouseList,
         "has a mouse event or routine"},
        {"closing record's box", mouse[mouse.size() - 2].address + m::boxWidth, 302,
         RuleId::MouseList, "a closing or end record carries a box or tooltip"},
    };
    // One case for each gauge routine slot, 4 bytes apart from queryRoutine: the entry at index 2
    // is patched at queryRoutine + 8.
    for (size_t i = 0; i < gaugeRoutineNames.size(); ++i) {
        cases.push_back({"gauge header " + std::string(gaugeRoutineNames[i]),
                         header + g::queryRoutine + 4 * static_cast<uint32_t>(i), data,
                         RuleId::GaugeHeader,
                         std::string(gaugeRoutineNames[i]) + " routine does not point into code"});
    }
    // The scaler records a tachometer's routines hand lookup_var: the host's fields are 0.
    for (const ServiceCall& call : probe.readNeedle(needle, 0).run.calls) {
        // Only lookup_var calls hand over a variable record; other service calls add no cases.
        if (call.word != ServiceWord::lookup_var) {
            continue;
        }
        // The first argument of lookup_var is the address of the scaler's variable record, which
        // is where these cases patch.
        const uint32_t scaler = call.arguments.at(0);
        const std::string field = "the variable record at " + probe.describeAddress(scaler);
        // Patching the id makes the routine ask for variable 155, and the detail names exactly
        // that.
        cases.push_back({"scaler variableId", scaler + v::variableId, 155, RuleId::ValueRoutine,
                         "asked lookup_var for variable 155"});
        // The host's fields of the scaler record, which must be 0 at load; each is set non-zero in
        // turn.
        for (const auto& [name, offset] :
             {std::pair{"hostPointer", v::hostPointer}, std::pair{"valueType", v::valueType},
              std::pair{"value", v::value + 4}, std::pair{"previousValue", v::previousValue + 4}}) {
            cases.push_back(
                {std::string("scaler ") + name, scaler + offset, 0x3FF00000, RuleId::ValueRoutine,
                 field + " it hands lookup_var (variable " +
                     std::to_string(gauge->needleFor(needle.needle->variableId)->scaler.value()) +
                     ") holds a non-zero " + name + " at load"});
        }
    }

    // The module as built keeps every rule a case fails.
    const RuleLog kept = recordRules(image(), gauge, true);
    for (const FieldCase& c : cases) {
        // ValueRoutine results are kept per variable, so they are found by the needle's variable
        // id; every other rule is found by id alone.
        const RuleResult* rule = kept.find(c.rule, c.rule == RuleId::ValueRoutine
                                                       ? std::optional(needle.needle->variableId)
                                                       : std::nullopt);
        // ModuleCanBeDriven is skipped: recordRules logs it only when something throws, so a
        // passing module has no entry for it.
        if (c.rule != RuleId::ModuleCanBeDriven) {
            ASSERT_NE(rule, nullptr) << ruleName(c.rule);
            EXPECT_TRUE(rule->passed()) << ruleName(c.rule) << ": " << rule->detail;
        }
    }

    // The file is read once and copied for each case, so each patched image differs from the build
    // in exactly one word.
    const std::vector<uint8_t> original = fixtures::fileBytes(GetParam().file);
    for (const FieldCase& c : cases) {
        std::vector<uint8_t> bytes = original;
        // The address is at the preferred base; the unchanged image maps it to its offset in the
        // file.
        fixtures::patchWordAt(bytes, image(), c.address, c.word);
        const PeImage changed = PeImage::fromBytes(bytes, GetParam().file.string());
        // The slower value-routine check runs only for ValueRoutine cases. The other rules come
        // from the load, lifecycle and description checks alone.
        const RuleLog log = recordRules(changed, gauge, c.rule == RuleId::ValueRoutine);
        const RuleResult* rule = log.find(c.rule, c.rule == RuleId::ValueRoutine
                                                      ? std::optional(needle.needle->variableId)
                                                      : std::nullopt);
        // For a ModuleCanBeDriven case, finding the rule at all means loading or driving the
        // patched module threw.
        ASSERT_NE(rule, nullptr) << c.what << ": no rule " << ruleName(c.rule);
        EXPECT_TRUE(rule->failed()) << c.what << ": " << rule->detail;
        EXPECT_NE(rule->detail.find(c.detail), std::string::npos)
            << c.what << ": \"" << c.detail << "\" not in: " << rule->detail;
    }
}

// A value routine that never returns, whatever it runs: `push eax; jmp $-1` fills the stack 4
// bytes at a time. Each call ends at its instruction budget, and after a few such calls the
// routine's other inputs are left untried, so the whole check ends in seconds, not at the
// process's CPU-time limit.
TEST(RecordFieldsBudget, ARunawayValueRoutineEndsAtItsBudget) {
    // Only the dualtach build is used; its first needle's value routine is the one replaced.
    const ModuleBuild build = fixtures::moduleBuilds({"dualtach"}).front();
    const PeImage& image = fixtures::moduleImage(build);
    // This host only locates the needle's value routine; the check below loads its own copy.
    const GaugeHost probe(image, fixtures::atPreferredBase(image));
    const ElementRecord needle = probe.needles().front();
    std::vector<uint8_t> bytes = fixtures::fileBytes(build.file);
    const uint8_t pushLoop[] = {0x50, 0xEB, 0xFD};
    // The loop overwrites the first bytes of the value routine at its address in the file, so
    // every call enters it at once.
    fixtures::patchAt(bytes, image, needle.needle->valueRoutine, pushLoop);

    // The time is taken around the whole checkModule call, so the limit covers every rule, not
    // only the value routine's.
    const auto start = std::chrono::steady_clock::now();
    // The patched module is checked at the same preferred base the probe used.
    const ConformanceReport report =
        checkModule(PeImage::fromBytes(bytes, build.file.string()), {image.preferredBase()});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_FALSE(report.passed());
    const auto rule =
        std::find_if(report.rules.begin(), report.rules.end(), [&](const RuleResult& r) {
            // ValueRoutine results are logged per variable, so the match needs both the id and the
            // patched needle's variable.
            return r.id == RuleId::ValueRoutine && r.variable == needle.needle->variableId;
        });
    ASSERT_NE(rule, report.rules.end());
    EXPECT_TRUE(rule->failed());
    // The line must show both limits: the stop after 10000 instructions, and that the routine's
    // remaining inputs were skipped after 8 calls.
    for (const char* words : {"ran away: still running after 10000 instructions",
                              "its other inputs left untried after 8 calls"}) {
        EXPECT_NE(rule->detail.find(words), std::string::npos)
            << words << " not in: " << rule->detail;
    }
    // Generous, for a loaded machine: unbounded, this took a minute.
    EXPECT_LT(seconds, 30.0);
}

INSTANTIATE_TEST_SUITE_P(Modules, RecordFields, ::testing::ValuesIn(fixtures::moduleBuilds()),
                         fixtures::buildName);

} // namespace
} // namespace panelhost
