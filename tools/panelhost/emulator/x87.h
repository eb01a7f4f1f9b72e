// The x87 values panelhost reads back from module code: the 80-bit register contents and the
// precision-control setting a routine runs under.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace panelhost {

// The precision-control field of the x87 control word: how many significand bits arithmetic
// rounds to. A host may leave any of them set when it calls a module.
enum class X87Precision { Single, Double, Extended };

// The rounding-control field, of the x87 control word (bits 10-11) and of MXCSR (bits 13-14)
// alike.
enum class RoundingMode { Nearest, Down, Up, TowardZero };
inline constexpr RoundingMode allRoundingModes[] = {RoundingMode::Nearest, RoundingMode::Down,
                                                    RoundingMode::Up, RoundingMode::TowardZero};
const char* roundingName(RoundingMode mode); // "round toward zero"

int significandBits(X87Precision precision);  // 24, 53 or 64
uint16_t controlWord(X87Precision precision); // all exceptions masked, round to nearest
uint16_t controlWord(X87Precision precision, RoundingMode rounding);
inline constexpr X87Precision allPrecisions[] = {X87Precision::Single, X87Precision::Double,
                                                 X87Precision::Extended};

// An 80-bit extended value as the register holds it: explicit integer bit, 15-bit exponent.
struct Float80 {
    uint64_t significand = 0;
    uint16_t signExponent = 0;

    // The IEEE double with exactly this value, or nothing when the register holds more
    // precision or range than a double has (or an unnormal / pseudo encoding). A NaN maps to a
    // NaN only when its payload fits.
    std::optional<double> exactDouble() const;
    std::string hex() const; // "0x3fff:8000000000000000"
};

// The x87 status word's TOP field counts down from 0 as values are pushed; after a routine that
// returns one value on a reset FPU it is 7, so the stack depth is (8 - TOP) % 8.
inline int x87StackDepth(uint16_t statusWord) {
    return (8 - ((statusWord >> 11) & 7)) % 8;
}

} // namespace panelhost
