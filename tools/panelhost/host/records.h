// The module's records as the host reads them out of emulated memory, through the layout in
// layout.h. Reads are bounded: a pointer that leads outside mapped memory, a cycle in the
// element tree or a list without an end is a RecordError naming the record and the address.
#pragma once

#include "emulator/emulator.h"
#include "host/mouse_list.h"
#include "host/needle.h"

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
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
};

// Every element reachable from the root through child lists, root first, depth first, each
// parent before its children, siblings in list order.
std::vector<ElementRecord> readElementTree(const Emulator& cpu, uint32_t root);

struct GaugeHeaderRecord {
    uint32_t address = 0;
    std::array<uint32_t, 22> words{}; // all 88 bytes
    std::array<uint8_t, 16> nameBytes{};
    std::string name;
    std::vector<uint32_t> elementList; // entries before the null end

    uint32_t word(uint32_t offset) const { return words[offset / 4]; }
};
GaugeHeaderRecord readGaugeHeader(const Emulator& cpu, uint32_t address);

// Records from `address` up to the first end record (at most 256).
std::vector<MouseRectRecord> readMouseRecords(const Emulator& cpu, uint32_t address);

} // namespace panelhost
