// The dial-value language, as written on the command line (--var, --show), in scenario files and
// by the bench: a variable named by number or symbol, and a dial value with a unit word.
//   VARIABLE  decimal (135) or 0x hexadecimal (0x87), 32 bits; anything else is a symbol, which
//             the caller's namer looks up (the gauges' descriptions give the symbols)
//   RAW       a raw reading (--var 135=16384, a scenario's "TIME VARIABLE RAW" line): the whole
//             text a number as C++ reads a double, and a finite one; a subnormal is taken
//             (4.9e-324), a text that is not zero but rounds to zero (1e-400) is refused, as are
//             one beyond a double's range (1e999), inf and nan: a variable is never set to
//             other than what was written, bar the rounding every double has
//   VALUE     a number as C++ reads a double (2400, 25.5, 1e3), then, after optional spaces, a
//             unit word of letters alone (2400rpm, "25 inHg"); the word is the caller's to check
//             against the dial's unit
// Reading the text needs nothing of modules or descriptions, so any layer that reads such text
// (the render layer's scenario files, the command line) shares this one grammar; what each says
// about a fault is worded where the text came from.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace panelhost::dialvalue {

// How a VARIABLE field reads as a number.
struct VariableNumber {
    enum class Form {
        Number,     // `id` holds it
        TooLarge,   // a number, but beyond 32 bits
        NotANumber, // no number: a symbol, or a mistake
    };
    Form form = Form::NotANumber;
    uint32_t id = 0;
};
VariableNumber readVariableNumber(std::string_view text);

// The number a VARIABLE field that is no number names, or why it names none.
using VariableNamer = std::function<std::variant<uint32_t, std::string>(std::string_view)>;

// A RAW field: its value, or why it has none.
struct RawValueText {
    enum class Fault {
        None,
        NotANumber, // the whole text is not a number
        NotFinite,  // inf or nan
        TooLarge,   // beyond a double's range
        TooSmall,   // not zero, but nearer zero than the smallest subnormal: it would read as 0
    };
    Fault fault = Fault::NotANumber;
    double value = 0;
};
RawValueText readRawValue(std::string_view text);

// Why a VARIABLE field that is no 32-bit number is refused, where no namer takes symbols: the
// text quoted whole, and what to write instead. Empty for a number.
std::string variableNumberRefusal(std::string_view text, VariableNumber::Form form);

// Why a RAW field is refused, said after its text ("'1e-400' is too small ..."); empty for a
// value. The command line and the bench refuse in these words alike.
std::string rawValueRefusal(const RawValueText& read);

// The words for a number too large or too small for a double, said after the number's text.
inline constexpr const char* TooLargeForADouble =
    "is too large for a 64-bit float, whose largest finite value is about 1.8e308";
inline constexpr const char* TooSmallForADouble =
    "is too small for a 64-bit float, whose smallest non-zero value is about 4.9e-324: it "
    "would be read as 0";

// A VALUE field: the number and the unit word after it, as parts of the text read.
struct DialValueText {
    enum class Fault {
        None,
        NotANumber,   // the text does not begin with a number
        NotFinite,    // the number is infinite, not a number, or beyond a double's range
        NotAUnitWord, // what follows the number is not letters alone
    };
    Fault fault = Fault::NotANumber;
    double value = 0;
    std::string_view number; // the text of the number, empty when there is none
    std::string_view unit;   // the unit word, empty when none follows
};
DialValueText readDialValue(std::string_view text);

// Whether `text` is letters alone, as a unit word is (the empty word included).
bool isUnitWord(std::string_view text);

} // namespace panelhost::dialvalue
