#include "emulator/x87.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>

namespace panelhost {

int significandBits(X87Precision precision) {
    switch (precision) {
    case X87Precision::Single:
        return 24;
    case X87Precision::Double:
        return 53;
    case X87Precision::Extended:
        return 64;
    }
    return 64;
}

uint16_t controlWord(X87Precision precision) {
    // Bits 8-9: 00 single, 10 double, 11 extended; 0x7F masks every exception, as fninit does.
    switch (precision) {
    case X87Precision::Single:
        return 0x007F;
    case X87Precision::Double:
        return 0x027F;
    case X87Precision::Extended:
        return 0x037F;
    }
    return 0x037F;
}

uint16_t controlWord(X87Precision precision, RoundingMode rounding) {
    return static_cast<uint16_t>(controlWord(precision) | static_cast<uint16_t>(rounding) << 10);
}

const char* roundingName(RoundingMode mode) {
    switch (mode) {
    case RoundingMode::Nearest:
        return "round to nearest";
    case RoundingMode::Down:
        return "round down";
    case RoundingMode::Up:
        return "round up";
    case RoundingMode::TowardZero:
        return "round toward zero";
    }
    return "?";
}

std::optional<double> Float80::exactDouble() const {
    const bool negative = (signExponent & 0x8000) != 0;
    const int exponentField = signExponent & 0x7FFF;
    const bool integerBit = (significand >> 63) != 0;
    const double sign = negative ? -1.0 : 1.0;

    if (exponentField == 0 && significand == 0) {
        return sign * 0.0;
    }
    if (exponentField == 0x7FFF) {
        if (!integerBit) {
            return std::nullopt; // pseudo-infinity / pseudo-NaN
        }
        const uint64_t fraction = significand << 1;
        if (fraction == 0) {
            return sign * std::numeric_limits<double>::infinity();
        }
        // A double NaN keeps the top 52 fraction bits; the 11 below must be zero.
        if ((fraction & 0xFFE) != 0) {
            return std::nullopt;
        }
        const uint64_t bits =
            (negative ? (uint64_t{1} << 63) : 0) | (uint64_t{0x7FF} << 52) | (fraction >> 12);
        return std::bit_cast<double>(bits);
    }
    if (!integerBit) {
        return std::nullopt; // unnormal or extended denormal: both outside a double's range
    }
    // value = significand * 2^(e - 63); a double holds it if at most 53 significant bits
    // remain, the top bit is within range and the lowest set bit is no finer than 2^-1074.
    const int e = exponentField - 16383;
    const int trailing = std::countr_zero(significand);
    const int lowestBitExponent = e - 63 + trailing;
    if (e > 1023 || 64 - trailing > 53 || lowestBitExponent < -1074) {
        return std::nullopt;
    }
    return sign * std::ldexp(static_cast<double>(significand >> trailing), lowestBitExponent);
}

std::string Float80::hex() const {
    char text[40];
    std::snprintf(text, sizeof text, "0x%04x:%016llx", signExponent,
                  static_cast<unsigned long long>(significand));
    return text;
}

} // namespace panelhost
