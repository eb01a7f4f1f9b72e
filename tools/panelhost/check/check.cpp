// The whole check: drives the module through the panel layer on hosts of its own and hands what
// each drive showed to the rule groups, in the order a report lists them.
#include "check/check.h"

#include "check/artwork_rules.h"
#include "check/behaviour_rules.h"
#include "check/cpu_rules.h"
#include "check/gauge_rules.h"
#include "check/structure_rules.h"
#include "check/value_routine_rules.h"
#include "gauge/gauge_description.h"
#include "host/gauge_host.h"
#include "image/pe_image.h"

#include <algorithm>

namespace panelhost {

bool ConformanceReport::passed() const {
    return std::none_of(rules.begin(), rules.end(), [](const RuleResult& r) { return r.failed(); });
}

namespace {

// What driving the module taught the check: the inputs of the rules decided after it.
struct ModuleFacts {
    std::string gaugeName;
    const GaugeDescription* gauge = nullptr;
    DrawnBitmaps bitmaps; // what the elements draw
    std::vector<ElementRecord> elements;
    bool elementsRead = false;
    std::vector<Violation> violations; // what the watchers saw module code do
    InstructionsRun instructions;      // what module code ran, on every host
    std::string stopped;               // why the lifecycle rules stopped short
};

HostOptions hostOptionsFor(const CheckOptions& options) {
    HostOptions hostOptions;
    hostOptions.base = options.base;
    hostOptions.runCode = options.runCode;
    return hostOptions;
}

// The gauge's name as its header gives it and the bitmaps its elements draw, read before any
// rule; the name empty and the bitmaps unknown when the host cannot read them (the check reports
// why where the module cannot be driven).
void readOutline(const PeImage& image, const HostOptions& hostOptions, ModuleFacts& facts) {
    try {
        GaugeHost host(image, hostOptions);
        facts.gaugeName = host.header().name;
        facts.bitmaps = drawnBitmaps(image, host.elements());
    } catch (const std::exception&) {
        // What could be read stays.
    }
}

// Every record the module hands the host, by what it is, for the placement rule.
RecordList moduleRecords(GaugeHost& host, const GaugeHeaderRecord& header,
                         const std::vector<ElementRecord>& elements) {
    RecordList records = {{"Linkage", host.linkage()},
                          {"ImportTable", host.importTable()},
                          {"gauge header", header.address},
                          {"gauge name", header.nameAddress},
                          {"element list", header.elementListAddress}};
    for (const ElementRecord& el : elements) {
        records.emplace_back(el.needle ? "needle element" : "dial element", el.address);
        if (el.childList) {
            records.emplace_back("child list", el.childList);
        }
        if (el.needle) {
            records.emplace_back("calibration table", el.needle->calibrationTable);
        }
    }
    return records;
}

// The artwork as the module's own records give it: what the artwork and line-up rules measure
// against, the bitmaps the elements draw and each needle's table.
ModuleArtwork moduleArtwork(const std::vector<ElementRecord>& elements,
                            const DrawnBitmaps& bitmaps) {
    ModuleArtwork artwork{bitmaps.dial, bitmaps.needle, {}};
    for (const ElementRecord& el : elements) {
        if (el.needle) {
            artwork.needles.push_back({el.needle->variableId, el.anchor, el.needle->calibration});
        }
    }
    return artwork;
}

// The records at load, the lifecycle and the placement of every record, on one host.
void driveModule(const PeImage& image, const HostOptions& hostOptions, ModuleFacts& facts,
                 ConformanceReport& report, RuleLog& log) {
    std::optional<GaugeHost> host;
    try {
        host.emplace(image, hostOptions);
        report.base = host->base();
        const GaugeHeaderRecord header = host->header();
        report.gaugeName = header.name;
        facts.elements = host->elements();
        facts.elementsRead = true;
        checkRecordsAtLoad(*host, header, facts.elements, facts.bitmaps, log);
        auto records = moduleRecords(*host, header, facts.elements);
        try {
            checkLifecycle(*host, facts.gauge, facts.bitmaps, log, records);
        } catch (const std::exception& error) {
            facts.stopped = std::string("the lifecycle stopped: ") + error.what();
        }
        if (facts.gauge) {
            checkRecordsAsDescribed(*host, *facts.gauge, facts.elements, log);
        }
        std::sort(records.begin(), records.end());
        records.erase(std::unique(records.begin(), records.end()), records.end());
        checkPlacement(*host, records, log);
    } catch (const std::exception& error) {
        log.add(RuleId::ModuleCanBeDriven, false, error.what());
        facts.stopped = std::string("the host cannot drive the module: ") + error.what();
    }
    if (host) {
        facts.violations = host->violations();
        collectInstructions(*host, facts.gauge, facts.instructions);
    }
    if (facts.stopped.empty()) {
        facts.stopped = "an earlier routine did not return, so the host went no further";
    }
    // Rules a stop left undecided are listed, and count against the module.
    for (const RuleId id :
         {RuleId::LinkageRecord, RuleId::ImportTableRecord, RuleId::GaugeHeader,
          RuleId::ElementTree, RuleId::CalibrationOrder, RuleId::ModuleEntry,
          RuleId::RoutinesReturnCleanly, RuleId::LifecycleCalls, RuleId::DialSizeForMouseList,
          RuleId::MouseList, RuleId::RecordPlacement}) {
        log.notRun(id, facts.stopped);
    }
    if (facts.gauge) {
        log.notRun(RuleId::RecordsAsDescribed, facts.stopped);
    }
}

// The value routines on a host of their own, which has not run the lifecycle.
void driveValueRoutines(const PeImage& image, const HostOptions& hostOptions, ModuleFacts& facts,
                        ConformanceReport& report, RuleLog& log) {
    std::string stop = "the needles could not be read";
    if (facts.elementsRead) {
        stop.clear();
        try {
            GaugeHost probe(image, hostOptions);
            checkValueRoutines(probe, facts.gauge, report, log);
            if (hostOptions.runCode) {
                checkHostFpuState(probe, probe.needles(), facts.gauge, log);
            }
            facts.violations.insert(facts.violations.end(), probe.violations().begin(),
                                    probe.violations().end());
            collectInstructions(probe, facts.gauge, facts.instructions);
        } catch (const std::exception& error) {
            stop = error.what();
        }
    }
    for (const ElementRecord& needle : facts.elements) {
        if (!needle.needle || needle.needle->calibration.empty()) {
            continue;
        }
        log.notRun(RuleId::ValueRoutine, stop, needle.needle->variableId);
        if (facts.gauge) {
            log.notRun(RuleId::ValueRoutineSize, stop, needle.needle->variableId);
        }
    }
    if (!facts.elementsRead) {
        log.notRun(RuleId::ValueRoutines, stop);
    }
    log.notRun(RuleId::HostFpuState, stop.empty() ? "no module code ran: " + facts.stopped : stop);
}

void addArtworkRules(const PeImage& image, const ModuleFacts& facts, RuleLog& log) {
    try {
        checkArtwork(image, facts.gauge, moduleArtwork(facts.elements, facts.bitmaps), log);
    } catch (const std::exception& error) {
        log.add(RuleId::ArtworkCanBeRead, false, error.what());
    }
}

} // namespace

ConformanceReport checkModule(const PeImage& image, const CheckOptions& options,
                              const RuleLog::Observer& observer) {
    ConformanceReport report;
    report.file = image.name();
    RuleLog log(observer);
    const HostOptions hostOptions = hostOptionsFor(options);
    ModuleFacts facts;
    readOutline(image, hostOptions, facts);
    // The gauge's expectations, found by the name the module gives it.
    const GaugeCatalogue& catalogue = options.gauges ? *options.gauges : GaugeCatalogue::builtIn();
    facts.gauge = catalogue.find(facts.gaugeName);
    if (facts.gauge) {
        report.descriptionFile = facts.gauge->file.string();
    }
    checkExports(image, facts.gaugeName, log);
    checkTlsDirectory(image, log);
    checkDialBitmap(image, facts.bitmaps, log);
    checkVersionResource(image, facts.gaugeName, log);
    checkSystemVersion(image, gaugePlatform(facts.gauge), log);
    checkPeChecksum(image, log);
    driveModule(image, hostOptions, facts, report, log);
    driveValueRoutines(image, hostOptions, facts, report, log);
    addCpuBaselineRule(facts.instructions, gaugePlatform(facts.gauge), facts.stopped, log);
    const bool codeRan = log.ran(RuleId::RoutinesReturnCleanly) ||
                         std::any_of(report.valueRoutines.begin(), report.valueRoutines.end(),
                                     [](const InstructionCounts& c) { return c.calls > 0; });
    addWatchedRules(facts.violations, codeRan, facts.stopped, log);
    addRelocatableRule(image, report.base, log);
    if (!facts.gauge) {
        log.notApplicable(RuleId::GaugeRules,
                          "no description of gauge \"" + facts.gaugeName + "\" in " +
                              catalogue.folder().string() +
                              ": its value formula, routine size and tooltip are not checked");
    }
    addArtworkRules(image, facts, log);
    report.rules = log.results();
    return report;
}

} // namespace panelhost
