#include "rpm_value.h"

#include "../frame/gauge_definition.h"
#include "../frame/panel_services.h"
#include "calibration.h"

GAUGE_RECORD constinit ModuleVar Eng1RpmScaler = {.variableId = 154};
GAUGE_RECORD constinit ModuleVar Eng2RpmScaler = {.variableId = 189};

namespace {

// Both engines' routines in one; they differ only in the scaler record.
GAUGE_INLINE double rpmValue(const ModuleVar* tachometer, ModuleVar* scaler) {
    // The raw reading is taken before the host is asked for anything.
    const double raw = tachometer->value;
    lookup_var(scaler);
    // (raw / 16384) * (scaler / 4): both divisions are by powers of two, so this is
    // raw * scaler / 65536 rounded once, computed as one product and an exact scaling. Where the
    // product would overflow or fall below the normal range, either form lies far beyond a stop
    // with the same sign, so the clamped result is the same for every input.
    const double rpm = raw * readFresh(scaler->value) * (1.0 / 65536.0);
    return clampToStops(rpm, dualtach::MinRpm, dualtach::MaxRpm);
}

} // namespace

double __stdcall Eng1RpmValue(const ModuleVar* tachometer) {
    return rpmValue(tachometer, &Eng1RpmScaler);
}

double __stdcall Eng2RpmValue(const ModuleVar* tachometer) {
    return rpmValue(tachometer, &Eng2RpmScaler);
}
