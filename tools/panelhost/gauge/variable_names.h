// The variables of the gauges one command works on, as their descriptions name them: a symbol
// (Eng1Tachometer) stands for its number, each number is printed with its symbol and meaning, and
// a unit word written after a dial value is held against the dial's unit. A gauge without a
// description leaves its variables to numbers alone.
#pragma once

#include "gauge/gauge_description.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace panelhost {

// "135 Eng1Tachometer: engine 1 tachometer, raw reading".
std::string describe(const GaugeVariable& variable);

class VariableNames {
public:
    // `sought` says where descriptions were looked for, for messages about a gauge with none.
    explicit VariableNames(std::string sought = {}) : sought_(std::move(sought)) {}

    // One gauge of the command, by the name its module states; `description` is null when none is
    // known, and must otherwise outlive this object.
    void add(const std::string& gaugeName, const GaugeDescription* description);

    // The number `symbol` names in a described gauge, in any case; otherwise the message that says
    // why: the symbols the gauges have, or that a gauge has no description to name its variables.
    std::variant<uint32_t, std::string> resolve(std::string_view symbol) const;

    const GaugeVariable* find(uint32_t id) const;
    // "135 Eng1Tachometer (engine 1 tachometer)", or "135" when no description names it.
    std::string name(uint32_t id) const;
    // "154 Eng1RpmScaler", or "154".
    std::string shortName(uint32_t id) const;

    // A unit word written after a dial value for the needle `id` drives: `shown` is the unit to
    // print (the dial's own when a description gives it, else the word as written); `refusal`
    // says why the word is wrong for that dial; `note` says why it could not be checked.
    struct Unit {
        std::string shown, refusal, note;
    };
    Unit checkUnit(uint32_t id, std::string_view written) const;

    // Per described gauge a line with its name and dial unit, then one per variable, indented:
    // "  135 Eng1Tachometer: engine 1 tachometer, raw reading".
    std::vector<std::string> listing() const;

private:
    struct Gauge {
        std::string name;
        const GaugeDescription* description = nullptr;
    };
    std::string withoutDescription(const Gauge& gauge) const;

    std::vector<Gauge> gauges_;
    std::string sought_;
};

} // namespace panelhost
