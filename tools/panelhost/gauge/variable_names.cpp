/*
 * Turns variable symbols into numbers and numbers into readable names, across the gauges added in
 * order, each with its description or null. resolve, checkUnit and find take the first described
 * gauge that answers. Gauges without a description are used only to explain, in the returned text,
 * why a name or unit could not be looked up.
 */
#include "gauge/variable_names.h"

#include <algorithm>
#include <cctype>

namespace panelhost {

namespace {

// Compares ignoring case, one character at a time; words of different lengths never match. The
// cast to unsigned char keeps characters above 127 valid input for tolower.
bool sameWord(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Joins "symbol (id)" with ", ", e.g. "RPM (135), OIL (12)", or gives "none" for a description
// with no variables.
std::string symbolsOf(const GaugeDescription& description) {
    std::string list;
    for (const GaugeVariable& v : description.variables) {
        list += (list.empty() ? "" : ", ") + v.symbol + " (" + std::to_string(v.id) + ")";
    }
    return list.empty() ? "none" : list;
}

} // namespace

std::string describe(const GaugeVariable& variable) {
    return std::to_string(variable.id) + " " + variable.symbol + ": " + variable.meaning + ", " +
           variable.unit;
}

void VariableNames::add(const std::string& gaugeName, const GaugeDescription* description) {
    gauges_.push_back({gaugeName, description});
}

// The parenthesis naming where descriptions were sought appears only when sought_ is non-empty.
std::string VariableNames::withoutDescription(const Gauge& gauge) const {
    return "gauge \"" + gauge.name + "\" has no description" +
           (sought_.empty() ? "" : " (none in " + sought_ + ")");
}

// Gives the id or the text of a refusal. Within one gauge only its first matching symbol counts.
// The same symbol in several gauges is accepted while every match has one id.
std::variant<uint32_t, std::string> VariableNames::resolve(std::string_view symbol) const {
    const GaugeVariable* found = nullptr;
    const Gauge* foundIn = nullptr;
    std::string reasons;
    bool described = false;
    for (const Gauge& gauge : gauges_) {
        // Records whether any gauge was described, so the closing hint offers names only when
        // there are names to offer.
        described = described || gauge.description;
        if (!gauge.description) {
            reasons += "; " + withoutDescription(gauge) + " to name its variables";
            continue;
        }
        const auto& variables = gauge.description->variables;
        const auto match = std::find_if(variables.begin(), variables.end(),
                                        [&](const auto& v) { return sameWord(v.symbol, symbol); });
        if (match == variables.end()) {
            reasons += "; " + gauge.name + " reads " + symbolsOf(*gauge.description);
        } else if (found && found->id != match->id) {
            return "'" + std::string(symbol) + "' names variable " + std::to_string(found->id) +
                   " of " + foundIn->name + " and variable " + std::to_string(match->id) + " of " +
                   gauge.name + "; give the number";
        } else if (!found) {
            found = &*match;
            foundIn = &gauge;
        }
    }
    if (found) {
        return found->id;
    }
    return "'" + std::string(symbol) + "' is not a variable number, nor the name of one" + reasons +
           "; give " + (described ? "one of those names or " : "") +
           "the number, in decimal (135) or hexadecimal (0x87)";
}

const GaugeVariable* VariableNames::find(uint32_t id) const {
    for (const Gauge& gauge : gauges_) {
        if (gauge.description) {
            if (const GaugeVariable* variable = gauge.description->variable(id)) {
                return variable;
            }
        }
    }
    return nullptr;
}

std::string VariableNames::name(uint32_t id) const {
    const GaugeVariable* variable = find(id);
    return std::to_string(id) +
           (variable ? " " + variable->symbol + " (" + variable->meaning + ")" : std::string());
}

std::string VariableNames::shortName(uint32_t id) const {
    const GaugeVariable* variable = find(id);
    return std::to_string(id) + (variable ? " " + variable->symbol : std::string());
}

// Compares a written unit with the dial unit of the first described gauge that has a needle driven
// by `id`. The returned Unit holds the unit to use, a mismatch, and a note on why the unit went
// unchecked.
VariableNames::Unit VariableNames::checkUnit(uint32_t id, std::string_view written) const {
    const Gauge* undescribed = nullptr;
    for (const Gauge& gauge : gauges_) {
        if (!gauge.description) {
            undescribed = undescribed ? undescribed : &gauge;
            continue;
        }
        if (!gauge.description->needleFor(id)) {
            continue;
        }
        const std::string& dial = gauge.description->dialUnit;
        // An empty unit takes the dial's; a match ignoring case also returns the dial's own
        // spelling.
        if (written.empty() || sameWord(written, dial)) {
            return {dial, {}, {}};
        }
        return {std::string(written),
                gauge.name + "'s dial is in " + dial + ", not " + std::string(written),
                {}};
    }
    // Nothing written and no dial to compare with: an empty Unit.
    if (written.empty()) {
        return {};
    }
    return {std::string(written),
            {},
            "the unit '" + std::string(written) + "' is not checked: " +
                (undescribed
                     ? withoutDescription(*undescribed)
                     : "no description names a needle driven by variable " + std::to_string(id))};
}

// One heading line per described gauge, then each of its variables indented two spaces, e.g. "
// 135 RPM: engine 1 tachometer, rpm".
std::vector<std::string> VariableNames::listing() const {
    std::vector<std::string> lines;
    for (const Gauge& gauge : gauges_) {
        if (!gauge.description) {
            continue;
        }
        lines.push_back(gauge.name + ", dial in " + gauge.description->dialUnit + ":");
        for (const GaugeVariable& v : gauge.description->variables) {
            lines.push_back("  " + describe(v));
        }
    }
    return lines;
}

} // namespace panelhost
