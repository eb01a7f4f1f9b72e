#include "manifold_value.h"

#include "../frame/gauge_definition.h"
#include "gauge_data.h"

namespace {

GAUGE_INLINE double manifoldValue(const ModuleVar* pressure) {
    return clampToStops(pressure->value / dualpres::RawDivisor, dualpres::LowerStop,
                        dualpres::UpperStop);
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
