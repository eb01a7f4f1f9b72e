// Scenarios: simulator variable values over time, for animating a gauge.
//
// A scenario is a text file of lines `TIME VARIABLE VALUE`, separated by spaces or tabs:
//   TIME      seconds from the start, 0 to 600, never less than the line before
//   VARIABLE  the simulator variable's number, decimal (135) or hexadecimal (0x87), or a name
//             the caller knows it by (the dial-value language, dialvalue/dial_value_text.h)
//   VALUE     the raw value written into the variable from that time on, a finite number read
//             as --var reads one (RAW in dialvalue/dial_value_text.h: 1e-400 is refused)
// or `TIME show VARIABLE VALUE`, where VALUE is what the needle driven by VARIABLE shall show, in
// its dial's unit, and may be followed by a unit word (2400rpm, 25 inHg); such a line must be
// resolved into a raw value before the scenario is played.
// A `#` starts a comment that runs to the end of the line; blank lines are ignored. Until its
// first line, a variable holds 0. Example:
//   # engine 1 runs up, engine 2 follows half a second later
//   0    135  0
//   0    154  0
//   1.0  135  12000
//   1.5  154  12000
#pragma once

#include "dialvalue/dial_value_text.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace panelhost::dialvalue {

inline constexpr double MaxScenarioSeconds = 600;

struct ScenarioEvent {
    double seconds = 0;
    uint32_t variableId = 0;
    double value = 0;
    int line = 0;       // where the file set it, for messages
    bool shown = false; // `value` is a dial value to show, not a raw value
    std::string unit{}; // the unit word after a shown value, if any
    bool operator==(const ScenarioEvent&) const = default;
};

// what() reads "FILE:LINE: reason", or "FILE: reason" for the file as a whole (line 0).
class ScenarioError : public std::runtime_error {
public:
    ScenarioError(std::string file, int line, std::string reason);
    const std::string& file() const { return file_; }
    int line() const { return line_; }
    const std::string& reason() const { return reason_; }

private:
    std::string file_;
    int line_;
    std::string reason_;
};

// The events in file order. `fileName` names the text in messages; `named`, when given, reads a
// VARIABLE that is no number. Throws ScenarioError at the first fault, or when the text sets no
// variable at all.
std::vector<ScenarioEvent> parseScenario(std::string_view text, const std::string& fileName,
                                         const VariableNamer& named = {});

// Reads and parses a scenario file; a file that cannot be read is a ScenarioError too.
std::vector<ScenarioEvent> readScenario(const std::filesystem::path& file,
                                        const VariableNamer& named = {});

// Each variable the scenario sets, with the value of its last event at or before `seconds`
// (0 before its first).
std::map<uint32_t, double> variablesAt(std::span<const ScenarioEvent> events, double seconds);

// The time of the last event.
double scenarioLength(std::span<const ScenarioEvent> events);

} // namespace panelhost::dialvalue
