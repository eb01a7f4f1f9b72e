// What the format fixes about the values in a module's records, apart from where they lie: the
// words a module must write, the kinds an element or mouse rectangle may have, its flags. Public:
// the rules hold a module to these; where each field lies stays the host's own (layout.h).
#pragma once

#include <cstdint>

namespace panelhost::recordFormat {

inline constexpr uint32_t ModuleId = 0x13;           // Linkage's moduleId
inline constexpr uint32_t PanelServicesEntry = 0x0F; // ImportTable's one entry
inline constexpr uint32_t HeaderVersion = 610;       // the gauge header's version
inline constexpr uint32_t GaugeNameSize = 16;        // bytes of the name's array, its end included

inline constexpr uint32_t StaticImageKind = 0, NeedleKind = 1;
inline constexpr uint32_t FlagBlackTransparent = 0x0001;
inline constexpr uint32_t DialFlags = 0x4001, NeedleFlags = 0x4003;

// A mouse list: list = group, ListEnd;  group = ParentOpen, group..., ParentClose.
inline constexpr uint32_t MouseListEnd = 0, MouseParentOpen = 1, MouseParentClose = 3;
inline constexpr int32_t NoCursor = -1;

// Records start on 8-byte boundaries.
inline constexpr uint32_t RecordAlignment = 8;

// Bitmap resources, type 2; the elements name theirs by id (bitmapId).
inline constexpr uint32_t BitmapResourceType = 2;

} // namespace panelhost::recordFormat
