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

// The shared clamp of every value routine: above the upper stop gives the upper stop; otherwise
// anything not at or above the lower stop, a value that is not a number included, gives the
// lower stop. Written as a maximum then a minimum in the form the SSE2 instructions take
// (the second operand wins when the first is not a number), which gives exactly those results
// for every input, the stops themselves included, without a branch. (The GNU build turns jump
// threading off, which would otherwise branch to the lower stop and skip the minimum.)
GAUGE_INLINE double clampToStops(double value, double lowerStop, double upperStop) {
    const double aboveLower = value > lowerStop ? value : lowerStop;
    return aboveLower < upperStop ? aboveLower : upperStop;
}
