// The panel system's side of the PanelServices table: where the table lives, what each of its
// words does when a module calls it, and what the host remembers of those calls.
//
// Every word of the table holds a trap address that encodes the word and the table's
// generation. The host can replace the table at any time (a new generation in another slot); a
// call that arrives through an older generation came through a table address or a routine
// address the module kept instead of re-reading ImportTable, and is recorded as a violation.
#pragma once

#include "emulator/emulator.h"
#include "host/mouse_list.h"
#include "host/records.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

class PeImage;

// Host memory, outside any module image.
namespace hostmemory {
inline constexpr uint32_t Data = 0x00100000, DataSize = 0x4000;
inline constexpr uint32_t TableSlots = Data, TableSlotSize = 0x400, TableSlotCount = 8;
inline constexpr uint32_t TableWords = TableSlotSize / 4;
inline constexpr uint32_t LoadedBitmaps = Data + 0x2000, LoadedBitmapCount = 64;
inline constexpr uint32_t Stack = 0x00200000, StackSize = 0x40000;
// Trap addresses stay unmapped: module code can call them but never read or write them.
inline constexpr uint32_t TrapBase = 0x7F000000, TrapEnd = 0x80000000;
inline constexpr uint32_t TrapGenerations = (TrapEnd - TrapBase) / TableSlotSize;
} // namespace hostmemory

enum class TableReplacement {
    Never,
    BeforeEachRoutine, // a new table before every routine the host calls
    AfterEveryService, // and again after every service call, within routines
};

struct ServiceCall {
    ServiceWord word{};
    std::string name;
    std::vector<uint32_t> arguments;
    uint32_t caller = 0; // the call instruction
    std::string routine; // the module routine the host was running
    bool staleTable = false;
};

// What the host saw module code do that the panel system forbids it.
enum class ViolationKind {
    CallThroughReplacedTable, // a service called through a table the host had replaced
    WriteToOwnImage,          // a store into the module's own image
    WriteToHostMemory,        // a store into the host's services tables and records
};

struct Violation {
    ViolationKind kind;
    std::string routine; // where it happened
    std::string detail;
};

struct DialState {
    bool installed = false;
    uint32_t loadedRecord = 0; // the host record written to loadedImage
    PixelPoint size;           // from the dial bitmap resource
    std::string bitmapFault;   // why the size is 0, 0 when it is
};

struct MouseState {
    uint32_t list = 0, header = 0, sizeAddress = 0;
    PixelPoint size;
    ParsedMouseList parsed;
    bool registered = false;
};

class PanelServices {
public:
    PanelServices(Emulator& cpu, const PeImage& image, uint32_t importTable);

    // Writes a first table and stores its address in ImportTable.
    void connect();
    // A fresh table in the next slot, its address stored in ImportTable; the old one keeps
    // its traps so that a kept address is caught.
    void replaceTable();
    uint32_t tableAddress() const;
    void setReplacement(TableReplacement replacement) { replacement_ = replacement; }
    TableReplacement replacement() const { return replacement_; }

    // The trap address of `word` in the current table.
    uint32_t trapAddress(uint32_t word) const;

    // Simulator variables that lookup_var and the update serve; unset ones read as
    // `unsetValue` (0 unless chosen otherwise).
    void setVariable(uint32_t id, double value) { variables_[id] = value; }
    void setUnsetValue(double value) { unsetValue_ = value; }
    double variable(uint32_t id) const;
    const std::map<uint32_t, double>& variables() const { return variables_; }
    // Every variable the module has been served, through an update or lookup_var: what a user's
    // settings can be checked against.
    const std::set<uint32_t>& variablesRead() const { return variablesRead_; }

    // The module routine now running, for the call log and violation reports.
    void setRoutine(std::string routine) { routine_ = std::move(routine); }
    const std::string& routine() const { return routine_; }

    // Runs after a service has done its work, before control returns to the module.
    std::function<void(const ServiceCall&)> afterService;
    // The panel's work on element_list_update (needle values and placement).
    std::function<void(uint32_t dial)> onUpdate;

    // Service calls of the routines now running; a finished routine's are in its RoutineRun.
    const std::vector<ServiceCall>& calls() const { return calls_; }
    void truncateCalls(size_t size) { calls_.resize(std::min(size, calls_.size())); }
    std::vector<Violation>& violations() { return violations_; }
    const std::vector<Violation>& violations() const { return violations_; }

    const DialState& dial() const { return dial_; }
    const std::optional<MouseState>& mouse() const { return mouse_; }

private:
    TrapOutcome serve(const Trap& trap);
    TrapOutcome perform(ServiceWord word, const std::vector<uint32_t>& args);
    void installElements(uint32_t root);

    Emulator& cpu_;
    const PeImage& image_;
    uint32_t importTable_;
    uint32_t generation_ = 0;
    TableReplacement replacement_ = TableReplacement::AfterEveryService;
    std::map<uint32_t, double> variables_;
    mutable std::set<uint32_t> variablesRead_;
    double unsetValue_ = 0;
    std::string routine_;
    std::vector<ServiceCall> calls_;
    std::vector<Violation> violations_;
    DialState dial_;
    std::optional<MouseState> mouse_;
};

} // namespace panelhost
