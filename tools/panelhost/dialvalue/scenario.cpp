/*
 * Parses scenario text into time-ordered variable events and answers which values hold at a given
 * time. parseScenario splits each line into whitespace fields with '#' comments dropped, hands
 * them to a LineParser bound to the file, line and namer, and checks the new event's time and
 * variable against events already read; every fault throws a ScenarioError naming file and line.
 * readScenario checks the file's kind and size before reading it whole; variablesAt and
 * scenarioLength read the finished list.
 */
#include "dialvalue/scenario.h"

#include "dialvalue/dial_value_text.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>

namespace panelhost::dialvalue {

ScenarioError::ScenarioError(std::string file, int line, std::string reason)
    : std::runtime_error(file + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " +
                         reason),
      file_(std::move(file)), line_(line), reason_(std::move(reason)) {}

namespace {

// Far more than any hand-written scenario; keeps a wrong file from being read whole.
constexpr std::uintmax_t MaxScenarioBytes = 1 << 20;

// A field as it appears in messages: quoted, shortened, unprintable bytes shown as '?'.
std::string quoted(std::string_view field) {
    // At most 40 bytes are shown, with "..." marking a cut, so a long or binary field cannot flood
    // a message.
    std::string shown;
    for (const char c : field.substr(0, 40)) {
        shown += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    }
    return "'" + shown + (field.size() > 40 ? "...'" : "'");
}

std::vector<std::string_view> fieldsOf(std::string_view line) {
    // A '#' ends the line wherever it stands, even inside a field: "5 135 100#x" keeps "100".
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> fields;
    size_t at = 0;
    // Any whitespace run separates fields, tabs and a trailing '\r' included, so lines ending in
    // CRLF read the same.
    while (at < line.size()) {
        while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) {
            ++at;
        }
        const size_t start = at;
        while (at < line.size() && !std::isspace(static_cast<unsigned char>(line[at]))) {
            ++at;
        }
        if (at > start) {
            fields.push_back(line.substr(start, at - start));
        }
    }
    return fields;
}

// Created per line; holds references to the file name and namer, so it must not outlive the
// parseScenario call that made it.
class LineParser {
public:
    LineParser(const std::string& file, int line, const VariableNamer& named)
        : file_(file), line_(line), named_(named) {}

    [[noreturn]] void fail(const std::string& reason) const {
        throw ScenarioError(file_, line_, reason);
    }

    // Read as a raw value, so "1e-400" and "inf" are refused as not a number of seconds; 0 and
    // MaxScenarioSeconds themselves are allowed.
    double time(std::string_view field) const {
        const dialvalue::RawValueText read = dialvalue::readRawValue(field);
        const std::optional<double> seconds = read.fault == dialvalue::RawValueText::Fault::None
                                                  ? std::optional(read.value)
                                                  : std::nullopt;
        if (!seconds) {
            fail("time " + quoted(field) + " is not a number of seconds");
        }
        if (*seconds < 0) {
            fail("time " + quoted(field) + " is negative");
        }
        if (*seconds > MaxScenarioSeconds) {
            fail("time " + quoted(field) + " is beyond the " +
                 std::to_string(static_cast<int>(MaxScenarioSeconds)) + "-second limit");
        }
        return *seconds;
    }

    uint32_t variable(std::string_view field) const {
        const dialvalue::VariableNumber number = dialvalue::readVariableNumber(field);
        switch (number.form) {
        case dialvalue::VariableNumber::Form::Number:
            return number.id;
        case dialvalue::VariableNumber::Form::TooLarge:
            // fail never returns, so this case does not run on into the NotANumber case.
            fail("variable " + quoted(field) + " does not fit in 32 bits");
        case dialvalue::VariableNumber::Form::NotANumber:
            break;
        }
        // Without a namer only numbers are taken; with one, its string result becomes the message
        // as given.
        if (!named_) {
            fail("variable " + quoted(field) + " is not a decimal or 0x hexadecimal number");
        }
        const auto namedId = named_(field);
        if (const auto* reason = std::get_if<std::string>(&namedId)) {
            fail(*reason);
        }
        return std::get<uint32_t>(namedId);
    }

    double value(std::string_view field) const {
        // The one reading of a raw value, as --var's: a text that would read as 0 is refused.
        const dialvalue::RawValueText read = dialvalue::readRawValue(field);
        // TooSmall gets its own wording; every other fault, NotANumber included, is called not a
        // finite number.
        if (read.fault == dialvalue::RawValueText::Fault::TooSmall) {
            fail("value " + quoted(field) + " " + dialvalue::TooSmallForADouble);
        }
        if (read.fault != dialvalue::RawValueText::Fault::None) {
            fail("value " + quoted(field) + " is not a finite number");
        }
        return read.value;
    }

    // TIME show VARIABLE VALUE[UNIT] [UNIT]
    ScenarioEvent shownValue(const std::vector<std::string_view>& fields, int line) const {
        // A separate fifth field is accepted only when the value carried no unit: "2400 rpm"
        // passes, "2400rpm rpm" is refused.
        const dialvalue::DialValueText read = dialvalue::readDialValue(fields[3]);
        std::string_view unit = read.unit;
        if (fields.size() == 5) {
            if (!unit.empty() || !dialvalue::isUnitWord(fields[4])) {
                fail("unit " + quoted(fields[4]) + " is not a unit word after the value");
            }
            unit = fields[4];
        }
        // Time and variable are read before the value fault is checked, so a bad time on the same
        // line is reported first.
        ScenarioEvent event{time(fields[0]), variable(fields[2]), 0, line};
        if (read.fault != dialvalue::DialValueText::Fault::None) {
            // For "1e999rpm" only "1e999" is quoted; other faults quote the whole field.
            fail("value " +
                 quoted(read.fault == dialvalue::DialValueText::Fault::NotFinite ? read.number
                                                                                 : fields[3]) +
                 " is not a finite number");
        }
        event.value = read.value;
        event.shown = true;
        event.unit = unit;
        return event;
    }

private:
    const std::string& file_;
    int line_;
    const VariableNamer& named_;
};

} // namespace

std::vector<ScenarioEvent> parseScenario(std::string_view text, const std::string& fileName,
                                         const VariableNamer& named) {
    std::vector<ScenarioEvent> events;
    int lineNumber = 0;
    // Every line is counted, blank and comment lines too, so messages match the file's line
    // numbers.
    while (!text.empty()) {
        ++lineNumber;
        const size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        // end + 1 steps over the newline; on a last line without one it is clamped to the size and
        // empties the text.
        text.remove_prefix(std::min(end + 1, text.size()));

        const std::vector<std::string_view> fields = fieldsOf(line);
        if (fields.empty()) {
            continue;
        }
        const LineParser parse(fileName, lineNumber, named);
        // "3 show 135 2400 rpm" has five fields; a plain line such as "3 135 16384" has three.
        const bool shown = fields.size() > 1 && fields[1] == "show";
        if (shown ? fields.size() != 4 && fields.size() != 5 : fields.size() != 3) {
            parse.fail("expected TIME VARIABLE VALUE or TIME show VARIABLE VALUE, found " +
                       std::to_string(fields.size()) + (fields.size() == 1 ? " field" : " fields"));
        }
        // In braced initialization the three fields are parsed left to right, so time faults are
        // reported before variable and value faults.
        const ScenarioEvent event =
            shown ? parse.shownValue(fields, lineNumber)
                  : ScenarioEvent{parse.time(fields[0]), parse.variable(fields[1]),
                                  parse.value(fields[2]), lineNumber};
        // Equal times are allowed; only a decrease is refused.
        if (!events.empty() && event.seconds < events.back().seconds) {
            parse.fail("time " + quoted(fields[0]) + " is earlier than the time on line " +
                       std::to_string(events.back().line) + "; times must not decrease");
        }
        // Because times never decrease, events at this time form the tail of the list, so the walk
        // back stops at the first earlier time. Lines "1 135 5" then "1 135 6" refuse the second;
        // a show line and a plain line for one variable at one time also collide.
        for (auto earlier = events.rbegin();
             earlier != events.rend() && earlier->seconds == event.seconds; ++earlier) {
            if (earlier->variableId == event.variableId) {
                parse.fail("variable " + std::to_string(event.variableId) +
                           " is already set at this time, on line " +
                           std::to_string(earlier->line));
            }
        }
        events.push_back(event);
    }
    // A file of only blank or comment lines is refused as a whole, with no line number.
    if (events.empty()) {
        throw ScenarioError(fileName, 0,
                            "sets no variable; expected lines of TIME VARIABLE VALUE or TIME "
                            "show VARIABLE VALUE");
    }
    return events;
}

std::vector<ScenarioEvent> readScenario(const std::filesystem::path& file,
                                        const VariableNamer& named) {
    const std::string name = file.string();
    std::error_code error;
    // The error_code forms never throw; a missing file fails at file_size with the system's
    // reason.
    if (std::filesystem::is_directory(file, error)) {
        throw ScenarioError(name, 0, "is a folder, not a scenario file");
    }
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error) {
        throw ScenarioError(name, 0, "cannot be read: " + error.message());
    }
    // The limit is 1 << 20, 1048576 bytes.
    if (size > MaxScenarioBytes) {
        throw ScenarioError(name, 0,
                            "is " + std::to_string(size) +
                                " bytes long; a scenario is a short text of at most " +
                                std::to_string(MaxScenarioBytes) + " bytes");
    }
    std::ifstream in(file, std::ios::binary);
    // Read in binary, so no newline translation happens; a '\r' is dropped later as whitespace.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        throw ScenarioError(name, 0, "cannot be read");
    }
    return parseScenario(text, name, named);
}

// Events (0, 135, 100), (5, 135, 200), (8, 154, 3) at 6 seconds give {135: 200, 154: 0}: every
// event's variable gets an entry, 0 until an event at or before the time sets it, and the latest
// such event wins.
std::map<uint32_t, double> variablesAt(std::span<const ScenarioEvent> events, double seconds) {
    std::map<uint32_t, double> values;
    for (const ScenarioEvent& event : events) {
        double& value = values[event.variableId];
        if (event.seconds <= seconds) {
            value = event.value;
        }
    }
    return values;
}

// The last event's time is the longest, since times never decrease; no events gives 0.
double scenarioLength(std::span<const ScenarioEvent> events) {
    return events.empty() ? 0 : events.back().seconds;
}

} // namespace panelhost::dialvalue
