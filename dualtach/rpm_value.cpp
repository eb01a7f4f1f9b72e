#include "rpm_value.h"

#include "../frame/gauge_definition.h"
#include "../frame/panel_services.h"
#include "gauge_data.h"

GAUGE_RECORD constinit ModuleVar Eng1RpmScaler = {.variableId = dualtach::LeftScalerVariable};
GAUGE_RECORD constinit ModuleVar Eng2RpmScaler = {.variableId = dualtach::RightScalerVariable};

namespace {

// What the x87 instructions read from memory: they take no immediate operands.
const uint16_t DoubleArithmetic = DoubleArithmeticControl;
const double RawDivisor = dualtach::RawDivisor;
const double ScalerDivisor = dualtach::ScalerDivisor;
const double LowerStop = dualtach::LowerStop;
const double UpperStop = dualtach::UpperStop;

// Both engines' routines in one; they differ only in the scaler record.
GAUGE_INLINE double rpmValue(const ModuleVar* tachometer, ModuleVar* scaler) {
    // The raw reading is copied before the host is asked for anything, as plain bits: no x87
    // instruction runs under the host's control word.
    uint64_t reading;
    __builtin_memcpy(&reading, &tachometer->value, sizeof reading);
    lookup_var(scaler);

    // Both divisions are by powers of two, exact in a register, but a quotient that is
    // subnormal or 0 in 64 bits is not: each goes through memory to be rounded as a double
    // (once, from its exact value). A reading so small that its quotient is 0 must make
    // 0 * infinity, not infinity, with an infinite scaler; and the reverse. The product needs
    // no such rounding: where its 64-bit value would overflow, underflow or be subnormal, the
    // register's lies on the same side of the stops, and between them it is the 64-bit product.
    // The scaler is read from its record by the asm itself, after lookup_var has refreshed it.
    double result, resultSlot;
    X87Environment hostEnvironment;
    __asm__("fnstenv %[hostEnvironment]\n\t" // the host's x87 state, exceptions masked
            "fldcw %[doubleArithmetic]\n\t"
            "fldl %[lowerStop]\n\t"
            "fldl %[reading]\n\t"
            "fdivl %[rawDivisor]\n\t"
            "fstpl %[reading]\n\t" // the reading's quotient, rounded as a double
            "fldl %[reading]\n\t"
            "fldl %[scaler]\n\t"
            "fdivl %[scalerDivisor]\n\t"
            "fstpl %[reading]\n\t"          // the scaler's quotient, likewise, in the same slot
            "fmull %[reading]\n\t"          // rpm
            GAUGE_X87_CLAMP_TO_STOPS        // ST0: the result
            "fstpl %[resultSlot]\n\t"       // exactly a double; the stack empty
            "fldenv %[hostEnvironment]\n\t" // the host's x87 state, exactly as it was
            "fldl %[resultSlot]"            // the result again: raises nothing
            : "=t"(result), [hostEnvironment] "=m"(hostEnvironment), [resultSlot] "=m"(resultSlot),
              [reading] "+m"(reading)
            : [doubleArithmetic] "m"(DoubleArithmetic), [scaler] "m"(scaler->value),
              [rawDivisor] "m"(RawDivisor), [scalerDivisor] "m"(ScalerDivisor),
              [lowerStop] "m"(LowerStop), [upperStop] "m"(UpperStop)
            : "st(1)", "st(2)", "cc");
    return result;
}

} // namespace

double __stdcall Eng1RpmValue(const ModuleVar* tachometer) {
    return rpmValue(tachometer, &Eng1RpmScaler);
}

double __stdcall Eng2RpmValue(const ModuleVar* tachometer) {
    return rpmValue(tachometer, &Eng2RpmScaler);
}
