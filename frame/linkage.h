// The records through which the host finds the gauge and hands over its panel services.
#pragma once

#include "records.h"

#pragma pack(push, 4)

using ModuleRoutine = void(__stdcall*)();
using InstallRoutine = void(__stdcall*)(uint32_t resourceHandle);
using GenerateRoutine = void(__stdcall*)(uint32_t phase);

// Two-word entries ended by a pair of zeros. The host writes the address of its PanelServices
// table into the panel-services entry before it calls any gauge routine.
struct ImportEntry {
    uint32_t entryId{};
    const uintptr_t* tableAddress{};
};
inline constexpr uint32_t PanelServicesEntry = 0x0F;

struct ImportTableRecord {
    ImportEntry panelServices{};
    ImportEntry end{};
};
static_assert(sizeof(ImportTableRecord) == 16);
static_assert(offsetof(ImportTableRecord, panelServices) + offsetof(ImportEntry, tableAddress) ==
              4);

// What the host expects of every module built on this frame: the Linkage record's module
// identifier, the header version and the gauge's default size on the panel, in millimetres.
inline constexpr uint32_t LinkageModuleId = 0x13;
inline constexpr uint32_t GaugeHeaderVersion = 610;
inline constexpr uint32_t GaugeDefaultSize = 100;

struct GaugeHeader {
    uint32_t headerVersion{};
    const char* gaugeName{};
    ElementHeader* const* elementList{}; // the dial, then null
    ModuleRoutine queryRoutine{};
    InstallRoutine installRoutine{};
    ModuleRoutine initializeRoutine{};
    ModuleRoutine updateRoutine{};
    GenerateRoutine generateRoutine{};
    ModuleRoutine drawRoutine{};
    ModuleRoutine killRoutine{};
    uint32_t reserved{};
    uint32_t defaultSize{}; // millimetres
    uint32_t hostWords[10]{};
};
static_assert(sizeof(GaugeHeader) == 88);
static_assert(offsetof(GaugeHeader, gaugeName) == 4);
static_assert(offsetof(GaugeHeader, elementList) == 8);
static_assert(offsetof(GaugeHeader, queryRoutine) == 12);
static_assert(offsetof(GaugeHeader, installRoutine) == 16);
static_assert(offsetof(GaugeHeader, initializeRoutine) == 20);
static_assert(offsetof(GaugeHeader, updateRoutine) == 24);
static_assert(offsetof(GaugeHeader, generateRoutine) == 28);
static_assert(offsetof(GaugeHeader, drawRoutine) == 32);
static_assert(offsetof(GaugeHeader, killRoutine) == 36);
static_assert(offsetof(GaugeHeader, reserved) == 40);
static_assert(offsetof(GaugeHeader, defaultSize) == 44);
static_assert(offsetof(GaugeHeader, hostWords) == 48);

struct LinkageRecord {
    uint32_t moduleId{};
    ModuleRoutine initRoutine{};
    ModuleRoutine deinitRoutine{};
    uint32_t reserved[3]{};
    const GaugeHeader* gaugeList[2]{}; // one gauge, then null
};
static_assert(sizeof(LinkageRecord) == 32);
static_assert(offsetof(LinkageRecord, initRoutine) == 4);
static_assert(offsetof(LinkageRecord, deinitRoutine) == 8);
static_assert(offsetof(LinkageRecord, reserved) == 12);
static_assert(offsetof(LinkageRecord, gaugeList) == 24);

#pragma pack(pop)

// The two exports. C linkage keeps their names undecorated in both compilers' ABIs.
extern "C" {
extern ImportTableRecord ImportTable;
extern LinkageRecord Linkage;
}

// The module's one gauge header, built by the frame over the gauge's own records.
extern GaugeHeader Gauge;

// Routines the host calls are small, and the value routines are counted by the instruction: the
// helpers they are written with are always inlined, whatever the build optimises for.
#ifdef _MSC_VER
#define GAUGE_INLINE __forceinline
#else
#define GAUGE_INLINE inline __attribute__((always_inline))
#endif

// Reads a field that someone other than this code may have changed: the compiler must load it
// at this point and may not fold or cache it.
template <typename T> GAUGE_INLINE T readFresh(const T& field) {
    return *static_cast<const volatile T*>(&field);
}
