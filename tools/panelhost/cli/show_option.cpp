/*
 * Turns --show VARIABLE=VALUE texts into raw readings: each text is parsed, the needle its
 * variable drives is found, and the gauge's value routine is solved for the raw reading that makes
 * that needle show the value. applyShowRequests reads and checks every text before it solves any,
 * then solves the requests in ascending variable order and sets each reading on the host. The
 * answers collect in `shown`, which printShownValues formats afterwards. The first failure stops
 * the command, and readings already set for earlier requests stay on the host and in `shown`.
 */
#include "cli/show_option.h"

#include "cli/command.h"
#include "cli/preview_options.h"
#include "dialvalue/dial_value_solver.h"
#include "dialvalue/dial_value_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <iostream>

namespace panelhost::cli {

namespace {

// std::to_chars with no format or precision writes the shortest text that reads back to the same
// double, so 2400.0 prints as "2400" and 0.1 as "0.1"; 32 chars is more than any double needs in
// that form.
std::string shortest(double value) {
    char text[32];
    return {text, std::to_chars(text, text + sizeof text, value).ptr};
}

// Appended to the parse messages so a refused text is followed by a form that works.
const char* const Example = "e.g. --show 135=2400 or --show 152=25inHg";

} // namespace

std::variant<ShowRequest, std::string> parseShowRequest(const std::string& text,
                                                        const VariableNames* names) {
    // Only the first '=' splits the text, so in "135=2=3" the variable is "135" and "2=3" goes to
    // the value reader.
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
    // A view into `text`, so it is only valid while the caller's string lives.
    const std::string_view rest = std::string_view(text).substr(equals + 1);
    const dialvalue::DialValueText read = dialvalue::readDialValue(rest);
    // The fault cases each return a message, and only None falls through to fill the request.
    switch (read.fault) {
    case dialvalue::DialValueText::Fault::NotANumber:
        return "'" + std::string(rest) +
               "' is not a dial value; write a number, a unit word may follow: 2400, 2400rpm, "
               "25inHg";
    case dialvalue::DialValueText::Fault::NotFinite:
        return "'" + std::string(rest) + "' is not a finite number";
    case dialvalue::DialValueText::Fault::NotAUnitWord:
        // This message quotes only the unit word that was read, not the whole value text.
        return "'" + std::string(read.unit) +
               "' is not a unit word; write letters after the number, " + Example;
    case dialvalue::DialValueText::Fault::None:
        break;
    }
    request.value = read.value;
    // The unit is kept as written here; it is matched against the dial's unit only later, in
    // checkShownUnit.
    request.unit = read.unit;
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

namespace {

// Each request by the variable it shows, with the text it was written as.
using ShowRequests = std::map<uint32_t, std::pair<ShowRequest, std::string>>;

// Reads every --show text; a later one for the same variable wins, with a warning. A text that
// cannot be read, or a variable given with --var as well, ends the command.
std::optional<int> readShowRequests(const std::string& prefix,
                                    const std::vector<std::string>& texts,
                                    const std::map<uint32_t, double>& given,
                                    const VariableNames& names, ShowRequests& requests) {
    // Texts are read in the order given; the first unreadable one stops the loop before anything
    // is set on the host.
    for (const std::string& text : texts) {
        const auto parsed = parseShowRequest(text, &names);
        if (const auto* fault = std::get_if<std::string>(&parsed)) {
            std::cerr << prefix << "--show " << text << ": " << *fault << "\n";
            return ExitCannotLoad;
        }
        const auto& request = std::get<ShowRequest>(parsed);
        // The warning comes before the --var check, so a repeated variable that is also given with
        // --var is warned about and then refused.
        if (requests.contains(request.id)) {
            std::cerr << prefix << "warning: variable " << request.id
                      << " is shown more than once; the last, " << text << ", is used\n";
        }
        if (given.contains(request.id)) {
            std::cerr << prefix << "variable " << request.id
                      << " is given both with --var and with --show; give it once\n";
            return ExitCannotLoad;
        }
        // Assignment replaces an earlier entry for the same id, so the last text wins; the map is
        // keyed by id, so requests are later solved in ascending id order, not in the order
        // written.
        requests[request.id] = {request, text};
    }
    return std::nullopt;
}

// The needle the request's variable drives; null, with the message said, when none does.
const ElementRecord* requestedNeedle(const std::string& prefix, const std::string& file,
                                     const std::vector<ElementRecord>& needles, uint32_t id,
                                     const std::string& text) {
    if (const ElementRecord* needle = dialvalue::needleDrivenBy(needles, id)) {
        return needle;
    }
    std::cerr << prefix << "--show " << text << ": "
              << dialvalue::noNeedleDrivenBy(needles, id, file) << "\n";
    return nullptr;
}

// Holds the request's unit word against the dial's and puts the unit to print in its place;
// false, with the refusal said, for a word that is not the dial's.
bool checkShownUnit(const std::string& prefix, const VariableNames& names, const std::string& text,
                    ShowRequest& request) {
    // checkUnit gives a refusal, a note, and the unit to print; a non-empty refusal ends the
    // request, while a note is only printed.
    const VariableNames::Unit unit = names.checkUnit(request.id, request.unit);
    if (!unit.refusal.empty()) {
        std::cerr << prefix << "--show " << text << ": " << unit.refusal << "\n";
        return false;
    }
    if (!unit.note.empty()) {
        std::cerr << prefix << "note: --show " << text << ": " << unit.note << "\n";
    }
    // `request` is the copy answerShowRequest took by value, so this rewrite reaches only the
    // ShownValue, not the parsed map entry.
    request.unit = unit.shown;
    return true;
}

// Why a value was not met, with the further variables it was tried at and how to set them.
void sayUnmetValue(const std::string& prefix, const std::string& text, const RawForValue& found,
                   const std::vector<dialvalue::FurtherVariable>& further) {
    std::cerr << prefix << "--show " << text << ": " << found.fault;
    for (const dialvalue::FurtherVariable& variable : further) {
        // The element's address is compared with the front's to open the list with " (" and
        // separate the rest with ", ". For example, two further variables print " (variable 154 at
        // 9600, variable 155 held at 1; --var sets them)".
        std::cerr << (&variable == &further.front() ? " (" : ", ") << "variable " << variable.id
                  << (variable.set ? " at " : " held at ") << shortest(variable.value);
    }
    if (!further.empty()) {
        std::cerr << "; --var sets " << (further.size() > 1 ? "them" : "it") << ")";
    }
    std::cerr << "\n";
}

// One request solved on `host` and its raw reading set there; the exit code when it cannot be.
std::optional<int> answerShowRequest(const std::string& prefix, const std::string& file,
                                     GaugeHost& host, const std::vector<ElementRecord>& needles,
                                     const std::map<uint32_t, double>& given,
                                     const VariableNames& names, ShowRequest request,
                                     const std::string& text, std::vector<ShownValue>& shown) {
    const ElementRecord* needle = requestedNeedle(prefix, file, needles, request.id, text);
    if (!needle || !checkShownUnit(prefix, names, text, request)) {
        return ExitCannotLoad;
    }
    const dialvalue::DialValueSolution solution =
        dialvalue::solveDialValue(host, *needle, request.value, given);
    const RawForValue& found = solution.found;
    switch (found.outcome) {
    case RawForValue::Outcome::Found:
    case RawForValue::Outcome::Nearest:
        // Setting the reading on the host lets the command, and any later request, run with it.
        host.services().setVariable(request.id, found.raw);
        // `nearest` is filled only for a Nearest outcome, so printShownValues adds its note only
        // when the exact value could not be met.
        shown.push_back({request, found.raw,
                         found.outcome == RawForValue::Outcome::Nearest
                             ? std::optional<double>(found.shows)
                             : std::nullopt,
                         solution.further});
        return std::nullopt;
    // A failing value routine gets its own exit code and a pointer to the check command, unlike an
    // unmet value.
    case RawForValue::Outcome::RoutineFault:
        std::cerr << prefix << file << ": " << found.fault << "\nRun 'panelhost check " << file
                  << "' for a full report.\n";
        return ExitRuleFailed;
    // These outcomes leave the host unchanged and fall through to the shared unmet-value message.
    case RawForValue::Outcome::OutsideDial:
    case RawForValue::Outcome::Unreachable:
        break;
    }
    sayUnmetValue(prefix, text, found, solution.further);
    return ExitCannotLoad;
}

} // namespace

std::optional<int> applyShowRequests(const std::string& command, const std::string& file,
                                     GaugeHost& host, const std::vector<ElementRecord>& needles,
                                     const std::vector<std::string>& texts,
                                     const std::map<uint32_t, double>& given,
                                     const VariableNames& names, std::vector<ShownValue>& shown) {
    const std::string prefix = "panelhost " + command + ": ";
    ShowRequests requests;
    // Every text is parsed and checked against --var before any solving, so a bad later text stops
    // the command before any reading is set.
    if (const auto exitCode = readShowRequests(prefix, texts, given, names, requests)) {
        return exitCode;
    }
    for (const auto& [id, entry] : requests) {
        const auto& [request, text] = entry;
        // The first failing request returns at once, and requests after it are not tried.
        if (const auto exitCode = answerShowRequest(prefix, file, host, needles, given, names,
                                                    request, text, shown)) {
            return exitCode;
        }
    }
    return std::nullopt;
}

void printShownValues(std::ostream& out, const std::vector<ShownValue>& shown,
                      const VariableNames& names) {
    for (const ShownValue& answer : shown) {
        // Each line starts with the variable's name from `names`, then the value asked for, with
        // its unit only when one is known.
        out << "  variable " << names.name(answer.request.id) << " shows "
            << shortest(answer.request.value)
            << (answer.request.unit.empty() ? "" : " " + answer.request.unit) << ": raw "
            << shortest(answer.raw);
        // Each further variable goes by its short name when the description names it, or by number
        // otherwise; one held at 1 is marked as not set with --var.
        for (const dialvalue::FurtherVariable& further : answer.further) {
            // A named variable reads well without the word; a bare number needs it.
            out << (&further == &answer.further.front() ? " (" : ", ")
                << (names.find(further.id) ? names.shortName(further.id)
                                           : "variable " + std::to_string(further.id))
                << (further.set ? " at " : " held at ") << shortest(further.value)
                << (further.set ? "" : ", not set with --var");
        }
        // The parenthesis is closed only when the loop above opened it.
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
    // The variable listing is added after both options, so it follows them in the command's help.
    addVariableListing(command);
}

} // namespace panelhost::cli
