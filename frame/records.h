// Records that the host reads and partly writes: drawing elements, simulator variables,
// calibration points and mouse rectangles. Their byte layouts are fixed by the host, so every
// type is followed by the proof of its size and offsets.
#pragma once

#include <stddef.h>
#include <stdint.h>

static_assert(sizeof(void*) == 4, "gauge records are laid out for a 32-bit module");

// Every record that the module defines starts on an 8-byte boundary; the host relies on it.
#define GAUGE_RECORD alignas(8)

// The host aligns members to 4 bytes, never 8: the doubles of a ModuleVar sit at 12 and 20.
#pragma pack(push, 4)

struct PixPoint {
    int32_t x{};
    int32_t y{};
};
static_assert(sizeof(PixPoint) == 8);

enum class ElementKind : uint32_t { StaticImage = 0, Needle = 1 };

// Image flags. Pure black of a bitmap whose element carries bit 0 is not drawn; the artwork
// marks with it what lies outside the bezel and the needle's shank. Bits 1 and 14 are the
// host's, set as the host expects for each element kind.
inline constexpr uint32_t FlagBlackTransparent = 0x0001;
inline constexpr uint32_t DialDrawFlags = FlagBlackTransparent | 0x4000;
inline constexpr uint32_t NeedleDrawFlags = FlagBlackTransparent | 0x0002 | 0x4000;

// Bitmap resources; both needles of a gauge draw the same one.
inline constexpr uint32_t DialBitmap = 4096;
inline constexpr uint32_t NeedleBitmap = 8192;

struct GaugeHeader;

// The first 60 bytes of every element.
struct ElementHeader {
    ElementKind elementKind{};
    uint32_t bitmapId{};
    PixPoint anchor{};       // where bitmapAnchor is placed; a needle's pivot on the dial
    PixPoint lastAnchor{};   // the host's
    PixPoint bitmapAnchor{}; // pixel of the element's own bitmap placed on anchor
    const GaugeHeader* ownerGauge{};
    uint32_t backLink{};
    ElementHeader* const* children{}; // null-terminated list, or null when there are none
    uint32_t failureRecord{};
    uint32_t drawFlags{};
    uint32_t specialFlags{};
    uint32_t reserved{};
};
static_assert(sizeof(ElementHeader) == 60);
static_assert(offsetof(ElementHeader, bitmapId) == 4);
static_assert(offsetof(ElementHeader, anchor) == 8);
static_assert(offsetof(ElementHeader, lastAnchor) == 16);
static_assert(offsetof(ElementHeader, bitmapAnchor) == 24);
static_assert(offsetof(ElementHeader, ownerGauge) == 32);
static_assert(offsetof(ElementHeader, backLink) == 36);
static_assert(offsetof(ElementHeader, children) == 40);
static_assert(offsetof(ElementHeader, failureRecord) == 44);
static_assert(offsetof(ElementHeader, drawFlags) == 48);
static_assert(offsetof(ElementHeader, specialFlags) == 52);
static_assert(offsetof(ElementHeader, reserved) == 56);

// The host's record of a loaded bitmap. Only the position of the size is known: 4 bytes in.
struct LoadedBitmap {
    uint32_t hostWord{};
    PixPoint size{};
};
static_assert(offsetof(LoadedBitmap, size) == 4);

struct StaticImageElement {
    ElementHeader header{};
    const LoadedBitmap* loadedImage{}; // written by the host during element_list_install
    uint32_t hostWords[4]{};
};
static_assert(sizeof(StaticImageElement) == 80);
static_assert(offsetof(StaticImageElement, loadedImage) == 60);

// A simulator variable handed over by the host; the module sets only variableId.
struct ModuleVar {
    uint32_t variableId{};
    uint32_t hostPointer{};
    uint32_t valueType{};
    double value{};
    double previousValue{};
};
static_assert(sizeof(ModuleVar) == 28);
static_assert(offsetof(ModuleVar, valueType) == 8);
static_assert(offsetof(ModuleVar, value) == 12);
static_assert(offsetof(ModuleVar, previousValue) == 20);

// One calibration point: where the needle points when it shows dialValue.
struct NonlinearityEntry {
    PixPoint point{};
    double dialValue{};
    uint32_t hostWords[2]{};
};
static_assert(sizeof(NonlinearityEntry) == 24);
static_assert(offsetof(NonlinearityEntry, dialValue) == 8);
static_assert(offsetof(NonlinearityEntry, hostWords) == 16);

// Turns the needle's raw variable into a dial value between the table's stops; the result
// comes back in ST0 under the 32-bit standard convention.
using ValueRoutine = double(__stdcall*)(const ModuleVar* variable);

struct NeedleElement {
    ElementHeader header{};
    ModuleVar variable{};
    ValueRoutine valueRoutine{};
    uint32_t zero[5]{};
    const NonlinearityEntry* calibrationTable{};
    uint32_t calibrationCount{};
    int32_t maxTurnRate{}; // degrees per second
    uint32_t hostWords[25]{};
};
static_assert(sizeof(NeedleElement) == 224);
static_assert(offsetof(NeedleElement, variable) == 60);
static_assert(offsetof(NeedleElement, variable) + offsetof(ModuleVar, value) == 72);
static_assert(offsetof(NeedleElement, valueRoutine) == 88);
static_assert(offsetof(NeedleElement, calibrationTable) == 112);
static_assert(offsetof(NeedleElement, calibrationCount) == 116);
static_assert(offsetof(NeedleElement, maxTurnRate) == 120);
static_assert(offsetof(NeedleElement, hostWords) == 124);

// The same rate limit for every needle.
inline constexpr int32_t NeedleTurnRate = 360;

// Mouse list: list = group, ListEnd; group = ParentOpen, group..., ParentClose.
enum class MouseRectKind : uint32_t { ListEnd = 0, ParentOpen = 1, ParentClose = 3 };

struct MouseBox {
    int32_t x{};
    int32_t y{};
    int32_t width{};
    int32_t height{};
};

// No rectangle of these gauges asks for a cursor of its own.
inline constexpr int32_t NoCursor = -1;

struct MouseRect {
    MouseRectKind kind{};
    MouseBox box{};
    int32_t cursorShape{};
    uint32_t tooltipId{};
    uint32_t eventMask{};
    uint32_t eventCode{};
    uint32_t clickRoutine{};
    uint32_t routineData{};
};
static_assert(sizeof(MouseRect) == 44);
static_assert(offsetof(MouseRect, box) == 4);
static_assert(offsetof(MouseRect, cursorShape) == 20);
static_assert(offsetof(MouseRect, tooltipId) == 24);
static_assert(offsetof(MouseRect, eventMask) == 28);
static_assert(offsetof(MouseRect, eventCode) == 32);
static_assert(offsetof(MouseRect, clickRoutine) == 36);
static_assert(offsetof(MouseRect, routineData) == 40);

#pragma pack(pop)

// Closing and end records carry no cursor and nothing else.
inline constexpr MouseRect mouseRectClose() {
    return {.kind = MouseRectKind::ParentClose, .cursorShape = NoCursor};
}
inline constexpr MouseRect mouseListEnd() {
    return {.kind = MouseRectKind::ListEnd, .cursorShape = NoCursor};
}
