#include "rpm_value.h"

#include "../frame/gauge_definition.h"
#include "../frame/panel_services.h"
#include "gauge_data.h"

GAUGE_RECORD constinit ModuleVar Eng1RpmScaler = {.variableId = dualtach::LeftScalerVariable};
GAUGE_RECORD constinit ModuleVar Eng2RpmScaler = {.variableId = dualtach::RightScalerVariable};

namespace {

// Both engines' routines in one; they differ only in the scaler record.
GAUGE_INLINE double rpmValue(const ModuleVar* tachometer, ModuleVar* scaler) {
    // The raw reading is taken before the host is asked for anything, and divided at once: the
    // quotient is what waits over the call, and the multiplication after it reads it in place.
    // Both divisions are by powers of two and exact in the normal range. Kept as two: a raw
    // reading so small that its quotient comes to 0 must make 0 * infinity, not a huge product.
    const double scaledReading = tachometer->value / dualtach::RawDivisor;
    lookup_var(scaler);
    const double rpm = scaledReading * (readFresh(scaler->value) / dualtach::ScalerDivisor);
    return clampToStops(rpm, dualtach::LowerStop, dualtach::UpperStop);
}

} // namespace

double __stdcall Eng1RpmValue(const ModuleVar* tachometer) {
    return rpmValue(tachometer, &Eng1RpmScaler);
}

double __stdcall Eng2RpmValue(const ModuleVar* tachometer) {
    return rpmValue(tachometer, &Eng2RpmScaler);
}
