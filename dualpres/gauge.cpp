// The twin manifold-pressure gauge: the needles hang from the dial as a chain, the right needle
// (engine 2) below the dial and the left needle (engine 1) below it, both about the same pivot.
#include "../frame/gauge_definition.h"
#include "gauge_data.h"
#include "manifold_value.h"

extern NeedleElement LeftNeedle;
extern NeedleElement RightNeedle;

GAUGE_RECORD constinit char GaugeName[16] = DUALPRES_GAUGE_NAME;

GAUGE_RECORD constinit ElementHeader* GaugeElements[2] = {&Dial.header, nullptr};

GAUGE_RECORD constinit ElementHeader* DialChildren[2] = {&RightNeedle.header, nullptr};

GAUGE_RECORD constinit ElementHeader* RightNeedleChildren[2] = {&LeftNeedle.header, nullptr};

GAUGE_RECORD constinit StaticImageElement Dial = {.header = dialHeader(DialChildren)};

GAUGE_RECORD constinit auto LeftCalibration = calibrationTable(dualpres::LeftScale);
GAUGE_RECORD constinit auto RightCalibration = calibrationTable(dualpres::RightScale);

GAUGE_RECORD constinit NeedleElement RightNeedle = {
    .header = needleHeader(dualpres::NeedlePivot, RightNeedleChildren),
    .variable = {.variableId = dualpres::RightNeedleVariable},
    .valueRoutine = Eng2ManifoldValue,
    .calibrationTable = RightCalibration.entries,
    .calibrationCount = RightCalibration.count,
    .maxTurnRate = NeedleTurnRate,
};

// Hung below the right needle, yet its pivot stays in the gauge frame like every anchor.
GAUGE_RECORD constinit NeedleElement LeftNeedle = {
    .header = needleHeader(dualpres::NeedlePivot, nullptr),
    .variable = {.variableId = dualpres::LeftNeedleVariable},
    .valueRoutine = Eng1ManifoldValue,
    .calibrationTable = LeftCalibration.entries,
    .calibrationCount = LeftCalibration.count,
    .maxTurnRate = NeedleTurnRate,
};

// An outermost rectangle sized by the host from the dial's loaded size, with no tooltip, around
// one that states the dial's extent outright and shows the gauge's tooltip.
GAUGE_RECORD constinit MouseRect GaugeMouseList[5] = {
    {.kind = MouseRectKind::ParentOpen, .box = {0, 0, 0, 0}, .cursorShape = NoCursor},
    {.kind = MouseRectKind::ParentOpen,
     .box = {0, 0, dualpres::DialWidth, dualpres::DialHeight},
     .cursorShape = NoCursor,
     .tooltipId = dualpres::TooltipId},
    mouseRectClose(),
    mouseRectClose(),
    mouseListEnd(),
};
