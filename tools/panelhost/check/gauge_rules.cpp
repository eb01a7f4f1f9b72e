// The gauge rule "records as described": the module's needles, calibration tables, stops and
// tooltip held to its gauge's description, bit for bit.
#include "check/gauge_rules.h"

#include "gauge/gauge_description.h"
#include "host/gauge_host.h"
#include "rules/rule_text.h"

#include <algorithm>
#include <bit>
#include <tuple>

namespace panelhost {

namespace {

// One needle's table against the described one: every point and dial value, and the stops.
void compareTable(const NeedleFields& fields, const std::vector<CalibrationPoint>& described,
                  const std::string& table, const ValueSteps& steps, Faults& faults) {
    // The counts are compared first. The loop then walks only the shared prefix, so a longer or
    // shorter table reports one size fault plus any mismatches among the points both tables have.
    const std::vector<CalibrationPoint>& own = fields.calibration;
    faults(own.size() == described.size(), table + " holds " + std::to_string(own.size()) +
                                               " points, the description " +
                                               std::to_string(described.size()));
    for (size_t i = 0; i < std::min(own.size(), described.size()); ++i) {
        const std::string point = table + ", point " + std::to_string(i + 1);
        faults(own[i].point == described[i].point, point + " lies at " + pointText(own[i].point) +
                                                       ", the description gives " +
                                                       pointText(described[i].point));
        // Dial values are compared by bit pattern rather than ==, so 0.0 and -0.0 differ and a NaN
        // matches an identical NaN.
        faults(std::bit_cast<uint64_t>(own[i].dialValue) ==
                   std::bit_cast<uint64_t>(described[i].dialValue),
               point + " has dial value " + exactNumber(own[i].dialValue) +
                   ", the description gives " + exactNumber(described[i].dialValue));
    }
    if (!own.empty()) {
        // The table's two ends give its range whichever way it runs: values from 100 down to 0
        // still give a low of 0 and a high of 100. An empty table skips the stop check and leaves
        // only the size fault.
        const auto [low, high] = std::minmax({own.front().dialValue, own.back().dialValue});
        faults(std::bit_cast<uint64_t>(low) == std::bit_cast<uint64_t>(steps.lowerStop) &&
                   std::bit_cast<uint64_t>(high) == std::bit_cast<uint64_t>(steps.upperStop),
               table + " runs from " + exactNumber(low) + " to " + exactNumber(high) +
                   ", the description's stops are " + exactNumber(steps.lowerStop) + " and " +
                   exactNumber(steps.upperStop));
    }
}

// The tooltips the installed mouse list names, each the described one.
void compareTooltips(GaugeHost& host, const GaugeDescription& gauge, Faults& faults) {
    const auto& mouse = host.services().mouse();
    if (!mouse) {
        // Without a mouse list, this single fault is recorded and no records are looked at.
        faults(false, "no mouse list was installed to show tooltip " + hexWord(gauge.tooltip));
        return;
    }
    size_t named = 0;
    for (const MouseRectRecord& record : mouse->parsed.records) {
        // A record with tooltip id 0 names no tooltip and is neither counted nor checked.
        if (record.tooltipId != 0) {
            ++named;
            faults(record.tooltipId == gauge.tooltip,
                   "mouse record at " + host.describeAddress(record.address) + " names tooltip " +
                       hexWord(record.tooltipId) + ", the description " + hexWord(gauge.tooltip));
        }
    }
    // Catches a list in which every record carries 0, which the loop alone would let pass.
    faults(named > 0, "no mouse record names tooltip " + hexWord(gauge.tooltip));
}

// Each described needle's variable, pivot and table; no needle the description lacks; the

} // namespace

// tooltip of the installed mouse list.
void checkRecordsAsDescribed(GaugeHost& host, const GaugeDescription& gauge,
                             const std::vector<ElementRecord>& elements, RuleLog& log) {
    Faults faults;
    size_t points = 0;
    // Both sides run the same steps from a list of (name, needle, table) tuples. The tuples hold
    // pointers into the description, so its needles and tables are not copied.
    for (const auto& [side, needle, table] :
         {std::tuple{"left", &gauge.left, &gauge.leftTable},
          std::tuple{"right", &gauge.right, &gauge.rightTable}}) {
        const uint32_t variable = needle->variable;
        const auto found =
            std::find_if(elements.begin(), elements.end(), [variable](const ElementRecord& el) {
                // Takes the first element whose needle shows the described variable and skips
                // elements without a needle. If both described needles share one variable, both
                // match that same element.
                return el.needle && el.needle->variableId == variable;
            });
        const std::string who = std::string("the ") + side + " needle's (variable " +
                                std::to_string(needle->variable) + ")";
        if (found == elements.end()) {
            faults(false, "no needle shows variable " + std::to_string(needle->variable) +
                              ", the description's " + side + " needle");
            // A missing needle adds nothing to the point count and skips the pivot and table
            // checks.
            continue;
        }
        faults(found->anchor == gauge.pivot, who + " pivot is " + pointText(found->anchor) +
                                                 ", the description gives " +
                                                 pointText(gauge.pivot));
        compareTable(*found->needle, *table, who + " calibration table", gauge.value, faults);
        // points counts the description's points, not the module's, and is used only in the
        // summary text.
        points += table->size();
    }
    for (const ElementRecord& el : elements) {
        // Elements without a needle always pass. The message is built even for passing elements,
        // which is why the variable text falls back to 0 when there is no needle.
        faults(!el.needle || gauge.needleFor(el.needle->variableId),
               "a needle shows variable " + std::to_string(el.needle ? el.needle->variableId : 0) +
                   ", which drives no needle of the description");
    }
    compareTooltips(host, gauge, faults);
    // One log entry carries every fault gathered above. Its text states what was checked, with the
    // stops and tooltip taken from the description.
    log.add(RuleId::RecordsAsDescribed, faults,
            "needles of variables " + std::to_string(gauge.left.variable) + " and " +
                std::to_string(gauge.right.variable) + " about " + pointText(gauge.pivot) + ", " +
                std::to_string(points) +
                " calibration points and their values bit for bit, stops " +
                exactNumber(gauge.value.lowerStop) + " and " + exactNumber(gauge.value.upperStop) +
                ", tooltip " + hexWord(gauge.tooltip) + ", as " + gauge.file.filename().string() +
                " gives them");
}

} // namespace panelhost
