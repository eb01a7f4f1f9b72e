/*
 * Loads a gauge module into an emulated x86 CPU and runs its routines as a panel host would,
 * recording what each run did wrong. The constructor picks a load base, maps the laid-out image
 * with page protections from its sections, watches writes into the image and the host's data area,
 * and finds the ImportTable and Linkage exports; every later record read starts from those two
 * addresses. Each routine call goes through run(), which labels the call, slices its service calls
 * from the shared log, then checks for an abnormal end or a calling-convention breach.
 * runLifecycle drives entry, init, the gauge routines and teardown in order, while needle values
 * are read through the services' onUpdate hook.
 */
#include "host/gauge_host.h"

#include "host/layout.h"
#include "image/pe_image.h"

#include <algorithm>
#include <cstdio>

namespace panelhost {

namespace hm = hostmemory;

// The result always differs from the image's preferred base: an image preferring 0x31400000 goes
// to 0x32800000, and any other image goes to 0x31400000.
uint32_t defaultLoadBase(const PeImage& image) {
    constexpr uint32_t Usual = 0x31400000, Other = 0x32800000;
    return image.preferredBase() == Usual ? Other : Usual;
}

// Both exports are required; the message names only what is missing, so an image exporting Linkage
// alone is told it lacks ImportTable.
std::optional<std::string> gaugeModuleFault(const PeImage& image) {
    const bool importTable = image.exportByName("ImportTable").has_value();
    const bool linkage = image.exportByName("Linkage").has_value();
    if (importTable && linkage) {
        return std::nullopt;
    }
    return std::string("not a gauge module: it does not export ") +
           (!importTable && !linkage ? "Linkage or ImportTable"
            : linkage                ? "ImportTable"
                                     : "Linkage") +
           ", through which the host reaches its gauge and hands over its services";
}

std::optional<std::string> loadBaseFault(uint32_t base, uint32_t imageSize) {
    // Computed in 64 bits so that a base near the top of the address space plus the image size
    // cannot wrap and slip under the TrapBase limit.
    const uint64_t end = uint64_t{base} + imageSize;
    // Half-open interval test: [base, end) meets [begin, begin + size) only when each starts
    // before the other ends.
    const auto overlaps = [&](uint64_t begin, uint64_t size) {
        return base < begin + size && begin < end;
    };
    // Images are placed on 64 KiB boundaries, as the system loader places libraries.
    if (base % LoadAlignment != 0 || end > hm::TrapBase || overlaps(hm::Data, hm::DataSize) ||
        overlaps(hm::Stack, hm::StackSize) || base < LowestLoadBase) {
        // One message covers every cause (misalignment, too low, too high, or overlapping the
        // host's data or stack), stating all the constraints at once.
        return "cannot load at " + hexWord(base) +
               ": choose a base that is a multiple of 64 KiB (0x10000), from " +
               hexWord(LowestLoadBase) + ", that keeps the image below " + hexWord(hm::TrapBase);
    }
    return std::nullopt;
}

// Works per page, rounding the image size up; with a 0x1000 page an image of 0x2100 bytes has
// three pages, all starting read-only.
std::vector<ProtectedRun> imageProtections(const PeImage& image) {
    // Page protections from the sections; the headers and any gap stay read-only.
    std::vector<Protection> pages((image.imageSize() + PageSize - 1) / PageSize, ReadOnly);
    for (const Section& section : image.sections()) {
        Protection protection = ReadOnly;
        if (section.writable()) {
            protection = protection | Protection::Write;
        }
        if (section.executable()) {
            protection = protection | Protection::Execute;
        }
        // The larger of the two sizes, so a section whose raw data is longer than its virtual size
        // is still covered to its last byte.
        const uint32_t size = std::max(section.virtualSize, section.rawSize);
        // Starts at the page holding the section's first byte and also stops at the last image
        // page, so a section reaching past imageSize cannot index beyond pages.
        for (uint64_t at = section.virtualAddress / PageSize * PageSize;
             at < uint64_t{section.virtualAddress} + size && at / PageSize < pages.size();
             at += PageSize) {
            auto& page = pages[at / PageSize];
            // A page shared by two sections ends up with the union of their protections.
            page = page == ReadOnly ? protection : page | protection;
        }
    }
    // Neighbouring pages with equal protection merge into one RVA-relative run; pages R, RX, RX,
    // RW give three runs, the middle one two pages long.
    std::vector<ProtectedRun> runs;
    for (size_t i = 0; i < pages.size(); ++i) {
        const uint32_t rva = static_cast<uint32_t>(i) * PageSize;
        if (!runs.empty() && runs.back().protection == pages[i]) {
            runs.back().size += PageSize;
        } else {
            runs.push_back({rva, PageSize, pages[i]});
        }
    }
    return runs;
}

// Order matters: loadImage sets importTable_, which PanelServices is built from. The onUpdate hook
// captures this; services_ is owned by the host, so the hook cannot outlive it.
GaugeHost::GaugeHost(const PeImage& image, HostOptions options) : image_(image), options_(options) {
    base_ = options_.base.value_or(defaultLoadBase(image));
    cpu_.setStack(hm::Stack, hm::StackSize);
    loadImage();
    services_ = std::make_unique<PanelServices>(cpu_, image_, importTable_);
    services_->setReplacement(options_.replacement);
    services_->onUpdate = [this](uint32_t dial) { updateNeedles(dial); };
}

GaugeHost::~GaugeHost() = default;

void GaugeHost::loadImage() {
    const uint64_t end = uint64_t{base_} + image_.imageSize();
    // The base is checked before anything is mapped; a bad base throws ModuleError prefixed with
    // the image's name.
    if (const auto fault = loadBaseFault(base_, image_.imageSize())) {
        throw ModuleError(image_.name() + ": " + *fault);
    }
    const std::vector<uint8_t> bytes = image_.layOut(base_);

    // Mapped read-only in one piece, then each run of pages that needs more is protected in
    // one call: the emulator's cost per call grows with the region, so a call per page turns a
    // large image into minutes of work.
    const uint32_t mapped = (image_.imageSize() + PageSize - 1) / PageSize * PageSize;
    cpu_.map(base_, mapped, ReadOnly);
    cpu_.write(base_, bytes);
    for (const ProtectedRun& run : imageProtections(image_)) {
        // Read-only runs are skipped because the whole image was already mapped read-only.
        if (run.protection != ReadOnly) {
            cpu_.protect(base_ + run.rva, run.size, run.protection);
        }
    }

    // Module code never stores into its own image: every record field it could write is the
    // host's, and its code and constants are fixed. Nor into the host's memory (the services
    // tables, the loaded-bitmap records), which the host alone writes.
    const auto report = [this](ViolationKind kind) {
        return [this, kind](const WatchedWrite& write) {
            services_->violations().push_back(
                {kind, services_->routine(),
                 "the instruction at " + describeAddress(write.instruction) + " wrote " +
                     std::to_string(write.size) + " byte(s) to " + describeAddress(write.address)});
        };
    };
    // Covers the whole image, [base_, end), headers included.
    cpu_.watchWrites(base_, static_cast<uint32_t>(end), report(ViolationKind::WriteToOwnImage));
    cpu_.watchWrites(hm::Data, hm::Data + hm::DataSize, report(ViolationKind::WriteToHostMemory));

    // Checked after mapping; once it passes, both exportByName results below hold a value.
    if (const auto fault = gaugeModuleFault(image_)) {
        throw ModuleError(image_.name() + ": " + *fault);
    }
    const auto importTable = image_.exportByName("ImportTable");
    const auto linkage = image_.exportByName("Linkage");
    importTable_ = base_ + importTable->rva;
    linkage_ = base_ + linkage->rva;
    // The values read are discarded: these reads probe that the last fields used from each record
    // can be read, with the record's name as the label.
    RecordReader read(cpu_);
    read.word(importTable_ + layout::importTable::endTableAddress, "ImportTable");
    read.word(linkage_ + layout::linkage::gaugeList + 4, "Linkage");
}

// The gauge header's address is the first word of Linkage's gauge list, read afresh on each call
// from the module's current memory.
uint32_t GaugeHost::gaugeHeader() const {
    return RecordReader(cpu_).word(linkage_ + layout::linkage::gaugeList, "Linkage gaugeList");
}

LinkageRecord GaugeHost::linkageRecord() const {
    return readLinkage(cpu_, linkage_);
}

ImportTableRecord GaugeHost::importTableRecord() const {
    return readImportTable(cpu_, importTable_);
}

GaugeHeaderRecord GaugeHost::header() const {
    return readGaugeHeader(cpu_, gaugeHeader());
}

std::string GaugeHost::gaugeName() const {
    return readGaugeName(cpu_, gaugeHeader());
}

// The three module-level routines come first, then the gauge header's routines in
// gaugeRoutineNames order, which gauge.routines is indexed in step with.
std::vector<NamedRoutine> GaugeHost::routines() const {
    const LinkageRecord linkage = linkageRecord();
    std::vector<NamedRoutine> routines = {{"ModuleEntry", base_ + image_.entryPointRva()},
                                          {"ModuleInit", linkage.initRoutine},
                                          {"ModuleDeinit", linkage.deinitRoutine}};
    const GaugeHeaderRecord gauge = header();
    for (size_t i = 0; i < gaugeRoutineNames.size(); ++i) {
        routines.push_back({std::string(gaugeRoutineNames[i]), gauge.routines[i]});
    }
    return routines;
}

// Returns nothing rather than reading when any byte of the record is unmapped, so callers can try
// addresses taken from module data.
std::optional<ModuleVarRecord> GaugeHost::moduleVar(uint32_t address) const {
    if (!cpu_.isMapped(address, layout::moduleVar::size)) {
        return std::nullopt;
    }
    return readModuleVar(cpu_, address);
}

// Two indirections: the header's elementList points to a list whose first word is the dial, the
// root of the element tree.
uint32_t GaugeHost::dial() const {
    const uint32_t list = RecordReader(cpu_).word(gaugeHeader() + layout::gaugeHeader::elementList,
                                                  "gauge header elementList");
    return RecordReader(cpu_).word(list, "element list");
}

std::vector<ElementRecord> GaugeHost::elements() const {
    return readElementTree(cpu_, dial());
}

std::vector<ElementRecord> GaugeHost::needles() const {
    std::vector<ElementRecord> needles;
    for (auto& element : elements()) {
        if (element.needle) {
            needles.push_back(std::move(element));
        }
    }
    return needles;
}

uint32_t GaugeHost::mouseList() const {
    // 0 when no mouse record has been registered through the services.
    return services_->mouse() ? services_->mouse()->list : 0;
}

namespace {

// What a routine that returned did against the calling convention: arguments removed, the
// callee-saved registers kept, the x87 stack left with its result alone.
std::vector<std::string> conventionBreaches(const CallResult& r, size_t argumentCount,
                                            bool returnsValue) {
    std::vector<std::string> problems;
    // The callee must pop 4 bytes per argument; a routine given one argument must remove exactly
    // 4.
    const uint32_t expected = 4 * static_cast<uint32_t>(argumentCount);
    if (r.argumentBytesRemoved() != expected) {
        // Printed as signed so a stack left deeper than on entry shows as a negative count.
        problems.push_back("removed " +
                           std::to_string(static_cast<int32_t>(r.argumentBytesRemoved())) +
                           " bytes of arguments on return, not " + std::to_string(expected));
    }
    const struct {
        const char* name;
        uint32_t before, after;
    } preserved[] = {{"ebx", r.initial.ebx, r.registers.ebx},
                     {"esi", r.initial.esi, r.registers.esi},
                     {"edi", r.initial.edi, r.registers.edi},
                     {"ebp", r.initial.ebp, r.registers.ebp}};
    for (const auto& reg : preserved) {
        if (reg.before != reg.after) {
            problems.push_back(std::string("did not preserve ") + reg.name);
        }
    }
    // A routine returning a value must leave exactly its result in ST0; any other routine must
    // leave the x87 stack empty.
    const int depth = returnsValue ? 1 : 0;
    if (r.x87Depth() != depth) {
        problems.push_back("left " + std::to_string(r.x87Depth()) +
                           " value(s) on the x87 stack, not " + std::to_string(depth));
    }
    return problems;
}

} // namespace

RoutineRun GaugeHost::run(const std::string& name, uint32_t address,
                          std::vector<uint32_t> arguments, bool returnsValue) {
    // Routines nest (a service call can trigger updateNeedles, which runs value routines), so the
    // enclosing name is saved and restored on every path out, and firstCall marks where this run's
    // calls begin in the shared log.
    const std::string outer = services_->routine();
    services_->setRoutine(name);
    const size_t firstCall = services_->calls().size();

    RoutineRun run;
    run.name = name;
    // Runs nothing, records no calls and ends as Stopped, so callers see a non-returning run.
    if (!options_.runCode) {
        services_->setRoutine(outer);
        run.result.end = CallEnd::Stopped;
        run.problems.push_back("not run: module code is not run here");
        return run;
    }
    run.result = callTraced(name, address, arguments);
    run.calls.assign(services_->calls().begin() + static_cast<std::ptrdiff_t>(firstCall),
                     services_->calls().end());
    // The run holds its calls now, and so does the run it is nested in; the log keeps only
    // those of routines still running, so that any number of routine calls takes bounded
    // memory.
    if (outer.empty()) {
        services_->truncateCalls(firstCall);
    }
    services_->setRoutine(outer);

    // An abnormal end stands alone: registers and stack after a fault say nothing about how a
    // return was made, so convention checks are skipped.
    if (auto problem = abnormalEnd(run.result)) {
        run.problems.push_back(std::move(*problem));
        return run;
    }
    run.problems = conventionBreaches(run.result, arguments.size(), returnsValue);
    return run;
}

CallResult GaugeHost::callTraced(const std::string& name, uint32_t address,
                                 const std::vector<uint32_t>& arguments) {
    // trace->routine is a fixed buffer, so snprintf cuts long names; the enclosing label is
    // restored afterwards so nested calls leave the trace naming the outer routine.
    ExecutionTrace* trace = cpu_.trace();
    std::string outerTraced;
    if (trace) {
        outerTraced = trace->routine;
        std::snprintf(trace->routine, sizeof trace->routine, "%s", name.c_str());
    }
    CallResult result = cpu_.call(address, arguments,
                                  {options_.budget, options_.maxServiceCalls, options_.precision,
                                   options_.x87ControlWord, options_.mxcsr});
    if (trace) {
        std::snprintf(trace->routine, sizeof trace->routine, "%s", outerTraced.c_str());
    }
    return result;
}

std::optional<std::string> GaugeHost::abnormalEnd(const CallResult& r) const {
    switch (r.end) {
    case CallEnd::Returned:
        return std::nullopt;
    // Distinguishes two cases: this call alone used the whole budget, or it used less and the
    // budget shared with the routines nested in it ran out.
    case CallEnd::BudgetExhausted:
        return r.instructions >= options_.budget
                   ? "ran away: still running after " + std::to_string(options_.budget) +
                         " instructions, at " + describeAddress(r.registers.eip)
                   : "ran away: the host's call ran out of its budget of " +
                         std::to_string(options_.budget) +
                         " instructions across the routines nested in it, at " +
                         describeAddress(r.registers.eip);
    case CallEnd::CpuException:
        return "CPU exception: " + r.exception->name() + " raised by the instruction at " +
               describeAddress(r.exception->instruction) + r.exception->bytesText() +
               r.exception->textAndCause();
    case CallEnd::Halted:
        return "hlt: the instruction at " + describeAddress(r.haltedAt) + " halts the CPU";
    case CallEnd::MemoryFault:
        return "memory fault: " + r.fault->describe() + "; the instruction is " +
               describeAddress(r.fault->instruction);
    case CallEnd::Stopped:
        return r.stopReason;
    }
    // Reached only for a value outside the enumerators.
    return std::nullopt;
}

RoutineRun GaugeHost::moduleEntry(uint32_t reason) {
    // The arguments follow the Windows DllMain convention (module handle, reason, reserved), and a
    // successful entry returns 1; the extra check runs only if the routine returned.
    RoutineRun entry = run("ModuleEntry(" + std::to_string(reason) + ")",
                           base_ + image_.entryPointRva(), {base_, reason, 0});
    if (entry.result.returned() && entry.result.registers.eax != 1) {
        entry.problems.push_back("returned " + std::to_string(entry.result.registers.eax) +
                                 ", not 1");
    }
    return entry;
}

RoutineRun GaugeHost::moduleInit() {
    return run("ModuleInit", linkageRecord().initRoutine, {});
}

RoutineRun GaugeHost::moduleDeinit() {
    return run("ModuleDeinit", linkageRecord().deinitRoutine, {});
}

// Gauge routines get a fresh services table first (unless the host keeps one), so that a
// module that kept the old table's address is caught.
RoutineRun GaugeHost::gaugeRoutine(GaugeRoutine which, std::vector<uint32_t> arguments) {
    if (services_->replacement() != TableReplacement::Never) {
        services_->replaceTable();
    }
    // The address is read from the header slot queryRoutine + 4 * index, so the enumerators must
    // follow the header's slot order from Query; index 2 reads queryRoutine + 8.
    const auto index = static_cast<size_t>(which);
    const uint32_t address = RecordReader(cpu_).word(
        gaugeHeader() + layout::gaugeHeader::queryRoutine + 4 * index, "gauge header routine");
    return run(std::string(gaugeRoutineNames[index]), address, std::move(arguments));
}

RoutineRun GaugeHost::query() {
    return gaugeRoutine(GaugeRoutine::Query, {});
}
RoutineRun GaugeHost::install(uint32_t resourceHandle) {
    return gaugeRoutine(GaugeRoutine::Install, {resourceHandle});
}
RoutineRun GaugeHost::initialize() {
    return gaugeRoutine(GaugeRoutine::Initialize, {});
}
RoutineRun GaugeHost::update() {
    return update(options_.updateInterval);
}

RoutineRun GaugeHost::update(double seconds) {
    // time_ sums the simulated seconds; lastInterval_ is the step updateNeedles advances needle
    // motion by.
    time_ += seconds;
    lastInterval_ = seconds;
    return gaugeRoutine(GaugeRoutine::Update, {});
}

void GaugeHost::settleNeedles() {
    for (NeedleView& view : needleViews_) {
        if (view.hasDirection) {
            // Only needles with a calibration have a direction and a motion, so the at() lookup
            // finds the entry updateNeedles created.
            view.shown = motions_.at(view.address).motion->settle(view.value);
        }
    }
}
RoutineRun GaugeHost::generate(uint32_t phase) {
    return gaugeRoutine(GaugeRoutine::Generate, {phase});
}
RoutineRun GaugeHost::draw() {
    return gaugeRoutine(GaugeRoutine::Draw, {});
}
RoutineRun GaugeHost::kill() {
    return gaugeRoutine(GaugeRoutine::Kill, {});
}

// Each step records its run and reports whether it returned; the sequence stops after the first
// that did not, leaving that run last. Services are connected between ModuleInit and Query, and
// each update cycle passes its loop index as generate's phase.
std::vector<RoutineRun> GaugeHost::runLifecycle(int updates) {
    std::vector<RoutineRun> runs;
    const auto step = [&](RoutineRun run) {
        runs.push_back(std::move(run));
        return runs.back().result.returned();
    };
    if (!step(moduleEntry(1)) || !step(moduleEntry(2)) || !step(moduleInit())) {
        return runs;
    }
    connectServices();
    if (!step(query()) || !step(install(0x0BAD1DEA)) || !step(initialize())) {
        return runs;
    }
    for (int i = 0; i < updates; ++i) {
        if (!step(update()) || !step(generate(static_cast<uint32_t>(i))) || !step(draw())) {
            return runs;
        }
    }
    if (!step(kill()) || !step(moduleDeinit()) || !step(moduleEntry(3))) {
        return runs;
    }
    step(moduleEntry(0));
    return runs;
}

ValueReading GaugeHost::readNeedle(const ElementRecord& needle, double raw) {
    ValueReading reading;
    reading.raw = raw;
    const uint32_t variable = needle.variableAddress();
    const uint32_t valueAt = variable + layout::moduleVar::value;
    // The current value moves to previousValue before the raw value is stored, so the routine sees
    // both, as after a real change.
    cpu_.writeDouble(variable + layout::moduleVar::previousValue, cpu_.readDouble(valueAt));
    cpu_.writeDouble(valueAt, raw);
    // A needle without needle fields gets routine address 0; the routine is given the variable's
    // address and is expected to return a double.
    const uint32_t routine = needle.needle ? needle.needle->valueRoutine : 0;
    reading.run = run("value routine of the needle at " + describeAddress(needle.address), routine,
                      {variable}, true);
    // A value is taken only from a routine that returned with exactly one x87 value; exactDouble
    // is empty when the 80-bit ST0 cannot be held exactly as a double, which is reported as a
    // problem.
    if (reading.run.result.returned() && reading.run.result.x87Depth() == 1) {
        reading.value = reading.run.result.st0.exactDouble();
        if (!reading.value) {
            reading.run.problems.push_back("ST0 holds " + reading.run.result.st0.hex() +
                                           ", which is not exactly a double");
        }
    }
    return reading;
}

void GaugeHost::updateNeedles(uint32_t dial) {
    // The views are rebuilt from scratch on each update, while motions_, keyed by element address,
    // persist across updates.
    needleViews_.clear();
    for (const ElementRecord& element : readElementTree(cpu_, dial)) {
        if (!element.needle) {
            continue;
        }
        const NeedleFields& fields = *element.needle;
        ValueReading reading = readNeedle(element, services_->variable(fields.variableId));
        NeedleView view;
        view.address = element.address;
        view.variableId = fields.variableId;
        if (reading.value) {
            view.hasValue = true;
            view.value = *reading.value;
        }
        if (reading.value && !fields.calibration.empty()) {
            auto& state = motions_[element.address];
            // Calibration and motion are created once, at the first valid reading of a calibrated
            // needle, from that reading's anchor and calibration table.
            if (!state.calibration) {
                state.calibration =
                    std::make_unique<Calibration>(element.anchor, fields.calibration);
                state.motion =
                    std::make_unique<NeedleMotion>(*state.calibration, fields.maxTurnRate);
            }
            view.hasDirection = true;
            view.direction = state.calibration->direction(view.value);
            view.shown = state.motion->advance(view.value, lastInterval_);
        }
        needleViews_.push_back(view);
        ++valueReadingCount_;
        // Every reading counts; for failed ones the first is kept once and the last is replaced
        // each time.
        if (!reading.run.ok()) {
            ++failedReadingCount_;
            if (!firstFailedReading_) {
                firstFailedReading_ = reading;
            }
            lastFailedReading_ = std::move(reading);
        }
    }
}

uint32_t GaugeHost::tooltipAt(int32_t x, int32_t y) const {
    const auto& mouse = services_->mouse();
    // 0 unless a mouse record is registered and its parsed rectangles are valid.
    if (!mouse || !mouse->registered || !mouse->parsed.valid()) {
        return 0;
    }
    return panelhost::tooltipAt(*mouse->parsed.outermost, mouse->size, x, y);
}

std::string GaugeHost::describeAddress(uint32_t address) const {
    // The subtraction is done only after the >= check, so it cannot wrap; an address inside the
    // image gets its RVA and, inside ImportTable or Linkage, its byte offset there, e.g.
    // Linkage+8.
    if (address >= base_ && address - base_ < image_.imageSize()) {
        const uint32_t rva = address - base_;
        std::string where = hexWord(address) + " (RVA " + hexWord(rva);
        if (address >= importTable_ && address < importTable_ + layout::importTable::size) {
            where += ", ImportTable+" + std::to_string(address - importTable_);
        } else if (address >= linkage_ && address < linkage_ + layout::linkage::size) {
            where += ", Linkage+" + std::to_string(address - linkage_);
        }
        return where + ")";
    }
    return hexWord(address);
}

} // namespace panelhost
