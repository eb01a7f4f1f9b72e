#include "manifold_value.h"

#include "../frame/gauge_definition.h"
#include "gauge_data.h"

namespace {

// What the x87 instructions read from memory: they take no immediate operands.
const uint16_t DoubleArithmetic = DoubleArithmeticControl;
const double RawDivisor = dualpres::RawDivisor;
const double LowerStop = dualpres::LowerStop;
const double UpperStop = dualpres::UpperStop;

// The quotient needs no rounding through memory: where a 64-bit quotient would be subnormal or
// zero, the register's is as tiny, and both go to the lower stop; a divisor above 1 cannot make
// one overflow. Between the stops the register holds exactly the 64-bit quotient.
GAUGE_INLINE double manifoldValue(const ModuleVar* pressure) {
    double result, resultSlot;
    X87Environment hostEnvironment;
    __asm__("fnstenv %[hostEnvironment]\n\t" // the host's x87 state, exceptions masked
            "fldcw %[doubleArithmetic]\n\t"
            "fldl %[lowerStop]\n\t"
            "fldl %[raw]\n\t"
            "fdivl %[rawDivisor]\n\t"       // the pressure in inches of mercury, rounded once
            GAUGE_X87_CLAMP_TO_STOPS        // ST0: the result
            "fstpl %[resultSlot]\n\t"       // exactly a double; the stack empty
            "fldenv %[hostEnvironment]\n\t" // the host's x87 state, exactly as it was
            "fldl %[resultSlot]"            // the result again: raises nothing
            : "=t"(result), [hostEnvironment] "=m"(hostEnvironment), [resultSlot] "=m"(resultSlot)
            : [doubleArithmetic] "m"(DoubleArithmetic), [raw] "m"(pressure->value),
              [rawDivisor] "m"(RawDivisor), [lowerStop] "m"(LowerStop), [upperStop] "m"(UpperStop)
            : "st(1)", "cc");
    return result;
}

} // namespace

// The two routines are the same; each needle names its own, so they must stay two routines
// (the build keeps the compiler and linker from folding them into one).
double __stdcall Eng1ManifoldValue(const ModuleVar* pressure) {
    return manifoldValue(pressure);
}
double __stdcall Eng2ManifoldValue(const ModuleVar* pressure) {
    return manifoldValue(pressure);
}
