// The check's rules: what each is called, the group it belongs to, and one result type and log
// that the structure, behaviour, gauge, artwork, line-up and house-style rules all report through.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace panelhost {

enum class RuleGroup { Structure, Behaviour, Gauge, Artwork, LineUp, HouseStyle };

// Every rule of the check, in the order a report lists them. Rules kept once per needle (the
// value routines) carry the needle's variable in their result, not in their id.
enum class RuleId {
    // structure
    Exports,
    NoImports,
    NoTlsDirectory,
    DialBitmap,
    VersionResource,
    LinkageRecord,
    ImportTableRecord,
    GaugeHeader,
    ElementTree,
    CalibrationOrder,
    RecordPlacement,
    SystemVersion,
    PeChecksum,
    // behaviour
    ModuleCanBeDriven,
    ModuleEntry,
    RoutinesReturnCleanly,
    LifecycleCalls,
    DialSizeForMouseList,
    MouseList,
    ValueRoutine,
    ValueRoutineSize,
    ValueRoutines,
    CpuBaseline,
    HostFpuState,
    ServicesTableReread,
    NoSelfWrites,
    NoHostMemoryWrites,
    Relocatable,
    ModuleRunsWithoutKillingHost,
    // gauge
    GaugeRules,
    RecordsAsDescribed,
    // artwork
    ArtworkCanBeRead,
    BitmapResources,
    DialBitmapFormat,
    NeedleBitmapFormat,
    PureBlackOnlyWhereTransparent,
    // line-up
    LineUp,
    DialCanBeMeasured,
    ScaleMarks,
    MarkBearings,
    LeftTableOnMarks,
    RightTableOnMarks,
    // house style
    HouseStyle,
    BitmapResolutions,
    NeedleShape,
    NeedleColourTable,
    DialArtwork,
    DialColourTable,
    DialColoursUsed,
    DialSurround,
    BezelShading,
    Face,
    BandAndHub,
    Legend,
    MarkRadii,
    ScaleMirrorImage,
    MarkShadows,
    NoColouredMarks,
    RedMark,
    Numerals,
};

enum class RuleStatus {
    Passed,
    Failed,
    NotRun,    // the module stopped the check before the rule could run: counts as failed
    NotTested, // nothing to test under these options (relocation at the preferred base)
    // The rule needs a gauge's description, and this gauge has none: listed, and counts as kept.
    NotApplicable,
};

RuleGroup ruleGroup(RuleId id);
// For people: "value routine size", "house style"; "PASS", "NOT RUN", "N/A".
const char* ruleName(RuleId id);
const char* ruleGroupName(RuleGroup group);
const char* ruleStatusName(RuleStatus status);
// Stable lower-case keys for machines: "value-routine-size", "house-style"; "pass", "not-run",
// "not-applicable".
const char* ruleKey(RuleId id);
const char* ruleGroupKey(RuleGroup group);
const char* ruleStatusKey(RuleStatus status);
std::optional<RuleId> ruleFromKey(std::string_view key);

// A number a rule measured, for a pipeline to track: "most instructions", "degrees off".
struct RuleFigure {
    std::string name;
    double value = 0;
    bool operator==(const RuleFigure&) const = default;
};

struct RuleResult {
    RuleId id;
    RuleStatus status = RuleStatus::Failed;
    std::string detail = {};
    std::vector<RuleFigure> figures = {};
    std::optional<uint32_t> variable = {}; // the needle's variable, for a rule kept once per needle

    RuleGroup group() const { return ruleGroup(id); }
    // The display name: "value routine, variable 74".
    std::string name() const;
    bool passed() const { return status == RuleStatus::Passed; }
    // Whether the rule counts against the module.
    bool failed() const { return status == RuleStatus::Failed || status == RuleStatus::NotRun; }
};

// Faults found while checking one rule; the rule passes when there are none. The first `shown`
// make its detail.
class Faults {
public:
    explicit Faults(int shown = 1) : shown_(shown) {}
    void operator()(bool ok, const std::string& what);
    // For the checks made on every pixel: the words are put together only for a fault.
    template <std::invocable Words> void operator()(bool ok, Words&& what) {
        if (!ok) {
            (*this)(false, std::string(what()));
        }
    }
    bool none() const { return count_ == 0; }
    std::string detail(const std::string& whenClean) const;

private:
    int shown_;
    int count_ = 0;
    std::string detail_;
};

// The results of one check in the order they were decided; each is handed to the observer as it
// is recorded, so that a process that may die running module code can pass on what it decided.
class RuleLog {
public:
    using Observer = std::function<void(const RuleResult&)>;
    explicit RuleLog(Observer observer = {}) : observer_(std::move(observer)) {}

    void record(RuleResult result);
    void add(RuleId id, bool passed, std::string detail, std::vector<RuleFigure> figures = {});
    void add(RuleId id, const Faults& faults, const std::string& whenClean,
             std::vector<RuleFigure> figures = {});
    void notApplicable(RuleId id, std::string why);
    // Records the rule as not run unless it has been decided already.
    void notRun(RuleId id, const std::string& why, std::optional<uint32_t> variable = {});

    // The rule's result (for a needle's rule, that needle's), or null when it has none yet.
    const RuleResult* find(RuleId id, std::optional<uint32_t> variable = {}) const;
    // Whether the rule was decided, not merely listed as not run.
    bool ran(RuleId id) const;
    const std::vector<RuleResult>& results() const { return results_; }

private:
    Observer observer_;
    std::vector<RuleResult> results_;
};

} // namespace panelhost
