// The gauge's mouse list: records that nest rectangles, each possibly naming a tooltip. The host
// checks the nesting, sizes the outermost rectangle from the dial and finds the tooltip under
// the pointer.
#pragma once

#include "host/needle.h"
#include "host/record_format.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace panelhost {

struct MouseRectRecord {
    uint32_t address = 0;
    uint32_t kind = 0;
    int32_t x = 0, y = 0, width = 0, height = 0;
    int32_t cursorShape = 0;
    uint32_t tooltipId = 0, eventMask = 0, eventCode = 0, clickRoutine = 0, routineData = 0;

    bool opens() const { return kind == recordFormat::MouseParentOpen; }
};

struct MouseArea {
    int32_t x = 0, y = 0, width = 0, height = 0;
    uint32_t tooltipId = 0;
    size_t record = 0; // index of its opening record
    std::vector<MouseArea> inner;
};

// The list as records in order up to and including the end record, or the first grammar fault:
//   list = group, ListEnd;  group = ParentOpen, group..., ParentClose.
struct ParsedMouseList {
    std::vector<MouseRectRecord> records;
    std::optional<MouseArea> outermost;
    std::string fault; // empty when the grammar holds

    bool valid() const { return fault.empty() && outermost.has_value(); }
};
ParsedMouseList parseMouseList(std::vector<MouseRectRecord> records);

// The tooltip shown at (x, y) of the gauge frame: the innermost rectangle there that names one.
// The outermost rectangle, when its box has no extent, takes the dial's loaded size. Returns 0
// when no rectangle there names a tooltip.
uint32_t tooltipAt(const MouseArea& outermost, PixelPoint dialSize, int32_t x, int32_t y);

} // namespace panelhost
