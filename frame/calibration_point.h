// One point of a needle's calibration, in pixels of the gauge frame. Shared by the modules and
// the artwork generator, so it holds plain numbers only.
#pragma once

#include <stdint.h>

struct CalibrationPoint {
    int32_t x;
    int32_t y;
    double dialValue;
};

struct Pivot {
    int32_t x;
    int32_t y;
};
