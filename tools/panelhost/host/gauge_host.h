// The panel system's stand-in for one gauge module: loads the module into the emulator, hands
// it the services table, drives its routines in the host's order, places its needles and
// watches that it keeps the host's rules while it runs.
#pragma once

#include "emulator/emulator.h"
#include "host/needle.h"
#include "host/panel_services.h"
#include "host/records.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace panelhost {

class PeImage;

// The module lacks something the host needs to drive it (an export, a readable record).
class ModuleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where a module is loaded unless asked otherwise: deliberately not where it prefers, so that
// every run also proves the module relocates.
uint32_t defaultLoadBase(const PeImage& image);

// Libraries load on 64 KiB boundaries, above the host's own memory and below its traps.
inline constexpr uint32_t LoadAlignment = 0x10000;
inline constexpr uint32_t LowestLoadBase = 0x00300000;
static_assert(LowestLoadBase % LoadAlignment == 0 &&
              LowestLoadBase >= hostmemory::Stack + hostmemory::StackSize &&
              LowestLoadBase >= hostmemory::Data + hostmemory::DataSize);

// Why the image cannot be loaded at `base` (host memory lies there, or it is not a multiple of
// 64 KiB), or nothing when it can.
std::optional<std::string> loadBaseFault(uint32_t base, uint32_t imageSize);

// A run of the image's pages that share one protection, from the sections' rights; headers
// and gaps between sections are read-only.
struct ProtectedRun {
    uint32_t rva = 0, size = 0;
    Protection protection = ReadOnly;
};
std::vector<ProtectedRun> imageProtections(const PeImage& image);

// Why `image` is no gauge module the host can drive (it lacks an export the host reaches the
// gauge through), or nothing when it has them.
std::optional<std::string> gaugeModuleFault(const PeImage& image);

struct HostOptions {
    std::optional<uint32_t> base;
    TableReplacement replacement = TableReplacement::AfterEveryService;
    X87Precision precision = X87Precision::Extended;
    // The x87 control word (instead of `precision`'s) and MXCSR that routines find.
    std::optional<uint16_t> x87ControlWord;
    uint32_t mxcsr = DefaultMxcsr;
    // Instructions one routine call may run, the value routines it causes included.
    uint64_t budget = 100'000;
    // Service calls one routine call may make, those of the value routines it causes included.
    uint32_t maxServiceCalls = 256;
    double updateInterval = 1.0 / 18.0; // simulated seconds between updates
    // false: every routine call ends at once as stopped, no module code runs.
    bool runCode = true;
};

// One call of a module routine: how it ended and which services it asked for.
struct RoutineRun {
    std::string name;
    CallResult result;
    std::vector<ServiceCall> calls;
    std::vector<std::string> problems; // broken calling-convention rules, faults, runaways

    bool ok() const { return problems.empty(); }
};

// One value-routine call: the raw value handed in and the value that came back.
struct ValueReading {
    RoutineRun run;
    double raw = 0;
    std::optional<double> value; // ST0 as a double, when it holds exactly one
};

struct NeedleView {
    uint32_t address = 0;
    uint32_t variableId = 0;
    double value = 0;     // last value routine result
    double direction = 0; // bearing for that value
    double shown = 0;     // bearing the needle shows after its turn-rate limit
    // Whether the value routine gave a value, and a calibration table turned it into a
    // direction; the numbers above are 0 otherwise.
    bool hasValue = false, hasDirection = false;
};

class GaugeHost {
public:
    explicit GaugeHost(const PeImage& image, HostOptions options = {});
    ~GaugeHost();

    Emulator& cpu() { return cpu_; }
    const Emulator& cpu() const { return cpu_; }
    PanelServices& services() { return *services_; }
    const PanelServices& services() const { return *services_; }
    const PeImage& image() const { return image_; }
    const HostOptions& options() const { return options_; }
    void setPrecision(X87Precision precision) { options_.precision = precision; }
    // The FPU state the host holds when it calls a routine: its own x87 control word (nothing:
    // the precision's) and MXCSR.
    void setFpuState(std::optional<uint16_t> x87ControlWord, uint32_t mxcsr) {
        options_.x87ControlWord = x87ControlWord;
        options_.mxcsr = mxcsr;
    }

    uint32_t base() const { return base_; }
    uint32_t importTable() const { return importTable_; }
    uint32_t linkage() const { return linkage_; }
    uint32_t gaugeHeader() const; // Linkage's first gauge
    LinkageRecord linkageRecord() const;
    ImportTableRecord importTableRecord() const;
    GaugeHeaderRecord header() const;
    std::string gaugeName() const; // the header's name alone
    // Every routine the module hands the host, by the name the host calls it: ModuleEntry,
    // ModuleInit, ModuleDeinit and the gauge header's seven.
    std::vector<NamedRoutine> routines() const;
    // The variable record at `address` (as handed to lookup_var), or nothing when it lies
    // outside mapped memory.
    std::optional<ModuleVarRecord> moduleVar(uint32_t address) const;
    uint32_t dial() const; // entry 0 of the header's element list
    std::vector<ElementRecord> elements() const;
    std::vector<ElementRecord> needles() const;
    uint32_t mouseList() const; // from the last mouse_list_install, or 0

    // Routines, each in the host's way of calling it.
    RoutineRun moduleEntry(uint32_t reason);
    RoutineRun moduleInit();
    RoutineRun moduleDeinit();
    void connectServices() { services_->connect(); }
    RoutineRun query();
    RoutineRun install(uint32_t resourceHandle);
    RoutineRun initialize();
    // An update `seconds` after the last (default: the update interval); each needle turns
    // toward its value by at most its rate times `seconds`.
    RoutineRun update();
    RoutineRun update(double seconds);
    RoutineRun generate(uint32_t phase);
    RoutineRun draw();
    RoutineRun kill();

    // The whole life of a module in the host's order: load notices, init, ImportTable,
    // query, install, initialize, `updates` updates with generate and draw, kill, deinit,
    // unload notices. Stops at the first routine that does not return.
    std::vector<RoutineRun> runLifecycle(int updates = 2);

    // Writes `raw` into the needle's own variable and calls its value routine.
    ValueReading readNeedle(const ElementRecord& needle, double raw);

    // Any routine by address, with the checks every routine gets.
    RoutineRun run(const std::string& name, uint32_t address, std::vector<uint32_t> arguments,
                   bool returnsValue = false);

    const std::vector<NeedleView>& needleViews() const { return needleViews_; }
    // Every needle straight to its direction, as after long enough at the same values.
    void settleNeedles();
    double simulatedTime() const { return time_; }

    // The tooltip over (x, y) of the gauge frame from the installed mouse list, or 0.
    uint32_t tooltipAt(int32_t x, int32_t y) const;

    const std::vector<Violation>& violations() const { return services_->violations(); }

    // Value routines run by updates: how many, how many failed, and the first and latest
    // failure. Only these are kept, so that any number of updates takes bounded memory.
    size_t valueReadingCount() const { return valueReadingCount_; }
    size_t failedReadingCount() const { return failedReadingCount_; }
    const std::optional<ValueReading>& firstFailedReading() const { return firstFailedReading_; }
    const std::optional<ValueReading>& lastFailedReading() const { return lastFailedReading_; }

    // A readable name for an address: the record or routine there, or its RVA.
    std::string describeAddress(uint32_t address) const;

private:
    void loadImage();
    void updateNeedles(uint32_t dial);
    RoutineRun gaugeRoutine(GaugeRoutine which, std::vector<uint32_t> arguments);
    // The steps of run(): the call with the routine's name in the shared trace, then what an
    // end other than a return says, then the calling convention held to on a return.
    CallResult callTraced(const std::string& name, uint32_t address,
                          const std::vector<uint32_t>& arguments);
    std::optional<std::string> abnormalEnd(const CallResult& r) const;

    const PeImage& image_;
    HostOptions options_;
    Emulator cpu_;
    uint32_t base_ = 0;
    uint32_t importTable_ = 0, linkage_ = 0;
    std::unique_ptr<PanelServices> services_;

    struct NeedleMotionState {
        std::unique_ptr<Calibration> calibration;
        std::unique_ptr<NeedleMotion> motion;
    };
    std::map<uint32_t, NeedleMotionState> motions_;
    std::vector<NeedleView> needleViews_;
    size_t valueReadingCount_ = 0, failedReadingCount_ = 0;
    std::optional<ValueReading> firstFailedReading_, lastFailedReading_;
    double time_ = 0;
    double lastInterval_ = 0; // simulated seconds before the update in progress
};

} // namespace panelhost
