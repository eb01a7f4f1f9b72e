// The byte layouts of the records the driver reads in a loaded module, as the panel system sees
// them. Written from the record tables, not from the modules' own headers, so that a layout
// mistake shared by a module and its header still shows up here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace driver {

// Members are 32-bit words only: the records align their 64-bit floats to 4, never to 8.
struct PixPoint {
    int32_t x;
    int32_t y;
};
static_assert(sizeof(PixPoint) == 8);

struct Linkage {
    uint32_t moduleId;
    uint32_t initRoutine;
    uint32_t deinitRoutine;
    uint32_t reserved[3];
    uint32_t gaugeList[2];
};
static_assert(sizeof(Linkage) == 32);
static_assert(offsetof(Linkage, initRoutine) == 4);
static_assert(offsetof(Linkage, deinitRoutine) == 8);
static_assert(offsetof(Linkage, gaugeList) == 24);

struct ImportTable {
    uint32_t entryId;
    uint32_t tableAddress;
    uint32_t endEntryId;
    uint32_t endTableAddress;
};
static_assert(sizeof(ImportTable) == 16);
static_assert(offsetof(ImportTable, tableAddress) == 4);

struct GaugeHeader {
    uint32_t headerVersion;
    uint32_t gaugeName;
    uint32_t elementList;
    uint32_t queryRoutine;
    uint32_t installRoutine;
    uint32_t initializeRoutine;
    uint32_t updateRoutine;
    uint32_t generateRoutine;
    uint32_t drawRoutine;
    uint32_t killRoutine;
    uint32_t reserved;
    uint32_t defaultSize;
    uint32_t unused[10];
};
static_assert(sizeof(GaugeHeader) == 88);
static_assert(offsetof(GaugeHeader, elementList) == 8);
static_assert(offsetof(GaugeHeader, queryRoutine) == 12);
static_assert(offsetof(GaugeHeader, killRoutine) == 36);
static_assert(offsetof(GaugeHeader, defaultSize) == 44);

struct ElementHeader {
    uint32_t elementKind;
    uint32_t bitmapId;
    PixPoint anchor;
    PixPoint lastAnchor;
    PixPoint bitmapAnchor;
    uint32_t ownerGauge;
    uint32_t backLink;
    uint32_t children;
    uint32_t failureRecord;
    uint32_t drawFlags;
    uint32_t specialFlags;
    uint32_t reserved;
};
static_assert(sizeof(ElementHeader) == 60);
static_assert(offsetof(ElementHeader, children) == 40);

struct StaticImageElement {
    ElementHeader header;
    uint32_t loadedImage;
    uint32_t unused[4];
};
static_assert(sizeof(StaticImageElement) == 80);
static_assert(offsetof(StaticImageElement, loadedImage) == 60);

struct ModuleVar {
    uint32_t variableId;
    uint32_t hostPointer;
    uint32_t valueType;
    uint32_t value[2];
    uint32_t previousValue[2];
};
static_assert(sizeof(ModuleVar) == 28);
static_assert(offsetof(ModuleVar, value) == 12);

struct NeedleElement {
    ElementHeader header;
    ModuleVar variable;
    uint32_t valueRoutine;
    uint32_t unused1[5];
    uint32_t calibrationTable;
    uint32_t calibrationCount;
    int32_t maxTurnRate;
    uint32_t unused2[25];
};
static_assert(sizeof(NeedleElement) == 224);
static_assert(offsetof(NeedleElement, variable) == 60);
static_assert(offsetof(NeedleElement, variable) + offsetof(ModuleVar, value) == 72);
static_assert(offsetof(NeedleElement, valueRoutine) == 88);
static_assert(offsetof(NeedleElement, calibrationTable) == 112);

inline constexpr uint32_t StaticImageKind = 0;
inline constexpr uint32_t NeedleKind = 1;
inline constexpr uint32_t ModuleIdValue = 0x13;
inline constexpr uint32_t PanelServicesEntry = 0x0F;
inline constexpr uint32_t DialBitmapId = 4096;

// The words of the panel-services table that the gauges call, and their argument counts.
enum ServiceWord : uint32_t {
    ElementListQuery = 24,
    ElementListInstall = 25,
    ElementListInitialize = 26,
    ElementListUpdate = 27,
    ElementListGenerate = 28,
    ElementListPlot = 29,
    ElementListKill = 31,
    MouseListInstall = 32,
    MouseListRegister = 33,
    MouseListUnregister = 34,
    LookupVar = 40,
};

} // namespace driver
