// The byte layout of the records a gauge module shares with the panel system, as the host reads
// them. Written from the host's side, independent of any module's own declarations, so that a
// module whose compiler laid a record out differently shows up as a faulty module.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace panelhost::layout {

// Exported as ordinal 2: lists the module's gauges.
namespace linkage {
inline constexpr uint32_t moduleId = 0, initRoutine = 4, deinitRoutine = 8, reserved = 12,
                          gaugeList = 24, size = 32;
inline constexpr uint32_t ExpectedModuleId = 0x13;
} // namespace linkage

// Exported as ordinal 1: (entryId, tableAddress) pairs ended by a zero pair.
namespace importTable {
inline constexpr uint32_t entryId = 0, tableAddress = 4, endEntryId = 8, endTableAddress = 12,
                          size = 16;
inline constexpr uint32_t PanelServicesEntry = 0x0F;
} // namespace importTable

namespace gaugeHeader {
inline constexpr uint32_t headerVersion = 0, gaugeName = 4, elementList = 8, queryRoutine = 12,
                          installRoutine = 16, initializeRoutine = 20, updateRoutine = 24,
                          generateRoutine = 28, drawRoutine = 32, killRoutine = 36, reserved = 40,
                          defaultSize = 44, hostWords = 48, size = 88;
inline constexpr uint32_t ExpectedVersion = 610;
inline constexpr uint32_t NameArraySize = 16;
} // namespace gaugeHeader

// The first 60 bytes of every element.
namespace element {
inline constexpr uint32_t kind = 0, bitmapId = 4, anchorX = 8, anchorY = 12, lastAnchor = 16,
                          bitmapAnchorX = 24, bitmapAnchorY = 28, ownerGauge = 32, backLink = 36,
                          children = 40, failureRecord = 44, drawFlags = 48, specialFlags = 52,
                          reserved = 56, headerSize = 60;
inline constexpr uint32_t StaticImageKind = 0, NeedleKind = 1;
inline constexpr uint32_t FlagBlackTransparent = 0x0001;
inline constexpr uint32_t DialFlags = 0x4001, NeedleFlags = 0x4003;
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
inline constexpr uint32_t ListEnd = 0, ParentOpen = 1, ParentClose = 3;
inline constexpr int32_t NoCursor = -1;
} // namespace mouseRect

// The host's own record of a loaded bitmap; the module reads only the size, 4 bytes in.
namespace loadedBitmap {
inline constexpr uint32_t bitmapId = 0, width = 4, height = 8, size = 16;
}

// Records start on 8-byte boundaries.
inline constexpr uint32_t RecordAlignment = 8;

// Bitmap resources, type 2; the elements name theirs by id (bitmapId).
inline constexpr uint32_t BitmapResourceType = 2;

} // namespace panelhost::layout

namespace panelhost {

// Words of the PanelServices table that modules call.
enum class ServiceWord : uint32_t {
    element_list_query = 24,
    element_list_install = 25,
    element_list_initialize = 26,
    element_list_update = 27,
    element_list_generate = 28,
    element_list_plot = 29,
    element_list_kill = 31,
    mouse_list_install = 32,
    mouse_list_register = 33,
    mouse_list_unregister = 34,
    lookup_var = 40,
};

struct ServiceDescription {
    ServiceWord word;
    std::string_view name;
    uint32_t argumentCount;
};

inline constexpr ServiceDescription servedServices[] = {
    {ServiceWord::element_list_query, "element_list_query", 1},
    {ServiceWord::element_list_install, "element_list_install", 2},
    {ServiceWord::element_list_initialize, "element_list_initialize", 1},
    {ServiceWord::element_list_update, "element_list_update", 1},
    {ServiceWord::element_list_generate, "element_list_generate", 2},
    {ServiceWord::element_list_plot, "element_list_plot", 1},
    {ServiceWord::element_list_kill, "element_list_kill", 1},
    {ServiceWord::mouse_list_install, "mouse_list_install", 3},
    {ServiceWord::mouse_list_register, "mouse_list_register", 2},
    {ServiceWord::mouse_list_unregister, "mouse_list_unregister", 2},
    {ServiceWord::lookup_var, "lookup_var", 1},
};

inline std::optional<ServiceDescription> describeService(uint32_t word) {
    for (const auto& service : servedServices) {
        if (static_cast<uint32_t>(service.word) == word) {
            return service;
        }
    }
    return std::nullopt;
}

} // namespace panelhost
