// The byte layout of the records a gauge module shares with the panel system, as the host reads
// them. Written from the host's side, independent of any module's own declarations, so that a
// module whose compiler laid a record out differently shows up as a faulty module.
#pragma once

#include "host/record_format.h"

#include <cstdint>

namespace panelhost::layout {

// Exported as ordinal 2: lists the module's gauges.
namespace linkage {
inline constexpr uint32_t moduleId = 0, initRoutine = 4, deinitRoutine = 8, reserved = 12,
                          gaugeList = 24, size = 32;
} // namespace linkage

// Exported as ordinal 1: (entryId, tableAddress) pairs ended by a zero pair.
namespace importTable {
inline constexpr uint32_t entryId = 0, tableAddress = 4, endEntryId = 8, endTableAddress = 12,
                          size = 16;
} // namespace importTable

namespace gaugeHeader {
inline constexpr uint32_t headerVersion = 0, gaugeName = 4, elementList = 8, queryRoutine = 12,
                          installRoutine = 16, initializeRoutine = 20, updateRoutine = 24,
                          generateRoutine = 28, drawRoutine = 32, killRoutine = 36, reserved = 40,
                          defaultSize = 44, hostWords = 48, size = 88;
inline constexpr uint32_t RoutineCount = 7; // query to kill, in this order
} // namespace gaugeHeader

// The first 60 bytes of every element.
namespace element {
inline constexpr uint32_t kind = 0, bitmapId = 4, anchorX = 8, anchorY = 12, lastAnchor = 16,
                          bitmapAnchorX = 24, bitmapAnchorY = 28, ownerGauge = 32, backLink = 36,
                          children = 40, failureRecord = 44, drawFlags = 48, specialFlags = 52,
                          reserved = 56, headerSize = 60;
} // namespace element

namespace staticImage {
inline constexpr uint32_t loadedImage = 60, hostArea = 64, size = 80;
}

namespace needle {
inline constexpr uint32_t variable = 60, valueRoutine = 88, zeroArea = 92, calibrationTable = 112,
                          calibrationCount = 116, maxTurnRate = 120, hostArea = 124, size = 224;
}

namespace moduleVar {
inline constexpr uint32_t variableId = 0, hostPointer = 4, valueType = 8, value = 12,
                          previousValue = 20, size = 28;
}

namespace calibrationEntry {
inline constexpr uint32_t pointX = 0, pointY = 4, dialValue = 8, hostWords = 16, size = 24;
}

namespace mouseRect {
inline constexpr uint32_t kind = 0, boxX = 4, boxY = 8, boxWidth = 12, boxHeight = 16,
                          cursorShape = 20, tooltipId = 24, eventMask = 28, eventCode = 32,
                          clickRoutine = 36, routineData = 40, size = 44;
} // namespace mouseRect

// The host's own record of a loaded bitmap; the module reads only the size, 4 bytes in.
namespace loadedBitmap {
inline constexpr uint32_t bitmapId = 0, width = 4, height = 8, size = 16;
}

} // namespace panelhost::layout
