// The scenario text format: what parses to which events, and what is refused with which message.

#include "dialvalue/scenario.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace panelhost::dialvalue {
namespace {

TEST(Scenario, ParsesLinesIntoEvents) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<ScenarioEvent> events;
    };
    // Hexadecimal variables become the same numbers as decimal ones: 0x87 is 135, 0X9a is 154 and
    // 0xAA is 170.
    const Case cases[] = {
        {"one line", "0 135 12000\n", {{0, 135, 12000, 1}}},
        {"no final newline", "1.5 154 -3", {{1.5, 154, -3, 1}}},
        {"hexadecimal variables", "0 0x87 1\n0 0X9a 2e3\n", {{0, 135, 1, 1}, {0, 154, 2000, 2}}},
        {"comments, blank lines, tabs, CRLF",
         "# run-up\r\n\r\n  0\t135\t0   # idle\r\n\t\n2 135 16384\r\n",
         {{0, 135, 0, 3}, {2, 135, 16384, 5}}},
        {"equal times, other variables", "1 135 5\n1 154 6\n", {{1, 135, 5, 1}, {1, 154, 6, 2}}},
        {"largest variable and time", "600 4294967295 0.25", {{600, 4294967295u, 0.25, 1}}},
        // Dial values, with a unit word attached, apart or none.
        {"shown values",
         "0 show 135 2400rpm\n1 show 0xAA 25.5 inHg\n2 show 135 500\n",
         {{0, 135, 2400, 1, true, "rpm"}, {1, 170, 25.5, 2, true, "inHg"}, {2, 135, 500, 3, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole vectors are compared, so an extra, missing or reordered event fails the case;
        // equal times keep file order.
        EXPECT_EQ(parseScenario(c.text, "run.txt"), c.events);
    }
}

// A fault on a line reads as file:line: reason. An input that sets no variable has no line to
// name, so its message gives the file alone. The word show counts as a field, as '0 show 135'
// being found to have 3 fields shows.
TEST(Scenario, NamesTheFileLineAndFault) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Duplicates are judged by the variable's number once read: 0x87 clashes with 135, and a show
    // event clashes with a setting at the same time. Bytes that do not print appear as '?' in the
    // message.
    const Case cases[] = {
        {"",
         "run.txt: sets no variable; expected lines of TIME VARIABLE VALUE or TIME show VARIABLE "
         "VALUE"},
        {"# only a comment\n\n",
         "run.txt: sets no variable; expected lines of TIME VARIABLE VALUE or TIME show VARIABLE "
         "VALUE"},
        {"0 135\n",
         "run.txt:1: expected TIME VARIABLE VALUE or TIME show VARIABLE VALUE, found 2 fields"},
        {"\n0 135 1 2\n",
         "run.txt:2: expected TIME VARIABLE VALUE or TIME show VARIABLE VALUE, found 4 fields"},
        {"0\n",
         "run.txt:1: expected TIME VARIABLE VALUE or TIME show VARIABLE VALUE, found 1 field"},
        {"soon 135 1", "run.txt:1: time 'soon' is not a number of seconds"},
        {"1s 135 1", "run.txt:1: time '1s' is not a number of seconds"},
        {"-0.5 135 1", "run.txt:1: time '-0.5' is negative"},
        {"600.5 135 1", "run.txt:1: time '600.5' is beyond the 600-second limit"},
        {"inf 135 1", "run.txt:1: time 'inf' is not a number of seconds"},
        {"2 135 1\n# x\n1 135 2\n",
         "run.txt:3: time '1' is earlier than the time on line 1; times must not decrease"},
        {"0 rpm 1", "run.txt:1: variable 'rpm' is not a decimal or 0x hexadecimal number"},
        {"0 -5 1", "run.txt:1: variable '-5' is not a decimal or 0x hexadecimal number"},
        {"0 0x 1", "run.txt:1: variable '0x' is not a decimal or 0x hexadecimal number"},
        {"0 0x8g 1", "run.txt:1: variable '0x8g' is not a decimal or 0x hexadecimal number"},
        {"0 4294967296 1", "run.txt:1: variable '4294967296' does not fit in 32 bits"},
        {"0 0x100000000 1", "run.txt:1: variable '0x100000000' does not fit in 32 bits"},
        {"0 99999999999999999999999 1",
         "run.txt:1: variable '99999999999999999999999' does not fit in 32 bits"},
        {"0 135 nan", "run.txt:1: value 'nan' is not a finite number"},
        {"0 135 1e999", "run.txt:1: value '1e999' is not a finite number"},
        // Read as --var reads a raw value: a non-zero text that would read as 0 is refused.
        {"0 135 1e-400",
         "run.txt:1: value '1e-400' is too small for a 64-bit float, whose smallest non-zero value "
         "is about 4.9e-324: it would be read as 0"},
        {"0 135 12,000", "run.txt:1: value '12,000' is not a finite number"},
        {"0 135 \x01\xff", "run.txt:1: value '?\?' is not a finite number"},
        {"0 show 135\n",
         "run.txt:1: expected TIME VARIABLE VALUE or TIME show VARIABLE VALUE, found 3 fields"},
        {"0 show 135 2400 r/min", "run.txt:1: unit 'r/min' is not a unit word after the value"},
        {"0 show 135 2400rpm rpm", "run.txt:1: unit 'rpm' is not a unit word after the value"},
        {"0 show 135 fast", "run.txt:1: value 'fast' is not a finite number"},
        {"0 show 135 2400\n0 135 1\n",
         "run.txt:2: variable 135 is already set at this time, on line 1"},
        {"1 135 5\n1 154 6\n1 0x87 7\n",
         "run.txt:3: variable 135 is already set at this time, on line 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parseScenario(c.text, "run.txt");
            // ADD_FAILURE records the miss but lets the loop go on to the remaining cases, where
            // FAIL would end the test.
            ADD_FAILURE() << "no error";
        } catch (const ScenarioError& e) {
            // what() returns a C string, so STREQ compares its text rather than its address.
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// A variable may go by a name the caller knows: the namer is asked only for fields that are no
// number, its refusal is the line's fault, and what it names is checked like a number.
TEST(Scenario, NamedVariablesAreReadThroughTheNamer) {
    // The namer gives either a variable number or the reason it refuses; that reason becomes the
    // line's message after the file and line.
    const VariableNamer named = [](std::string_view field) -> std::variant<uint32_t, std::string> {
        if (field == "Engine") {
            return 135u;
        }
        return "'" + std::string(field) + "' names no variable";
    };
    // Names and numbers may be mixed in one file: Engine and 0x87 both become 135.
    EXPECT_EQ(parseScenario("0 Engine 1\n1 show Engine 2400rpm\n2 0x87 3\n", "run.txt", named),
              (std::vector<ScenarioEvent>{
                  {0, 135, 1, 1}, {1, 135, 2400, 2, true, "rpm"}, {2, 135, 3, 3}}));
    // A named variable meets the same duplicate check as a number. A number too large for 32 bits
    // is refused as a number, not as a name the namer does not know.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"0 135 1\n0 Engine 2\n", "run.txt:2: variable 135 is already set at this time, on line 1"},
        {"0 show Scaler 2400", "run.txt:1: 'Scaler' names no variable"},
        {"0 4294967296 1", "run.txt:1: variable '4294967296' does not fit in 32 bits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parseScenario(c.text, "run.txt", named);
            ADD_FAILURE() << "no error";
        } catch (const ScenarioError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// what() joins the parts; file(), line() and reason() give them apart, with the reason free of the
// file and line prefix.
TEST(Scenario, ErrorCarriesFileAndLine) {
    try {
        parseScenario("0 135 1\n0.5 135 x\n", "run.txt");
        FAIL() << "no error";
    } catch (const ScenarioError& e) {
        EXPECT_EQ(e.file(), "run.txt");
        EXPECT_EQ(e.line(), 2);
        EXPECT_EQ(e.reason(), "value 'x' is not a finite number");
    }
}

TEST(Scenario, ReadsFilesAndNamesThoseItCannot) {
    const std::filesystem::path folder = testing::TempDir();
    const std::filesystem::path good = folder / "scenario_good.txt";
    // The unnamed stream is closed at the end of this statement, so the file is complete before it
    // is read.
    std::ofstream(good) << "0 135 0\n1 135 16384\n";
    EXPECT_EQ(readScenario(good).size(), 2u);

    const std::filesystem::path missing = folder / "scenario_missing.txt";
    // This makes sure the file is absent; remove on a missing path returns false rather than
    // throwing.
    std::filesystem::remove(missing);
    EXPECT_THROW(
        {
            try {
                readScenario(missing);
            } catch (const ScenarioError& e) {
                // The error names the path exactly as it was passed.
                EXPECT_EQ(e.file(), missing.string());
                EXPECT_NE(std::string(e.what()).find("cannot be read"), std::string::npos)
                    << e.what();
                // Rethrowing lets EXPECT_THROW still see a ScenarioError after the checks above.
                throw;
            }
        },
        ScenarioError);

    // A folder is refused with the same error type; its message is left unchecked.
    EXPECT_THROW(readScenario(folder), ScenarioError);
}

// variablesAt gives each variable the events name the last value set at or before the time. A
// change at 1 s counts at exactly 1 but not at 0.99, and values hold past the last event.
TEST(Scenario, VariablesHoldTheirLastValueUpToATime) {
    const std::vector<ScenarioEvent> events =
        parseScenario("0 135 1\n0 154 10\n1 135 2\n2 135 3\n2 154 20\n", "run.txt");
    struct Case {
        double seconds;
        double engine1, engine2;
    };
    for (const Case c :
         {Case{0, 1, 10}, Case{0.99, 1, 10}, Case{1, 2, 10}, Case{2, 3, 20}, Case{60, 3, 20}}) {
        SCOPED_TRACE(c.seconds);
        const std::map<uint32_t, double> values = variablesAt(events, c.seconds);
        EXPECT_EQ(values, (std::map<uint32_t, double>{{135, c.engine1}, {154, c.engine2}}));
    }
    // A variable first set later holds 0 until then.
    const std::vector<ScenarioEvent> late = parseScenario("0 135 5\n3 154 7\n", "run.txt");
    // 154 is first set at 3 s, so at 1 s it is in the map with 0.
    EXPECT_EQ(variablesAt(late, 1), (std::map<uint32_t, double>{{135, 5}, {154, 0}}));
    // The length is the time of the last event, here 3 s.
    EXPECT_EQ(scenarioLength(late), 3);
}

} // namespace
} // namespace panelhost::dialvalue
