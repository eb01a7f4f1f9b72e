// The needles' value routines: raw tachometer reading and the engine's scaler to rpm.
#pragma once

#include "../frame/records.h"

double __stdcall Eng1RpmValue(const ModuleVar* tachometer);
double __stdcall Eng2RpmValue(const ModuleVar* tachometer);

// One free-standing scaler variable per engine, refreshed through lookup_var on every call.
extern ModuleVar Eng1RpmScaler;
extern ModuleVar Eng2RpmScaler;
