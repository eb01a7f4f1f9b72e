// The behaviour rules of the lifecycle: the module entry, clean returns, the service calls of
// every routine the host calls in its order, the dial size handed to the mouse list and the
// mouse list itself; and the rules the host's watchers decide (services table re-read, no
// self-writes, no host-memory writes) and relocation.
#include "check/behaviour_rules.h"

#include "check/structure_rules.h"
#include "gauge/gauge_description.h"
#include "host/gauge_host.h"
#include "image/pe_image.h"
#include "rules/rule_text.h"

#include <algorithm>
#include <set>

namespace panelhost {

namespace {

struct ExpectedCall {
    ServiceWord word;
    std::vector<uint32_t> arguments;
};

std::string describeCall(const std::string& name, const std::vector<uint32_t>& arguments) {
    std::string text = name + "(";
    for (size_t i = 0; i < arguments.size(); ++i) {
        text += (i ? ", " : "") + hexWord(arguments[i]);
    }
    return text + ")";
}

std::optional<std::string> compareCalls(const RoutineRun& run,
                                        const std::vector<ExpectedCall>& expected) {
    std::vector<ServiceCall> own;
    for (const ServiceCall& call : run.calls) {
        if (call.routine == run.name) {
            own.push_back(call);
        }
    }
    for (size_t i = 0; i < std::max(own.size(), expected.size()); ++i) {
        const std::string position = run.name + ", service call " + std::to_string(i + 1);
        if (i >= own.size()) {
            return position + " missing: expected " +
                   describeCall(
                       std::string(
                           describeService(static_cast<uint32_t>(expected[i].word)).value().name),
                       expected[i].arguments);
        }
        if (i >= expected.size()) {
            return position + " is " + describeCall(own[i].name, own[i].arguments) +
                   ", more than expected";
        }
        if (own[i].word != expected[i].word || own[i].arguments != expected[i].arguments) {
            return position + " is " + describeCall(own[i].name, own[i].arguments) + ", expected " +
                   describeCall(
                       std::string(
                           describeService(static_cast<uint32_t>(expected[i].word)).value().name),
                       expected[i].arguments);
        }
    }
    return std::nullopt;
}

// The tooltip a described gauge shows over its whole dial.
std::optional<uint32_t> dialTooltip(const GaugeDescription* gauge) {
    return gauge ? std::optional<uint32_t>(gauge->tooltip) : std::nullopt;
}

// The columns (or rows) where the tooltip over the dial may change: both ends of the dial and
// every rectangle's edges, each with its neighbours, within the dial. Between two of them no edge
// lies, so one pixel stands for all.
void addEdges(const MouseArea& area, int32_t width, int32_t height, bool columns, int32_t extent,
              std::set<int32_t>& at) {
    const int64_t start = columns ? area.x : area.y;
    const int64_t end = start + (columns ? width : height);
    for (const int64_t edge : {start, end}) {
        for (int64_t p = edge - 1; p <= edge + 1; ++p) {
            if (p >= 0 && p < extent) {
                at.insert(static_cast<int32_t>(p));
            }
        }
    }
    for (const MouseArea& inner : area.inner) {
        addEdges(inner, inner.width, inner.height, columns, extent, at);
    }
}

// Every pixel of the dial's extent shows a tooltip, and for a known gauge its own: tried at
// every column and row where a rectangle begins or ends, and their neighbours.
void checkTooltipCoverage(const MouseArea& outermost, PixelPoint handedSize, PixelPoint dial,
                          std::optional<uint32_t> expected, Faults& faults) {
    if (dial.x <= 0 || dial.y <= 0) {
        faults(false, "the dial has no extent (" + sizeText(dial) + ") for a tooltip to cover");
        return;
    }
    const bool sizedByDial = outermost.width == 0 && outermost.height == 0;
    const int32_t width = sizedByDial ? handedSize.x : outermost.width;
    const int32_t height = sizedByDial ? handedSize.y : outermost.height;
    std::set<int32_t> columns = {0, dial.x - 1}, rows = {0, dial.y - 1};
    addEdges(outermost, width, height, true, dial.x, columns);
    addEdges(outermost, width, height, false, dial.y, rows);
    for (const int32_t y : rows) {
        for (const int32_t x : columns) {
            const uint32_t tooltip = tooltipAt(outermost, handedSize, x, y);
            const bool right = expected ? tooltip == *expected : tooltip != 0;
            if (!right) {
                faults(false, pointText({x, y}) + " of the dial shows " +
                                  (tooltip ? "tooltip " + hexWord(tooltip) : "no tooltip") +
                                  (expected ? ", not " + hexWord(*expected) : std::string()));
                return;
            }
        }
    }
}

// What the lifecycle showed, one collector per rule, for the rules decided after it.
struct Lifecycle {
    Faults entry, clean, calls, dialSize;
    std::vector<RoutineRun> runs;
    uint32_t mouseList = 0; // from the last install
    std::optional<PixelPoint> dialResourceSize;
    std::string dialBitmap; // its name: "bitmap 4096"
};

// Keeps a routine's run for the clean-return rule; whether it returned.
bool keep(Lifecycle& lc, RoutineRun run) {
    lc.clean(run.ok(), run.name + ": " + (run.problems.empty() ? "" : run.problems.front()));
    const bool returned = run.result.returned();
    lc.runs.push_back(std::move(run));
    return returned;
}

void expectCalls(Lifecycle& lc, const RoutineRun& run, const std::vector<ExpectedCall>& expected) {
    const auto fault = compareCalls(run, expected);
    lc.calls(!fault, fault.value_or(""));
}

bool callModuleEntry(GaugeHost& host, Lifecycle& lc, uint32_t reason) {
    RoutineRun run = host.moduleEntry(reason);
    lc.entry(run.ok() && run.calls.empty(),
             run.name + ": " + (run.problems.empty() ? "called a service" : run.problems.front()));
    return run.result.returned();
}

void callModuleInitOrDeinit(Lifecycle& lc, RoutineRun run, const char* name) {
    lc.calls(run.calls.empty(), std::string(name) + " called a service");
    keep(lc, std::move(run));
}

// The mouse list is handed loadedImage + 4, read after element_list_install: the dial's size.
void checkHandedSize(GaugeHost& host, Lifecycle& lc, const DialState& dialState) {
    const auto& mouse = host.services().mouse();
    if (!mouse) {
        lc.dialSize(false, "GaugeInstall installed no mouse list");
        return;
    }
    lc.dialSize(mouse->sizeAddress == dialState.loadedRecord + 4,
                "mouse_list_install got " + hexWord(mouse->sizeAddress) +
                    ", not loadedImage + 4 = " + hexWord(dialState.loadedRecord + 4));
    lc.dialSize(lc.dialResourceSize && mouse->size == *lc.dialResourceSize,
                "the size handed over is " + sizeText(mouse->size) + ", not " + lc.dialBitmap +
                    "'s " +
                    (lc.dialResourceSize ? sizeText(*lc.dialResourceSize) : "(no such bitmap)"));
}

bool runInstall(GaugeHost& host, Lifecycle& lc, uint32_t handle) {
    using W = ServiceWord;
    RoutineRun query = host.query();
    if (!keep(lc, query)) {
        return false;
    }
    expectCalls(lc, query, {{W::element_list_query, {host.dial()}}});
    RoutineRun install = host.install(handle);
    if (!keep(lc, install)) {
        return false;
    }
    const DialState dialState = host.services().dial();
    lc.mouseList = host.mouseList();
    const uint32_t header = host.gaugeHeader();
    expectCalls(lc, install,
                {{W::element_list_install, {host.dial(), handle}},
                 {W::mouse_list_install, {lc.mouseList, header, dialState.loadedRecord + 4}},
                 {W::mouse_list_register, {lc.mouseList, header}}});
    checkHandedSize(host, lc, dialState);
    return true;
}

// Initialize, update, generate and draw, with phase words 0 and the resource handle.
void runFrames(GaugeHost& host, Lifecycle& lc, uint32_t handle) {
    using W = ServiceWord;
    const uint32_t dial = host.dial();
    for (const uint32_t phase : {0u, handle}) {
        RoutineRun initialize = host.initialize();
        RoutineRun update = host.update();
        RoutineRun generate = host.generate(phase);
        RoutineRun draw = host.draw();
        if (!keep(lc, initialize) || !keep(lc, update) || !keep(lc, generate) || !keep(lc, draw)) {
            return;
        }
        expectCalls(lc, initialize, {{W::element_list_initialize, {dial}}});
        expectCalls(lc, update, {{W::element_list_update, {dial}}});
        expectCalls(lc, generate, {{W::element_list_generate, {dial, phase}}});
        expectCalls(lc, draw, {{W::element_list_plot, {dial}}});
    }
}

bool runKill(GaugeHost& host, Lifecycle& lc) {
    RoutineRun kill = host.kill();
    if (!keep(lc, kill)) {
        return false;
    }
    expectCalls(lc, kill,
                {{ServiceWord::mouse_list_unregister, {lc.mouseList, host.gaugeHeader()}},
                 {ServiceWord::element_list_kill, {host.dial()}}});
    return true;
}

// The variable records the module handed lookup_var, for the placement rule.
void addLookupRecords(const Lifecycle& lc, RecordList& records) {
    for (const RoutineRun& run : lc.runs) {
        for (const ServiceCall& call : run.calls) {
            if (call.word == ServiceWord::lookup_var && !call.arguments.empty()) {
                records.emplace_back("variable record handed to lookup_var", call.arguments[0]);
            }
        }
    }
}

// Loaded, initialised, installed and killed three times (resource handles and phase words at
// both ends), deinitialised and unloaded, as the host does; false when the entry point fails.
bool runLifecycle(GaugeHost& host, Lifecycle& lc, RecordList& records) {
    if (!callModuleEntry(host, lc, 1) || !callModuleEntry(host, lc, 2)) {
        return false;
    }
    for (int i = 0; i < 2; ++i) {
        callModuleInitOrDeinit(lc, host.moduleInit(), "ModuleInit");
    }
    host.connectServices();
    for (const uint32_t handle : {0x0BAD1DEAu, 0u, 0xFFFFFFFFu}) {
        if (!runInstall(host, lc, handle)) {
            break;
        }
        runFrames(host, lc, handle);
        addLookupRecords(lc, records);
        if (!runKill(host, lc)) {
            break;
        }
    }
    for (int i = 0; i < 2; ++i) {
        callModuleInitOrDeinit(lc, host.moduleDeinit(), "ModuleDeinit");
    }
    for (const uint32_t reason : {3u, 0u, 0x7FFF0001u}) {
        callModuleEntry(host, lc, reason);
    }
    return true;
}

void addLifecycleRules(const Lifecycle& lc, RuleLog& log) {
    log.add(RuleId::ModuleEntry, lc.entry,
            "returns 1 for reasons 1, 2, 3, 0 and 0x7fff0001, calls no service");
    log.add(RuleId::RoutinesReturnCleanly, lc.clean,
            std::to_string(lc.runs.size()) +
                " calls: arguments removed, ebx/esi/edi/ebp kept, x87 stack empty",
            {{"calls", static_cast<double>(lc.runs.size())}});
    log.add(RuleId::LifecycleCalls, lc.calls,
            "each routine hands the dial (and mouse list, header) to its services in order; "
            "handles and phase words passed unchanged");
    log.add(RuleId::DialSizeForMouseList, lc.dialSize,
            "loadedImage + 4 read after element_list_install, " +
                (lc.dialResourceSize ? sizeText(*lc.dialResourceSize) : std::string("no size")) +
                " as " + lc.dialBitmap + " states");
}

// Every record of the mouse list: no cursor, no events, no box or tooltip on a closing record.
void checkMouseRecords(const ParsedMouseList& parsed, Faults& faults) {
    for (size_t i = 0; i < parsed.records.size(); ++i) {
        const MouseRectRecord& r = parsed.records[i];
        const std::string who = "mouse record " + std::to_string(i + 1);
        faults(r.cursorShape == recordFormat::NoCursor, who + ": cursorShape is not -1");
        faults(r.eventMask == 0 && r.eventCode == 0 && r.clickRoutine == 0 && r.routineData == 0,
               who + ": has a mouse event or routine");
        if (!r.opens()) {
            faults(r.x == 0 && r.y == 0 && r.width == 0 && r.height == 0 && r.tooltipId == 0,
                   who + ": a closing or end record carries a box or tooltip");
        }
    }
}

// The outermost rectangle takes its extent from the dial's size and shows the gauge's tooltip
// over all of it; the detail it adds to the rule's.
std::string checkOutermost(const MouseState& mouse, const Lifecycle& lc,
                           const GaugeDescription* gauge, Faults& faults) {
    const MouseArea& outer = *mouse.parsed.outermost;
    faults(outer.x == 0 && outer.y == 0 && outer.width == 0 && outer.height == 0,
           "the outermost rectangle's box is (" + std::to_string(outer.x) + ", " +
               std::to_string(outer.y) + ", " + std::to_string(outer.width) + ", " +
               std::to_string(outer.height) +
               "), not (0, 0, 0, 0): it must take its extent from the dial's size");
    const PixelPoint extent = lc.dialResourceSize.value_or(mouse.size);
    checkTooltipCoverage(outer, mouse.size, extent, dialTooltip(gauge), faults);
    return ", tooltip " + hexWord(tooltipAt(outer, mouse.size, extent.x / 2, extent.y / 2)) +
           " over the whole " + sizeText(extent) + " dial";
}

void checkMouseList(GaugeHost& host, const Lifecycle& lc, const GaugeDescription* gauge,
                    RuleLog& log) {
    const auto& mouse = host.services().mouse();
    const ParsedMouseList& parsed = mouse->parsed;
    Faults faults;
    faults(parsed.valid(),
           "mouse list at " + host.describeAddress(lc.mouseList) + ": " + parsed.fault);
    checkMouseRecords(parsed, faults);
    std::string detail = std::to_string(parsed.records.size()) + " records";
    if (parsed.valid()) {
        detail += checkOutermost(*mouse, lc, gauge, faults);
    }
    log.add(RuleId::MouseList, faults, detail);
}

} // namespace

void checkLifecycle(GaugeHost& host, const GaugeDescription* gauge, const DrawnBitmaps& bitmaps,
                    RuleLog& log,

                    RecordList& records) {
    Lifecycle lc;
    lc.dialResourceSize = dialBitmapSize(host.image(), bitmaps);
    lc.dialBitmap = "bitmap " + std::to_string(bitmaps.dial);
    if (!runLifecycle(host, lc, records)) {
        log.add(RuleId::ModuleEntry, false, lc.entry.detail(""));
        return;
    }
    addLifecycleRules(lc, log);
    if (lc.mouseList != 0) {
        checkMouseList(host, lc, gauge, log);
        records.emplace_back("mouse list", lc.mouseList);
    }
}

// The watchers' rules: kept unless a watcher saw the module break them, and not run when no
// module code ran for them to see.
void addWatchedRules(const std::vector<Violation>& violations, bool codeRan,
                     const std::string& stopped, RuleLog& log) {
    // What the host saw, by the rule it breaks.
    struct Watched {
        RuleId id;
        ViolationKind kind;
        const char* clean;
    };
    static const Watched watched[] = {
        {RuleId::ServicesTableReread, ViolationKind::CallThroughReplacedTable,
         "the table was replaced before every routine and after every service call"},
        {RuleId::NoSelfWrites, ViolationKind::WriteToOwnImage,
         "module code stored nothing into its own image"},
        {RuleId::NoHostMemoryWrites, ViolationKind::WriteToHostMemory,
         "module code stored nothing into the host's services tables and records"},
    };
    for (const Watched& w : watched) {
        const auto found = std::find_if(violations.begin(), violations.end(),
                                        [&](const Violation& v) { return v.kind == w.kind; });
        if (found != violations.end()) {
            log.add(w.id, false, found->routine + ": " + found->detail);
        } else if (!codeRan) {
            log.record({w.id, RuleStatus::NotRun, "no module code ran: " + stopped});
        } else {
            log.add(w.id, true, w.clean);
        }
    }
}

void addRelocatableRule(const PeImage& image, uint32_t base, RuleLog& log) {
    const std::string where = hexWord(base) + ", preferred " + hexWord(image.preferredBase()) +
                              ", " + std::to_string(image.relocations().size()) + " fixups";
    const std::vector<RuleFigure> figures = {
        {"fixups", static_cast<double>(image.relocations().size())}};
    if (!log.ran(RuleId::RoutinesReturnCleanly)) {
        log.record({RuleId::Relocatable, RuleStatus::NotRun,
                    "the lifecycle did not run at " + where, figures});
    } else if (base == image.preferredBase()) {
        log.record({RuleId::Relocatable, RuleStatus::NotTested,
                    "loaded at its preferred base " + hexWord(base) +
                        ", so nothing was relocated; run without --base to test it",
                    figures});
    } else {
        log.add(RuleId::Relocatable, !image.relocations().empty(), "ran at " + where, figures);
    }
}

} // namespace panelhost
