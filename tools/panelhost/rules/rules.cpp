/*
 * Maps each RuleId to its group, key and display name through one table indexed by the id, and
 * keeps the results of a check. Faults gathers a rule's failures into one detail string, showing
 * only the first few and counting the rest. RuleLog appends results in the order they are decided
 * and hands each to its observer as soon as it is stored. notRun only fills gaps, so calling it
 * after a rule already has a result leaves that result in place.
 */
#include "rules/rules.h"

#include <algorithm>
#include <array>

namespace panelhost {
namespace {

// One row of the rule table; key and name point at string literals, so the pointers the lookups
// return stay valid for the whole run.
struct RuleEntry {
    RuleId id;
    RuleGroup group;
    const char* key;
    const char* name;
};

using G = RuleGroup;
using R = RuleId;

// Indexed by RuleId: every rule's group, key and display name.
constexpr RuleEntry Rules[] = {
    {R::Exports, G::Structure, "exports", "exports"},
    {R::NoImports, G::Structure, "no-imports", "no imports"},
    {R::NoTlsDirectory, G::Structure, "no-tls-directory", "no TLS directory"},
    {R::DialBitmap, G::Structure, "dial-bitmap", "dial bitmap"},
    {R::VersionResource, G::Structure, "version-resource", "version resource"},
    {R::LinkageRecord, G::Structure, "linkage-record", "Linkage record"},
    {R::ImportTableRecord, G::Structure, "import-table-record", "ImportTable record"},
    {R::GaugeHeader, G::Structure, "gauge-header", "gauge header"},
    {R::ElementTree, G::Structure, "element-tree", "element tree"},
    {R::CalibrationOrder, G::Structure, "calibration-order", "calibration order"},
    {R::RecordPlacement, G::Structure, "record-placement", "record placement"},
    {R::SystemVersion, G::Structure, "system-version", "system version"},
    {R::PeChecksum, G::Structure, "pe-checksum", "PE checksum"},
    {R::ModuleCanBeDriven, G::Behaviour, "module-can-be-driven", "module can be driven"},
    {R::ModuleEntry, G::Behaviour, "module-entry", "module entry"},
    {R::RoutinesReturnCleanly, G::Behaviour, "routines-return-cleanly", "routines return cleanly"},
    {R::LifecycleCalls, G::Behaviour, "lifecycle-calls", "lifecycle calls"},
    {R::DialSizeForMouseList, G::Behaviour, "dial-size-for-mouse-list",
     "dial size for the mouse list"},
    {R::MouseList, G::Behaviour, "mouse-list", "mouse list"},
    {R::ValueRoutine, G::Behaviour, "value-routine", "value routine"},
    {R::ValueRoutineSize, G::Behaviour, "value-routine-size", "value routine size"},
    {R::ValueRoutines, G::Behaviour, "value-routines", "value routines"},
    {R::CpuBaseline, G::Behaviour, "cpu-baseline", "CPU baseline"},
    {R::HostFpuState, G::Behaviour, "host-fpu-state", "Host FPU state"},
    {R::ServicesTableReread, G::Behaviour, "services-table-reread", "services table re-read"},
    {R::NoSelfWrites, G::Behaviour, "no-self-writes", "no self-writes"},
    {R::NoHostMemoryWrites, G::Behaviour, "no-host-memory-writes", "no host-memory writes"},
    {R::Relocatable, G::Behaviour, "relocatable", "relocatable"},
    {R::ModuleRunsWithoutKillingHost, G::Behaviour, "module-runs-without-killing-host",
     "module runs without killing the host"},
    {R::GaugeRules, G::Gauge, "gauge-rules", "gauge rules"},
    {R::RecordsAsDescribed, G::Gauge, "records-as-described", "records as described"},
    {R::ArtworkCanBeRead, G::Artwork, "artwork-can-be-read", "artwork can be read"},
    {R::BitmapResources, G::Artwork, "bitmap-resources", "bitmap resources"},
    {R::DialBitmapFormat, G::Artwork, "dial-bitmap-format", "dial bitmap format"},
    {R::NeedleBitmapFormat, G::Artwork, "needle-bitmap-format", "needle bitmap format"},
    {R::PureBlackOnlyWhereTransparent, G::Artwork, "pure-black-only-where-transparent",
     "pure black only where transparent"},
    {R::LineUp, G::LineUp, "line-up", "line-up"},
    {R::DialCanBeMeasured, G::LineUp, "dial-can-be-measured", "dial can be measured"},
    {R::ScaleMarks, G::LineUp, "scale-marks", "scale marks"},
    {R::MarkBearings, G::LineUp, "mark-bearings", "mark bearings"},
    {R::LeftTableOnMarks, G::LineUp, "left-table-on-marks", "left table on its marks"},
    {R::RightTableOnMarks, G::LineUp, "right-table-on-marks", "right table on its marks"},
    {R::HouseStyle, G::HouseStyle, "house-style", "house style"},
    {R::BitmapResolutions, G::HouseStyle, "bitmap-resolutions", "bitmap resolutions"},
    {R::NeedleShape, G::HouseStyle, "needle-shape", "needle shape"},
    {R::NeedleColourTable, G::HouseStyle, "needle-colour-table", "needle colour table"},
    {R::DialArtwork, G::HouseStyle, "dial-artwork", "dial artwork"},
    {R::DialColourTable, G::HouseStyle, "dial-colour-table", "dial colour table"},
    {R::DialColoursUsed, G::HouseStyle, "dial-colours-used", "dial colours used"},
    {R::DialSurround, G::HouseStyle, "dial-surround", "dial surround"},
    {R::BezelShading, G::HouseStyle, "bezel-shading", "bezel shading"},
    {R::Face, G::HouseStyle, "face", "face"},
    {R::BandAndHub, G::HouseStyle, "band-and-hub", "band and hub"},
    {R::Legend, G::HouseStyle, "legend", "legend"},
    {R::MarkRadii, G::HouseStyle, "mark-radii", "mark radii"},
    {R::ScaleMirrorImage, G::HouseStyle, "scale-mirror-image", "scale mirror image"},
    {R::MarkShadows, G::HouseStyle, "mark-shadows", "mark shadows"},
    {R::NoColouredMarks, G::HouseStyle, "no-coloured-marks", "no coloured marks"},
    {R::RedMark, G::HouseStyle, "red-mark", "red mark"},
    {R::Numerals, G::HouseStyle, "numerals", "numerals"},
};

// Compile-time check that each row's id equals its position and that Numerals is the last row,
// which together let entry() index by id; the length test is tied to Numerals, so an id added
// after it needs this line changed as well.
constexpr bool tableInIdOrder() {
    for (size_t i = 0; i < std::size(Rules); ++i) {
        if (static_cast<size_t>(Rules[i].id) != i) {
            return false;
        }
    }
    return static_cast<size_t>(RuleId::Numerals) + 1 == std::size(Rules);
}
static_assert(tableInIdOrder(), "the rule table lists every RuleId once, in order");

// No bounds check: id must be one of the declared enumerators, each of which the static_assert
// proves has a row.
const RuleEntry& entry(RuleId id) {
    return Rules[static_cast<size_t>(id)];
}

} // namespace

RuleGroup ruleGroup(RuleId id) {
    return entry(id).group;
}

const char* ruleName(RuleId id) {
    return entry(id).name;
}

const char* ruleKey(RuleId id) {
    return entry(id).key;
}

// Linear search with an exact, case-sensitive match: "exports" finds Exports, "Exports" or an
// empty key gives nullopt.
std::optional<RuleId> ruleFromKey(std::string_view key) {
    for (const RuleEntry& e : Rules) {
        if (key == e.key) {
            return e.id;
        }
    }
    return std::nullopt;
}

// Every enumerator has a case; "?" is reached only for a value outside the enum, such as one cast
// from an integer.
const char* ruleGroupName(RuleGroup group) {
    switch (group) {
    case G::Structure:
        return "structure";
    case G::Behaviour:
        return "behaviour";
    case G::Gauge:
        return "gauge";
    case G::Artwork:
        return "artwork";
    case G::LineUp:
        return "line-up";
    case G::HouseStyle:
        return "house style";
    }
    return "?";
}

// House style is the only group whose name is not already a key: the name has a space ("house
// style"), the key a hyphen ("house-style").
const char* ruleGroupKey(RuleGroup group) {
    return group == G::HouseStyle ? "house-style" : ruleGroupName(group);
}

const char* ruleStatusName(RuleStatus status) {
    switch (status) {
    case RuleStatus::Passed:
        return "PASS";
    case RuleStatus::Failed:
        return "FAIL";
    case RuleStatus::NotRun:
        return "NOT RUN";
    case RuleStatus::NotTested:
        return "NOT TESTED";
    case RuleStatus::NotApplicable:
        return "N/A";
    }
    return "?";
}

// Lower-case, hyphenated counterparts of ruleStatusName for machine-read output; "?" again only
// for a value outside the enum.
const char* ruleStatusKey(RuleStatus status) {
    switch (status) {
    case RuleStatus::Passed:
        return "pass";
    case RuleStatus::Failed:
        return "fail";
    case RuleStatus::NotRun:
        return "not-run";
    case RuleStatus::NotTested:
        return "not-tested";
    case RuleStatus::NotApplicable:
        return "not-applicable";
    }
    return "?";
}

// For a rule kept once per needle the variable follows the name: ValueRoutine with variable 74
// gives "value routine, variable 74".
std::string RuleResult::name() const {
    return variable ? std::string(ruleName(id)) + ", variable " + std::to_string(*variable)
                    : std::string(ruleName(id));
}

// Only the first shown_ faults enter the detail, joined by "; ", but every fault is counted so
// detail() can say how many were left out; a passing check adds nothing.
void Faults::operator()(bool ok, const std::string& what) {
    if (ok) {
        return;
    }
    if (count_ < shown_) {
        detail_ += (detail_.empty() ? "" : "; ") + what;
    }
    ++count_;
}

// With shown_ 1 and faults "a", "b", "c" this gives "a (and 2 more)"; with no faults it returns
// whenClean unchanged.
std::string Faults::detail(const std::string& whenClean) const {
    if (count_ == 0) {
        return whenClean;
    }
    return detail_ + (count_ > shown_ ? " (and " + std::to_string(count_ - shown_) + " more)" : "");
}

// The result is stored before the observer runs, so results() already holds it; the observer gets
// a reference into results_, which a later push_back can move, so anything it keeps must be
// copied.
void RuleLog::record(RuleResult result) {
    results_.push_back(std::move(result));
    if (observer_) {
        observer_(results_.back());
    }
}

// Maps the flag to Passed or Failed and records with no variable; unlike notRun it appends even
// when the rule already has a result.
void RuleLog::add(RuleId id, bool passed, std::string detail, std::vector<RuleFigure> figures) {
    record({id, passed ? RuleStatus::Passed : RuleStatus::Failed, std::move(detail),
            std::move(figures)});
}

// The rule passes when no fault was counted, and its detail is then whenClean; otherwise it is the
// fault list.
void RuleLog::add(RuleId id, const Faults& faults, const std::string& whenClean,
                  std::vector<RuleFigure> figures) {
    add(id, faults.none(), faults.detail(whenClean), std::move(figures));
}

// Recorded with no figures and no variable.
void RuleLog::notApplicable(RuleId id, std::string why) {
    record({id, RuleStatus::NotApplicable, std::move(why)});
}

// Looks up by id and variable together, so one needle's rule can be marked not run while another
// needle's result for the same id stands; an earlier result, including an earlier NotRun, is never
// overwritten or duplicated.
void RuleLog::notRun(RuleId id, const std::string& why, std::optional<uint32_t> variable) {
    if (!find(id, variable)) {
        record({id, RuleStatus::NotRun, why, {}, variable});
    }
}

// First match in recording order wins; a result with no variable and one with a variable never
// match each other, since nullopt compares unequal to any value. The pointer stays valid only
// until the next record.
const RuleResult* RuleLog::find(RuleId id, std::optional<uint32_t> variable) const {
    const auto found = std::find_if(results_.begin(), results_.end(), [&](const RuleResult& r) {
        return r.id == id && r.variable == variable;
    });
    return found == results_.end() ? nullptr : &*found;
}

// Looks only at the result stored without a variable; every status except NotRun, NotApplicable
// and NotTested included, counts as ran.
bool RuleLog::ran(RuleId id) const {
    const RuleResult* result = find(id);
    return result && result->status != RuleStatus::NotRun;
}

} // namespace panelhost
