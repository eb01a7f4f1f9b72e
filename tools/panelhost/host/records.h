// The module's records as the host reads them out of emulated memory, through the layout in
// layout.h. Reads are bounded: a pointer that leads outside mapped memory, a cycle in the
// element tree or a list without an end is a RecordError naming the record and the address.
#pragma once

#include "emulator/emulator.h"
#include "host/mouse_list.h"
#include "host/needle.h"
#include "host/record_format.h"

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace panelhost {

class RecordError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bounds-checked reads of emulated memory.
class RecordReader {
public:
    explicit RecordReader(const Emulator& cpu) : cpu_(cpu) {}
    uint32_t word(uint32_t address, const char* what) const;
    int32_t integer(uint32_t address, const char* what) const {
        return static_cast<int32_t>(word(address, what));
    }
    double real(uint32_t address, const char* what) const;
    std::vector<uint8_t> bytes(uint32_t address, uint32_t size, const char* what) const;

private:
    const Emulator& cpu_;
};

struct NeedleFields {
    uint32_t variableId = 0, hostPointer = 0, valueType = 0;
    double value = 0, previousValue = 0;
    uint32_t valueRoutine = 0;
    std::array<uint32_t, 5> zeroArea{};
    uint32_t calibrationTable = 0, calibrationCount = 0;
    int32_t maxTurnRate = 0;
    bool hostAreaZero = true;
    std::vector<CalibrationPoint> calibration;
    bool calibrationHostWordsZero = true;
};

struct ElementRecord {
    uint32_t address = 0;
    uint32_t parent = 0; // 0 for the root
    int depth = 0;
    uint32_t kind = 0, bitmapId = 0;
    PixelPoint anchor, lastAnchor, bitmapAnchor;
    uint32_t ownerGauge = 0, backLink = 0, childList = 0, failureRecord = 0, drawFlags = 0,
             specialFlags = 0, reserved = 0;
    std::vector<uint32_t> children; // entries of the child list, without the null end
    // StaticImageElement
    uint32_t loadedImage = 0;
    bool staticHostAreaZero = true;
    // NeedleElement
    std::optional<NeedleFields> needle;

    uint32_t variableAddress() const; // the needle's own ModuleVar
    bool isStaticImage() const { return kind == recordFormat::StaticImageKind; }
    bool blackTransparent() const { return (drawFlags & recordFormat::FlagBlackTransparent) != 0; }
};

// Every element reachable from the root through child lists, root first, depth first, each
// parent before its children, siblings in list order.
std::vector<ElementRecord> readElementTree(const Emulator& cpu, uint32_t root);

// The routines a gauge header lists, in its order, each named as the host calls it.
enum class GaugeRoutine { Query, Install, Initialize, Update, Generate, Draw, Kill };
inline constexpr std::array<std::string_view, 7> gaugeRoutineNames = {
    "GaugeQuery",    "GaugeInstall", "GaugeInitialize", "GaugeUpdate",
    "GaugeGenerate", "GaugeDraw",    "GaugeKill"};

struct GaugeHeaderRecord {
    uint32_t address = 0;
    uint32_t version = 0, nameAddress = 0, elementListAddress = 0;
    std::array<uint32_t, gaugeRoutineNames.size()> routines{}; // by GaugeRoutine
    uint32_t reserved = 0;
    uint32_t defaultSize = 0; // millimetres
    std::array<uint32_t, 10> hostWords{};
    std::array<uint8_t, recordFormat::GaugeNameSize> nameBytes{};
    std::string name;
    std::vector<uint32_t> elementList; // entries before the null end

    uint32_t routine(GaugeRoutine which) const { return routines[static_cast<size_t>(which)]; }
};
GaugeHeaderRecord readGaugeHeader(const Emulator& cpu, uint32_t address);
// The name alone, read without the element list: what a command needs to name a gauge.
std::string readGaugeName(const Emulator& cpu, uint32_t header);

// Exported as Linkage: the module's routines and its one gauge.
struct LinkageRecord {
    uint32_t address = 0;
    uint32_t moduleId = 0, initRoutine = 0, deinitRoutine = 0;
    std::array<uint32_t, 3> reserved{};
    std::array<uint32_t, 2> gaugeList{}; // the gauge header, then the null end
};
LinkageRecord readLinkage(const Emulator& cpu, uint32_t address);

// Exported as ImportTable: one entry the host fills with the services table, then a null pair.
struct ImportTableRecord {
    uint32_t address = 0;
    uint32_t entryId = 0, tableAddress = 0, endEntryId = 0, endTableAddress = 0;
};
ImportTableRecord readImportTable(const Emulator& cpu, uint32_t address);

// A variable record the module hands lookup_var (a scaler): the module writes the id, the host
// the rest.
struct ModuleVarRecord {
    uint32_t address = 0;
    uint32_t variableId = 0, hostPointer = 0, valueType = 0;
    double value = 0, previousValue = 0;
};
ModuleVarRecord readModuleVar(const Emulator& cpu, uint32_t address);

// A routine the host calls, by the name it calls it by.
struct NamedRoutine {
    std::string name;
    uint32_t address = 0;
};

// Records from `address` up to the first end record (at most 256).
std::vector<MouseRectRecord> readMouseRecords(const Emulator& cpu, uint32_t address);

} // namespace panelhost
