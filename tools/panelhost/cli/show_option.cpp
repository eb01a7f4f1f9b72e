#include "cli/show_option.h"

#include "cli/command.h"
#include "cli/preview_options.h"
#include "host/raw_for_value.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <iostream>

namespace panelhost::cli {

namespace {

std::string shortest(double value) {
    char text[32];
    return {text, std::to_chars(text, text + sizeof text, value).ptr};
}

const char* const Example = "e.g. --show 135=2400 or --show 152=25inHg";

} // namespace

std::variant<ShowRequest, std::string> parseShowRequest(const std::string& text,
                                                        const VariableNames* names) {
    const auto equals = text.find('=');
    if (equals == std::string::npos) {
        return std::string("write it as VARIABLE=VALUE, ") + Example;
    }
    ShowRequest request;
    request.variable = text.substr(0, equals);
    const auto id = variableId(request.variable, names);
    if (const auto* fault = std::get_if<std::string>(&id)) {
        return *fault;
    }
    request.id = std::get<uint32_t>(id);
    const std::string_view rest = std::string_view(text).substr(equals + 1);
    const auto [end, error] =
        std::from_chars(rest.data(), rest.data() + rest.size(), request.value);
    if (error == std::errc::invalid_argument) {
        return "'" + std::string(rest) +
               "' is not a dial value; write a number, a unit word may follow: 2400, 2400rpm, "
               "25inHg";
    }
    if (error == std::errc::result_out_of_range || !std::isfinite(request.value)) {
        return "'" + std::string(rest) + "' is not a finite number";
    }
    std::string_view unit = rest.substr(static_cast<size_t>(end - rest.data()));
    unit.remove_prefix(std::min(unit.find_first_not_of(' '), unit.size()));
    if (!std::all_of(unit.begin(), unit.end(),
                     [](char c) { return std::isalpha(static_cast<unsigned char>(c)); })) {
        return "'" + std::string(unit) + "' is not a unit word; write letters after the number, " +
               Example;
    }
    request.unit = unit;
    return request;
}

void addShowOption(CLI::App& command, std::vector<std::string>& texts) {
    command.add_option(
        "--show", texts,
        "What the needle driven by VARIABLE shall show, in its dial's unit, as VARIABLE=VALUE "
        "(repeatable); VARIABLE is a number or the name the gauge's description gives it (listed "
        "below), and a unit word may follow the value, checked against the dial's: --show "
        "135=2400rpm, --show 152=25inHg. "
        "panelhost runs the gauge's value routine to find the raw reading that gives exactly "
        "that value, and prints it. A variable the routine also reads (a scaler) is taken from "
        "--var, or held at 1 when not given");
}

std::optional<int> applyShowRequests(const std::string& command, const std::string& file,
                                     GaugeHost& host, const std::vector<ElementRecord>& needles,
                                     const std::vector<std::string>& texts,
                                     const std::map<uint32_t, double>& given,
                                     const VariableNames& names, std::vector<ShownValue>& shown) {
    const std::string prefix = "panelhost " + command + ": ";
    std::map<uint32_t, std::pair<ShowRequest, std::string>> requests;
    for (const std::string& text : texts) {
        const auto parsed = parseShowRequest(text, &names);
        if (const auto* fault = std::get_if<std::string>(&parsed)) {
            std::cerr << prefix << "--show " << text << ": " << *fault << "\n";
            return ExitCannotLoad;
        }
        const auto& request = std::get<ShowRequest>(parsed);
        if (requests.contains(request.id)) {
            std::cerr << prefix << "warning: variable " << request.id
                      << " is shown more than once; the last, " << text << ", is used\n";
        }
        if (given.contains(request.id)) {
            std::cerr << prefix << "variable " << request.id
                      << " is given both with --var and with --show; give it once\n";
            return ExitCannotLoad;
        }
        requests[request.id] = {request, text};
    }
    for (const auto& [requested, entry] : requests) {
        const uint32_t id = requested;
        const auto& [request, text] = entry;
        const auto needle = std::find_if(needles.begin(), needles.end(), [&](const auto& n) {
            return n.needle && n.needle->variableId == id;
        });
        if (needle == needles.end()) {
            std::string driving;
            for (const ElementRecord& n : needles) {
                if (n.needle) {
                    driving += (driving.empty() ? "" : ", ") + std::to_string(n.needle->variableId);
                }
            }
            std::cerr << prefix << "--show " << text << ": no needle of " << file
                      << " is driven by variable " << id << "; its needles are driven by "
                      << (driving.empty() ? "none" : driving) << "\n";
            return ExitCannotLoad;
        }
        const VariableNames::Unit unit = names.checkUnit(id, request.unit);
        if (!unit.refusal.empty()) {
            std::cerr << prefix << "--show " << text << ": " << unit.refusal << "\n";
            return ExitCannotLoad;
        }
        if (!unit.note.empty()) {
            std::cerr << prefix << "note: --show " << text << ": " << unit.note << "\n";
        }
        ShownValue answer{request, 0, std::nullopt, {}};
        answer.request.unit = unit.shown;
        for (const uint32_t further : furtherVariables(host, *needle)) {
            const auto set = given.find(further);
            answer.further.push_back({further,
                                      set != given.end() ? set->second : HeldFurtherVariable,
                                      set != given.end()});
            host.services().setVariable(further, answer.further.back().value);
        }
        const RawForValue found = rawForValue(host, *needle, request.value);
        switch (found.outcome) {
        case RawForValue::Outcome::Found:
        case RawForValue::Outcome::Nearest:
            answer.raw = found.raw;
            if (found.outcome == RawForValue::Outcome::Nearest) {
                answer.nearest = found.shows;
            }
            host.services().setVariable(id, found.raw);
            shown.push_back(answer);
            continue;
        case RawForValue::Outcome::RoutineFault:
            std::cerr << prefix << file << ": " << found.fault << "\nRun 'panelhost check " << file
                      << "' for a full report.\n";
            return ExitRuleFailed;
        case RawForValue::Outcome::OutsideDial:
        case RawForValue::Outcome::Unreachable:
            break;
        }
        std::cerr << prefix << "--show " << text << ": " << found.fault;
        for (const ShownValue::Further& further : answer.further) {
            std::cerr << (&further == &answer.further.front() ? " (" : ", ") << "variable "
                      << further.id << (further.given ? " at " : " held at ")
                      << shortest(further.value);
        }
        if (!answer.further.empty()) {
            std::cerr << "; --var sets " << (answer.further.size() > 1 ? "them" : "it") << ")";
        }
        std::cerr << "\n";
        return ExitCannotLoad;
    }
    return std::nullopt;
}

void printShownValues(std::ostream& out, const std::vector<ShownValue>& shown,
                      const VariableNames& names) {
    for (const ShownValue& answer : shown) {
        out << "  variable " << names.name(answer.request.id) << " shows "
            << shortest(answer.request.value)
            << (answer.request.unit.empty() ? "" : " " + answer.request.unit) << ": raw "
            << shortest(answer.raw);
        for (const ShownValue::Further& further : answer.further) {
            // A named variable reads well without the word; a bare number needs it.
            out << (&further == &answer.further.front() ? " (" : ", ")
                << (names.find(further.id) ? names.shortName(further.id)
                                           : "variable " + std::to_string(further.id))
                << (further.given ? " at " : " held at ") << shortest(further.value)
                << (further.given ? "" : ", not set with --var");
        }
        out << (answer.further.empty() ? "" : ")");
        if (answer.nearest) {
            out << "; no raw reading gives exactly " << shortest(answer.request.value)
                << ", the nearest makes the needle show " << shortest(*answer.nearest);
        }
        out << "\n";
    }
}

void addVariableOptions(CLI::App& command, std::vector<std::string>& assignments,
                        std::vector<std::string>& shows) {
    command.add_option("--var", assignments,
                       "Simulator variable as ID=VALUE (repeatable); ID decimal, 0x-hex or the "
                       "name the gauge's description gives it, e.g. --var 135=16384 --var "
                       "0x9A=9600; the names are listed below. Unset variables hold 0");
    addShowOption(command, shows);
    addVariableListing(command);
}

} // namespace panelhost::cli
