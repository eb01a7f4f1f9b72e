// The needles' value routines: raw manifold pressure to inches of mercury.
#pragma once

#include "../frame/records.h"

double __stdcall Eng1ManifoldValue(const ModuleVar* pressure);
double __stdcall Eng2ManifoldValue(const ModuleVar* pressure);
