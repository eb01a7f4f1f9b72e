/*
 * Reads the fields of the dial-value language with from_chars, maps each outcome to a fault, and
 * words the refusal for each fault. Variable numbers are read 64 bits wide so a value past 32 bits
 * is told apart from no number; raw values must fill the whole text and be finite; dial values
 * take the leading number and leave what follows, after spaces, as a unit word.
 */
#include "dialvalue/dial_value_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace panelhost::dialvalue {

VariableNumber readVariableNumber(std::string_view text) {
    // "0x" alone is too short to count as hex: it reads as decimal 0, stops at 'x', and so is
    // NotANumber.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string_view digits = hex ? text.substr(2) : text;
    // Read wider than 32 bits, so that a number too large is told from no number at all.
    uint64_t id = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), id, hex ? 16 : 10);
    const bool whole = !digits.empty() && end == digits.data() + digits.size();
    // "4294967296" fits in 64 bits but exceeds UINT32_MAX; "99999999999999999999" overflows
    // from_chars itself. Both give TooLarge.
    if (error == std::errc::result_out_of_range ||
        (whole && error == std::errc() && id > UINT32_MAX)) {
        return {VariableNumber::Form::TooLarge, 0};
    }
    // A sign such as "-5" gives invalid_argument for an unsigned read, so it is NotANumber, as is
    // "12ab".
    if (error != std::errc() || !whole) {
        return {VariableNumber::Form::NotANumber, 0};
    }
    return {VariableNumber::Form::Number, static_cast<uint32_t>(id)};
}

std::string variableNumberRefusal(std::string_view text, VariableNumber::Form form) {
    // NotANumber breaks out to the message after the switch, so any value not named in a case gets
    // that message too.
    switch (form) {
    case VariableNumber::Form::Number:
        return {};
    case VariableNumber::Form::TooLarge:
        return "'" + std::string(text) + "' does not fit in 32 bits, as a variable number must";
    case VariableNumber::Form::NotANumber:
        break;
    }
    return "'" + std::string(text) +
           "' is not a variable number; write it in decimal (135) or hexadecimal (0x87)";
}

std::string rawValueRefusal(const RawValueText& read) {
    switch (read.fault) {
    case RawValueText::Fault::None:
        return {};
    case RawValueText::Fault::TooLarge:
        return TooLargeForADouble;
    case RawValueText::Fault::TooSmall:
        return TooSmallForADouble;
    case RawValueText::Fault::NotFinite:
        return "is not a finite number";
    case RawValueText::Fault::NotANumber:
        break;
    }
    return "is not a number; write the raw value like 16384, 9600.5 or 1.2e4";
}

// The empty text passes, so a value with no unit is accepted here.
bool isUnitWord(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

RawValueText readRawValue(std::string_view text) {
    RawValueText read;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), read.value);
    // "12abc" stops short of the end and "+5" or " 5" gives invalid_argument; each is NotANumber.
    // "inf" and "nan" parse and are caught below as NotFinite.
    if (text.empty() || end != text.data() + text.size() || error == std::errc::invalid_argument) {
        return {RawValueText::Fault::NotANumber, 0};
    }
    // "1e999" reads through strtod as infinity, giving TooLarge; "1e-400" gives TooSmall. The copy
    // supplies the terminating null a string_view lacks.
    if (error == std::errc::result_out_of_range) {
        // from_chars says out of range both ways; strtod tells which (infinity for too large).
        const std::string copy(text);
        return {std::isinf(std::strtod(copy.c_str(), nullptr)) ? RawValueText::Fault::TooLarge
                                                               : RawValueText::Fault::TooSmall,
                0};
    }
    if (!std::isfinite(read.value)) {
        return {RawValueText::Fault::NotFinite, 0};
    }
    // RawValueText starts at NotANumber, so success must be set explicitly.
    read.fault = RawValueText::Fault::None;
    return read;
}

DialValueText readDialValue(std::string_view text) {
    DialValueText read;
    // "2400rpm" reads 2400 and stops at 'r'; "25 inHg" stops at the space.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), read.value);
    if (error == std::errc::invalid_argument) {
        read.fault = DialValueText::Fault::NotANumber;
        return read;
    }
    // Kept before the finiteness test so a NotFinite message can quote just the number, not its
    // unit.
    read.number = text.substr(0, static_cast<size_t>(end - text.data()));
    if (error == std::errc::result_out_of_range || !std::isfinite(read.value)) {
        read.fault = DialValueText::Fault::NotFinite;
        return read;
    }
    std::string_view unit = text.substr(read.number.size());
    // Only spaces are skipped; an all-space rest gives npos, clamped to the size, so the unit is
    // empty.
    unit.remove_prefix(std::min(unit.find_first_not_of(' '), unit.size()));
    read.unit = unit;
    // "2400 rpm x" leaves "rpm x", whose space makes it NotAUnitWord.
    read.fault = isUnitWord(unit) ? DialValueText::Fault::None : DialValueText::Fault::NotAUnitWord;
    return read;
}

} // namespace panelhost::dialvalue
