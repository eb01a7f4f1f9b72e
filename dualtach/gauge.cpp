// The twin tachometer: one dial with the left needle (engine 1) and the right needle (engine 2)
// as its two children, both turning about the same pivot.
#include "../frame/gauge_definition.h"
#include "gauge_data.h"
#include "rpm_value.h"

extern NeedleElement LeftNeedle;
extern NeedleElement RightNeedle;

GAUGE_RECORD constinit char GaugeName[16] = DUALTACH_GAUGE_NAME;

GAUGE_RECORD constinit ElementHeader* GaugeElements[2] = {&Dial.header, nullptr};

GAUGE_RECORD constinit ElementHeader* DialChildren[3] = {&LeftNeedle.header, &RightNeedle.header,
                                                         nullptr};

GAUGE_RECORD constinit StaticImageElement Dial = {.header = dialHeader(DialChildren)};

GAUGE_RECORD constinit auto LeftCalibration = calibrationTable(dualtach::LeftScale);
GAUGE_RECORD constinit auto RightCalibration = calibrationTable(dualtach::RightScale);

GAUGE_RECORD constinit NeedleElement LeftNeedle = {
    .header = needleHeader(dualtach::NeedlePivot, nullptr),
    .variable = {.variableId = dualtach::LeftNeedleVariable},
    .valueRoutine = Eng1RpmValue,
    .calibrationTable = LeftCalibration.entries,
    .calibrationCount = LeftCalibration.count,
    .maxTurnRate = NeedleTurnRate,
};

GAUGE_RECORD constinit NeedleElement RightNeedle = {
    .header = needleHeader(dualtach::NeedlePivot, nullptr),
    .variable = {.variableId = dualtach::RightNeedleVariable},
    .valueRoutine = Eng2RpmValue,
    .calibrationTable = RightCalibration.entries,
    .calibrationCount = RightCalibration.count,
    .maxTurnRate = NeedleTurnRate,
};

// One rectangle, sized by the host from the dial's loaded size, showing the gauge's tooltip.
GAUGE_RECORD constinit MouseRect GaugeMouseList[3] = {
    {.kind = MouseRectKind::ParentOpen,
     .box = {0, 0, 0, 0},
     .cursorShape = NoCursor,
     .tooltipId = dualtach::TooltipId},
    mouseRectClose(),
    mouseListEnd(),
};
