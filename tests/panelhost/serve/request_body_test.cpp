// What a page sends, read as the command line reads the same: a change of variables taken or
// refused in the command line's words, and a body that is no JSON refused in ours.
#include "serve/request_body.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace panelhost::serve {
namespace {

// The namer a gauge's description gives: one symbol, in any case.
std::variant<uint32_t, std::string> namedLikeDualtach(std::string_view symbol) {
    std::string lower(symbol);
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (lower == "eng1tachometer") {
        return uint32_t{135};
    }
    return "'" + std::string(symbol) + "' is no variable of dualtach; it has Eng1Tachometer";
}

TEST(RequestBody, AChangeIsReadAsTheCommandLineReadsItsVariablesAndValues) {
    const struct {
        const char* body;
        VariableValues raw, show;
    } cases[] = {
        {R"({"raw": {"0x9A": 9600, "135": 16384}, "show": {"170": 2400.5}})",
         {{154, 9600}, {135, 16384}},
         {{170, 2400.5}}},
        {R"({"show": {"ENG1TACHOMETER": 2400}})", {}, {{135, 2400}}},
        // A subnormal is a value; an integer beyond 64 bits reads as the double it is nearest.
        {R"({"raw": {"135": 4.9e-324, "154": 99999999999999999999999}})",
         {{135, 4.9e-324}, {154, 1e23}},
         {}},
        {"{}", {}, {}},
    };
    for (const auto& c : cases) {
        const VariableChange read = readVariableChange(c.body, namedLikeDualtach);
        EXPECT_EQ(read.refusal, "") << c.body;
        EXPECT_EQ(read.change.raw, c.raw) << c.body;
        EXPECT_EQ(read.change.show, c.show) << c.body;
    }
}

TEST(RequestBody, AChangeOrBodyThatCannotBeTakenIsRefusedSayingWhy) {
    const std::string longKey(150, '7');
    const struct {
        std::string body;
        std::string refusal;
        bool named = true; // the gauge's description names variables
    } cases[] = {
        {R"({"raw": {"135": {"a": 1}}})", "variable 135: the value is not a number"},
        {R"({"raw": {"135": [1]}})", "variable 135: the value is not a number"},
        {R"({"show": {"135": null}})", "variable 135: the value is not a number"},
        {"42", "the body is not a JSON object; send {\"raw\": {\"135\": 16384}}"},
        {R"({"raw": 5})", "'raw' is none of raw and show, each an object"},
        {R"({"raw": {}, "raw": {}})", "'raw' is given twice; give each part once"},
        {R"({"raw": {"Eng2Tachometer": 1}})",
         "'Eng2Tachometer' is no variable of dualtach; it has Eng1Tachometer"},
        {"{\"raw\": {\"a\\u0001b\": 1}}",
         "'a\\x01b' is not a variable number; write it in decimal (135) or hexadecimal (0x87)",
         false},
        {R"({"raw": {")" + longKey + R"(": 1}})",
         "'" + longKey.substr(0, 100) + "...' does not fit in 32 bits, as a variable number must"},
        {R"({"raw": {"135": 1e999}})",
         "variable 135: '1e999' is too large for a 64-bit float, whose largest finite value is "
         "about 1.8e308"},
        {R"({"raw": {"1": 1}, "show": {"0x1": 2}})",
         "variable 1 is given both a raw reading and a dial value in this change; give it one"},
        {R"({"show": {"135": 1}, "show": {}})", "'show' is given twice"},
        {"{\"raw\": {\"135\": 1}} x",
         "the body is not JSON: at line 1, column 21: 'x' cannot stand there in JSON"},
        {"{\"raw\": {\"135\": \"\xff\"}}",
         "the body is not JSON: at line 1, column 18: byte 0xFF cannot stand there in JSON"},
        {"", "the body is not JSON: at line 1, column 1: the text ends before the JSON does"},
    };
    for (const auto& c : cases) {
        const VariableChange read =
            readVariableChange(c.body, c.named ? dialvalue::VariableNamer(namedLikeDualtach)
                                               : dialvalue::VariableNamer());
        EXPECT_EQ(read.refusal.substr(0, c.refusal.size()), c.refusal) << c.body;
    }
    // A body for another route, in the same words.
    std::string fault;
    EXPECT_FALSE(parseBody("{\n  \"text\": \"a\",\n", fault));
    EXPECT_EQ(fault,
              "the body is not JSON: at line 3, column 1: the text ends before the JSON does");
}

} // namespace
} // namespace panelhost::serve
