// --show VARIABLE=VALUE[UNIT]: the user says what a needle shall show, in its dial's unit, and
// panelhost finds the raw reading of the needle's variable that makes the gauge's own value
// routine return exactly that.
#pragma once

#include "dialvalue/dial_value_solver.h"
#include "gauge/variable_names.h"
#include "host/gauge_host.h"
#include "host/records.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace panelhost::cli {

// "135=2400", "135=2400rpm", "Eng1ManifoldPressure=25 inHg": the variable that drives the needle
// (by number, or by a name of `names`), the dial value and, if given, the unit word after it.
struct ShowRequest {
    std::string variable; // as written
    uint32_t id = 0;
    double value = 0;
    std::string unit; // empty when none was given; once applied, the dial's unit when known
};

std::variant<ShowRequest, std::string> parseShowRequest(const std::string& text,
                                                        const VariableNames* names = nullptr);

// --show, repeatable, into `texts`.
void addShowOption(CLI::App& command, std::vector<std::string>& texts);

// The options that set variables, --var into `assignments` and --show into `shows`, and the
// listing of the variables' names after the command's help.
void addVariableOptions(CLI::App& command, std::vector<std::string>& assignments,
                        std::vector<std::string>& shows);

// A request answered: the raw reading found, and the further variables the value routine read
// while it was found.
struct ShownValue {
    ShowRequest request;
    double raw = 0;
    // What the needle shows at `raw` when no raw reading gives exactly the value asked for.
    std::optional<double> nearest;
    // Set by --var, or held at 1 by the solver's rule (dialvalue/dial_value_solver.h).
    std::vector<dialvalue::FurtherVariable> further;
};

// Parses `texts`, finds each request's raw reading on `host` and sets it, with the variables
// `given` by --var already set there; a unit word is held against the dial's unit in `names`.
// Prints what is wrong for `command` and returns the exit code (2 for a request the gauge cannot
// meet, 1 for a value routine that fails), or fills `shown` and returns nothing.
std::optional<int> applyShowRequests(const std::string& command, const std::string& file,
                                     GaugeHost& host, const std::vector<ElementRecord>& needles,
                                     const std::vector<std::string>& texts,
                                     const std::map<uint32_t, double>& given,
                                     const VariableNames& names, std::vector<ShownValue>& shown);

// One line per answered request: "variable 135 Eng1Tachometer (engine 1 tachometer) shows 2400
// rpm: raw 16384 (154 Eng1RpmScaler at 9600)"; variables no description names go by number.
void printShownValues(std::ostream& out, const std::vector<ShownValue>& shown,
                      const VariableNames& names);

} // namespace panelhost::cli
