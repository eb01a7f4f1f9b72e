// What each gauge supplies to the frame, and the helpers its record definitions use.
#pragma once

#include "calibration_point.h"
#include "linkage.h"

// Defined by the gauge: its name, its element list (the dial, then null), the dial itself and
// its mouse list. The frame's header and lifecycle routines are built over them.
extern char GaugeName[16];
extern ElementHeader* GaugeElements[2];
extern StaticImageElement Dial;
extern MouseRect GaugeMouseList[];

template <uint32_t Count> struct CalibrationTable {
    static constexpr uint32_t count = Count;
    NonlinearityEntry entries[Count];
};

// A calibration table as the host reads it, built from the gauge's calibration points.
template <uint32_t Count>
constexpr CalibrationTable<Count> calibrationTable(const CalibrationPoint (&points)[Count]) {
    CalibrationTable<Count> table{};
    for (uint32_t i = 0; i < Count; ++i) {
        table.entries[i].point = {points[i].x, points[i].y};
        table.entries[i].dialValue = points[i].dialValue;
    }
    return table;
}

// The dial: the root of the element tree, its pixel grid the gauge frame.
constexpr ElementHeader dialHeader(ElementHeader* const* children) {
    return {
        .elementKind = ElementKind::StaticImage,
        .bitmapId = DialBitmap,
        .anchor = {0, 0},
        .bitmapAnchor = {0, 0},
        .ownerGauge = &Gauge,
        .children = children,
        .drawFlags = DialDrawFlags,
    };
}

// A needle turning about the pivot. The needle bitmap points right along row 6 from its
// left edge, which is its own pivot.
constexpr ElementHeader needleHeader(Pivot pivot, ElementHeader* const* children) {
    return {
        .elementKind = ElementKind::Needle,
        .bitmapId = NeedleBitmap,
        .anchor = {pivot.x, pivot.y},
        .bitmapAnchor = {0, 6},
        .ownerGauge = &Gauge,
        .children = children,
        .drawFlags = NeedleDrawFlags,
    };
}

// The value routines compute in x87 instructions only: the panel system runs on processors of
// its era that have no SSE, where one SSE2 instruction would stop the host with an invalid
// opcode. The x87 control word is the host's and may hold any precision, rounding or mask, so
// each routine computes under its own and puts the host's back before it returns.
// Its own: 53-bit precision, so that every operation rounds as in 64-bit doubles, round to
// nearest, all exceptions masked.
inline constexpr uint16_t DoubleArithmeticControl = 0x027F;

// The status word is the host's too. Its exception flags are sticky: those our arithmetic
// raises (inexact on most divisions, invalid for a signalling NaN, denormal operand, underflow)
// would outlive the call, and a host that unmasks one (as some run-time libraries unmask
// invalid, zero divide and overflow) would trap at its own next x87 instruction, after our
// routine had returned. So a routine stores the host's whole x87 environment with fnstenv
// (control word, status word with the host's own flags, tag word; it also masks every
// exception), computes, stores its result to memory, which empties the stack, loads the host's
// environment back exactly as it was with fldenv, and loads its result again. The calling
// convention hands a routine an empty x87 stack, so the environment is all of the host's x87
// state it touches; the result is a stop or a normal number between them, so loading it raises
// no exception under any control word (where it may be subnormal as a double, it goes through
// memory as 80 bits, below). The 28 bytes fnstenv stores in 32-bit protected mode:
struct X87Environment {
    uint8_t bytes[28];
};

// The registers still reach beyond a double's exponent range at 53-bit precision: a step whose
// 64-bit result would be subnormal, zero or infinite is held in a register as a normal number,
// rounded to 53 significant bits. Storing it as a double would round it a second time, to the
// subnormal grid, and where the first rounding lands on the midpoint of two subnormal neighbours
// the second (ties to even) can take the wrong one. Where a subnormal step can decide a result
// (the lower stop lets it through, or a quotient that is 0 in 64 bits meets an infinite factor),
// the routine rounds it once at a double's own place instead: it divides by the divisor times
// 2^15360, or multiplies by a factor so scaled, both exact scalings, which puts a result in a
// double's subnormal range into the register's own denormal range (2^-1022 * 2^-15360 is the
// register's smallest normal number), rounded there to the same binary places; multiplying by
// 2^15360 again is exact, and gives exactly the 64-bit result (or, beyond a double's range, a
// number above every stop).
inline constexpr int X87SubnormalScale = 15360;

// An 80-bit x87 value in memory, as fldt loads and fstpt stores it: the scaled constants, which
// a double cannot hold, and a result that may be subnormal as a double (fldl of one raises the
// denormal-operand exception, fldt of an 80-bit value raises nothing).
struct X87Extended {
    uint8_t bytes[10];
};

// value * 2^scale as an 80-bit number: value a positive finite double, and the product within
// the 80-bit normal range.
constexpr X87Extended x87Extended(double value, int scale) {
    const uint64_t bits = __builtin_bit_cast(uint64_t, value);
    const int biasedExponent = static_cast<int>(bits >> 52 & 0x7FF);
    uint64_t significand = bits & ((uint64_t{1} << 52) - 1);
    int exponent = biasedExponent - 1023; // of significand's top bit, once it is at bit 63
    if (biasedExponent != 0) {
        significand = (significand | uint64_t{1} << 52) << 11;
    } else { // subnormal: significand * 2^-1074
        exponent = -1074 + 63;
        while (!(significand >> 63)) {
            significand <<= 1;
            --exponent;
        }
    }
    const uint32_t field = static_cast<uint32_t>(exponent + scale + 16383);
    X87Extended result{};
    for (int i = 0; i < 8; ++i) {
        result.bytes[i] = static_cast<uint8_t>(significand >> 8 * i);
    }
    result.bytes[8] = static_cast<uint8_t>(field);
    result.bytes[9] = static_cast<uint8_t>(field >> 8);
    return result;
}

// The encodings by the x87 format: 1 (exponent field 0x3FFF, integer bit set), 2^15360, 144 *
// 2^15360 (0x9 << 60: 1.001b * 2^7), and the smallest subnormal double, normalised.
constexpr bool x87ExtendedIs(X87Extended value, uint64_t significand, uint16_t field) {
    for (int i = 0; i < 8; ++i) {
        if (value.bytes[i] != static_cast<uint8_t>(significand >> 8 * i)) {
            return false;
        }
    }
    return value.bytes[8] == static_cast<uint8_t>(field) &&
           value.bytes[9] == static_cast<uint8_t>(field >> 8);
}
static_assert(x87ExtendedIs(x87Extended(1, 0), 0x8000000000000000, 0x3FFF));
static_assert(x87ExtendedIs(x87Extended(1, X87SubnormalScale), 0x8000000000000000, 0x7BFF));
static_assert(x87ExtendedIs(x87Extended(144, X87SubnormalScale), 0x9000000000000000, 0x7C06));
static_assert(x87ExtendedIs(x87Extended(0x1p-1074, X87SubnormalScale), 0x8000000000000000,
                            0x3FFF - 1074 + X87SubnormalScale));

// The stops, as x87 text for a value routine's asm, which names the upper stop's memory operand
// upperStop: on entry ST0 holds the value and ST1 the lower stop; on exit ST0 holds the result
// and nothing else is left. The result is a stop, loaded from a double, or a value between the
// stops, a normal number rounded to 53 bits: exactly a double either way, as the host may read
// all 80 bits of ST0. Anything not at or above
// the lower stop, a value that is not a number included, gives the lower stop; then anything
// above the upper stop gives the upper stop. Taken in this order the tests give what the upper
// test first would (the lower stop lies below the upper one), and the value is never NaN at the
// second. fucomi and fcmov choose without a branch, so every path runs the same instructions;
// fucomi rather than fcomi, as a quiet NaN is no invalid operation here.
#define GAUGE_X87_CLAMP_TO_STOPS                                                                   \
    "fucomi %%st(1), %%st\n\t" /* below the lower stop or unordered: CF */                         \
    "fcmovb %%st(1), %%st\n\t" /* ... takes the lower stop */                                      \
    "fstp %%st(1)\n\t"                                                                             \
    "fldl %[upperStop]\n\t"                                                                        \
    "fucomi %%st(1), %%st\n\t"  /* the upper stop not below the value: CF clear */                 \
    "fcmovnb %%st(1), %%st\n\t" /* ... takes the value */                                          \
    "fstp %%st(1)\n\t"
