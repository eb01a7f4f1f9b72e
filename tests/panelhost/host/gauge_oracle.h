// What each gauge's value routines must return, computed here in IEEE double arithmetic by the
// published steps, and the inputs that exercise them: the tests hold every run of a value
// routine, emulated or on the real CPU, to these bit for bit.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <vector>

namespace panelhost::oracle {

inline constexpr double inf = std::numeric_limits<double>::infinity();

// The dial's stops: above the upper stop gives it; anything not at or above the lower stop,
// a NaN included, gives the lower stop.
inline double clampToStops(double x, double lower, double upper) {
    if (x > upper) {
        return upper;
    }
    if (!(x >= lower)) {
        return lower;
    }
    return x;
}

inline double rpm(double raw, double scaler) {
    return clampToStops((raw / 16384.0) * (scaler / 4.0), 500.0, 3500.0);
}

inline double manifoldPressure(double raw) {
    return clampToStops(raw / 1040.0, 5.0, 40.0);
}

// Needle variable -> the scaler variable its routine asks the host for (0: none).
inline const std::map<uint32_t, uint32_t> scalerOf = {{135, 154}, {170, 189}, {152, 0}, {187, 0}};

inline bool isTachometerNeedle(uint32_t variable) {
    return variable == 135 || variable == 170;
}

inline double expected(uint32_t variable, double raw, double scaler) {
    return isTachometerNeedle(variable) ? rpm(raw, scaler) : manifoldPressure(raw);
}

struct Input {
    double raw;
    double scaler; // the engine's scaler variable; unused by the manifold-pressure gauge
};

inline double fromBits(uint64_t bits) {
    return std::bit_cast<double>(bits);
}

// Values whose encodings a routine might mishandle: signed zeros, subnormals, infinities,
// quiet and signalling NaNs of both signs with payloads, the largest finite values.
inline std::vector<double> specialValues() {
    return {0.0,
            -0.0,
            fromBits(1),                   // smallest subnormal
            fromBits(0x000FFFFFFFFFFFFF),  // largest subnormal
            -fromBits(0x0000000000001234), // negative subnormal
            std::numeric_limits<double>::min(),
            inf,
            -inf,
            fromBits(0x7FF8000000000001), // quiet NaN with a payload
            fromBits(0xFFF8DEADBEEF0000), // negative quiet NaN with a payload
            fromBits(0x7FF0000000000001), // signalling NaN
            fromBits(0xFFF4000000000000), // negative signalling NaN
            std::numeric_limits<double>::max(),
            -std::numeric_limits<double>::max()};
}

// Raw readings (with the scaler 4, where the gauge has one) that come to a stop or one unit in
// the last place beside it.
inline std::vector<double> aroundStops(double rawPerUnit, double lower, double upper) {
    std::vector<double> raws;
    for (const double stop : {lower, upper}) {
        for (const double value : {std::nextafter(stop, 0.0), stop, std::nextafter(stop, inf)}) {
            raws.push_back(value * rawPerUnit);
        }
    }
    return raws;
}

// A result that is subnormal as a double, rounded twice: first to 53 bits with an exponent
// range that has room for it as a normal number (a register's), then to the subnormal grid
// (stored as a double). Where the first rounding lands on the midpoint of two subnormal
// neighbours the second, ties to even, can go to the wrong one. Scaling by 2^600 into the
// normal range and back is exact, so these give that twice-rounded value in SSE doubles, where
// the plain quotient and product are rounded once.
inline double quotientRoundedTwice(double dividend, double divisor) {
    return dividend * 0x1p600 / divisor * 0x1p-600;
}
inline double productRoundedTwice(double a, double b) {
    return a * 0x1p600 * b * 0x1p-600;
}

// Up to `count` readings whose quotient by `divisor` is subnormal and comes out wrong in the
// last place when rounded twice (none where the divisor is a power of 2: every such quotient is
// exact in 53 bits). About one subnormal quotient in 25 is one, by 144 or 1040.
inline std::vector<double> readingsRoundedTwice(double divisor, int count, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> significand(1, 2);
    std::uniform_int_distribution<int> binade(0, 3);
    std::vector<double> raws;
    for (int tries = 0; tries < 100000 && static_cast<int>(raws.size()) < count; ++tries) {
        const double raw = std::ldexp(significand(random), -1023 - binade(random)) * divisor;
        if (raw / divisor != quotientRoundedTwice(raw, divisor)) {
            raws.push_back(raw);
        }
    }
    return raws;
}

// Up to `count` readings and scalers whose quotients (each a normal number) multiply to a
// subnormal product that comes out wrong in the last place when rounded twice.
inline std::vector<Input> productsRoundedTwice(double rawDivisor, double scalerDivisor, int count,
                                               uint64_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> significand(1, 2);
    std::uniform_int_distribution<int> binade(0, 3);
    std::vector<Input> inputs;
    for (int tries = 0; tries < 100000 && static_cast<int>(inputs.size()) < count; ++tries) {
        const double raw = std::ldexp(significand(random), -1000) * rawDivisor;
        const double scaler = std::ldexp(significand(random), -24 - binade(random)) * scalerDivisor;
        const double a = raw / rawDivisor, b = scaler / scalerDivisor;
        if (a * b != productRoundedTwice(a, b)) {
            inputs.push_back({raw, scaler});
        }
    }
    return inputs;
}

inline std::vector<Input> tachometerInputs(int randomCount, uint64_t seed) {
    std::vector<Input> inputs = {
        {16384, 4 * 600},
        {16384, 2000},
        {16384, 4 * 3500},
        {2 * 16384, 4 * 3000},
        {16384, 9600},
        {0, 2400},
        {16384, 0},
        {-16384, 4 * 600},
        {-16384, -4 * 600},
        {1e300, 1e300},
        {-1e300, 1e300},
        // raw * scaler overflows while (raw / 16384) * (scaler / 4) does not
        {1e300, 1e10},
        {-1e300, 1e10},
        // raw / 16384 or scaler / 4 comes to 0 and meets infinity: not a number, the lower stop
        {5e-324, inf},
        {1e-320, inf},
        {inf, 5e-324},
        {5e-324, 1e308},
        {1e-300, 1e-300},
        {12345.678, 9876.5},
        {16384, 1e6},
    };
    for (const double raw : aroundStops(16384, 500, 3500)) {
        inputs.push_back({raw, 4});
    }
    const std::vector<double> specials = specialValues();
    for (const double raw : specials) {
        for (const double scaler : specials) {
            inputs.push_back({raw, scaler});
        }
        inputs.push_back({raw, 9600});
        inputs.push_back({16384, raw});
    }
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> raw(-2000, 40000), scaler(-100, 16000);
    for (int i = 0; i < randomCount; ++i) {
        if (i % 2 == 0) {
            inputs.push_back({raw(random), scaler(random)});
        } else {
            inputs.push_back({fromBits(random()), fromBits(random())});
        }
    }
    return inputs;
}

inline std::vector<Input> manifoldInputs(int randomCount, uint64_t seed) {
    std::vector<Input> inputs = {{-1000, 0},     {1e-10, 0},     {7 * 1040, 0},  {9.5 * 1040, 0},
                                 {10 * 1040, 0}, {20 * 1040, 0}, {25 * 1040, 0}, {30 * 1040, 0}};
    for (const double raw : aroundStops(1040, 5, 40)) {
        inputs.push_back({raw, 0});
    }
    for (const double raw : specialValues()) {
        inputs.push_back({raw, 0});
    }
    // Subnormal quotients, which the lower stop takes however they are rounded.
    for (const double raw : readingsRoundedTwice(1040, 4, seed)) {
        inputs.push_back({raw, 0});
    }
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> raw(-1000, 45000);
    for (int i = 0; i < randomCount; ++i) {
        inputs.push_back({i % 2 == 0 ? raw(random) : fromBits(random()), 0});
    }
    return inputs;
}

} // namespace panelhost::oracle
