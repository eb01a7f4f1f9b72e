// A 32-bit x86 CPU that runs module code as a process runs it: memory with protections, routine
// calls in the 32-bit Windows standard convention, the x87 and SSE control registers a routine
// finds and leaves, the x87 state a value routine returns in, an instruction budget with an
// exact count, traps for calls that leave module code, watched memory ranges, every instruction
// run decoded once, and CPU exceptions (those a process gets for privileged and I/O
// instructions included) and hlt as outcomes of a call.
// The emulator library stays behind this interface; nothing above it sees the library's types.
#pragma once

#include "emulator/instruction_decoder.h"
#include "emulator/x87.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace panelhost {

// A call into the emulator library failed: names the call and gives the library's reason.
class EmulatorError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Protection : uint32_t { None = 0, Read = 1, Write = 2, Execute = 4 };
constexpr Protection operator|(Protection a, Protection b) {
    return static_cast<Protection>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr bool has(Protection set, Protection flag) {
    return (static_cast<uint32_t>(set) & static_cast<uint32_t>(flag)) != 0;
}
inline constexpr Protection ReadOnly = Protection::Read;
inline constexpr Protection ReadWrite = Protection::Read | Protection::Write;
inline constexpr Protection ReadExecute = Protection::Read | Protection::Execute;

inline constexpr uint32_t PageSize = 0x1000;

enum class Access { Read, Write, Fetch };
const char* accessName(Access access); // "read", "write", "fetch"

// An access the CPU could not make: unmapped memory, or mapped memory without the right.
struct MemoryFault {
    Access access = Access::Read;
    uint32_t address = 0;
    uint32_t size = 0;
    uint32_t instruction = 0; // address of the instruction that made the access
    bool mapped = false;      // true: a protection fault
    std::string describe() const;
};

// A store by emulated code into a watched range (stores made by the host never show up here).
struct WatchedWrite {
    uint32_t instruction = 0;
    uint32_t address = 0;
    uint32_t size = 0;
    uint64_t value = 0;
};

// Execution reached a trap address: a call into the host. The return address is at `stack`,
// the first argument word at stack + 4.
struct Trap {
    uint32_t address = 0;
    uint32_t stack = 0;
    uint32_t returnAddress = 0;
    uint32_t caller = 0; // the call instruction
};

// What the host does after serving a trap: return to the caller removing `argumentBytes`
// (the standard convention's callee clean-up), or end the whole call with a reason.
struct TrapOutcome {
    bool resume = true;
    uint32_t argumentBytes = 0;
    uint32_t eax = 0;
    std::string stopReason;

    static TrapOutcome returnRemoving(uint32_t argumentBytes) {
        return {true, argumentBytes, 0, {}};
    }
    static TrapOutcome stop(std::string reason) { return {false, 0, 0, std::move(reason)}; }
};
using TrapHandler = std::function<TrapOutcome(const Trap&)>;

// MXCSR as a process starts with it: every SSE exception masked, round to nearest.
inline constexpr uint32_t DefaultMxcsr = 0x1F80;
// Flush-to-zero. The emulator library (Unicorn 2.0.1) does not apply it to SSE results, so a call
// under it would show no processor's behaviour for SSE code: calls refuse it. (The library also
// flushes x87 stores under it; those are the host FPU's own here, which ignores MXCSR.)
inline constexpr uint32_t MxcsrFlushToZero = 0x8000;
inline constexpr uint32_t MxcsrDenormalsAreZero = 0x0040;

struct CallOptions {
    // Instructions before the call counts as runaway. For an outermost call this is also the
    // budget of everything it causes: the instructions of calls nested in its traps count too.
    uint64_t budget = 100'000;
    // Traps (service calls) one outermost call may take, nested calls' traps included.
    uint32_t maxTraps = 256;
    X87Precision precision = X87Precision::Extended;
    // The x87 control word the routine finds; by default `precision`, rounding to nearest and
    // every exception masked.
    std::optional<uint16_t> x87ControlWord;
    // The MXCSR the routine finds (rounding, denormals-are-zero, masks); never flush-to-zero.
    uint32_t mxcsr = DefaultMxcsr;
};

enum class CallEnd {
    Returned,        // came back to the return sentinel
    BudgetExhausted, // still running when the budget ran out
    MemoryFault,     // an access the memory map does not allow
    Stopped,         // a trap handler ended the call, or the host refused to go on
    CpuException,    // the CPU raised an exception (divide error, invalid opcode, ...)
    Halted,          // a hlt instruction
};
const char* callEndName(CallEnd end);

// A CPU exception or interrupt raised by emulated code.
struct CpuException {
    uint32_t vector = 0;      // 0 divide error, 3 breakpoint, 6 invalid opcode, 13 GP, ...
    uint32_t instruction = 0; // the instruction that raised it
    // That instruction's bytes, fewer when unreadable; for an instruction the CPU could not
    // decode (its length unknown), the first 8 bytes from its address.
    std::vector<uint8_t> bytes;
    bool lengthKnown = true;
    std::string text;  // the instruction as the decoder reads it ("cli"), empty when it cannot
    std::string cause; // why a process gets this fault for it, for a privileged instruction
    std::string name() const;         // "divide error (#DE, vector 0)"
    std::string bytesText() const;    // " (cc)", or "" when there are none
    std::string textAndCause() const; // ": cli, needs I/O privilege ...", or "" without a text
    std::string describe() const;
};

// Where execution is, kept current by the emulator for whoever must report a death of the
// process that the emulator library caused (the library aborts on some encodings before any
// hook runs). Plain data, so that it can live in memory shared with another process.
struct ExecutionTrace {
    char routine[120] = {};       // what the host is running, set by the host
    uint32_t routineAddress = 0;  // innermost call's routine
    uint32_t resumedAt = 0;       // where emulation last (re)started
    uint32_t lastInstruction = 0; // the last instruction that began to run
    uint32_t depth = 0;           // nesting of calls
    uint64_t instructions = 0;    // run since the outermost call began
};

struct Registers {
    uint32_t eax = 0, ecx = 0, edx = 0, ebx = 0, esp = 0, ebp = 0, esi = 0, edi = 0, eip = 0;
};

struct CallResult {
    CallEnd end = CallEnd::Returned;
    uint64_t instructions = 0; // executed by this call itself, not by calls nested in its traps
    uint64_t totalInstructions = 0; // by this call and every call nested in its traps
    uint32_t traps = 0;             // traps taken by this call and its nested calls
    Registers registers;            // at the end
    Registers initial; // when the routine was entered (esp points at the return address)
    Float80 st0;
    uint16_t fpuStatus = 0;
    uint16_t fpuControl = 0;
    uint16_t fpuTag = 0; // two bits a register, 3 empty: 0xFFFF for an empty x87 stack
    uint32_t mxcsr = 0;
    std::optional<MemoryFault> fault;
    std::optional<CpuException> exception;
    uint32_t haltedAt = 0; // the hlt instruction, for Halted
    std::string stopReason;

    bool returned() const { return end == CallEnd::Returned; }
    // Bytes of arguments the routine removed: esp after return minus esp before the call's
    // arguments were pushed, relative to the pushed argument words.
    uint32_t argumentBytesRemoved() const { return registers.esp - initial.esp - 4; }
    int x87Depth() const { return x87StackDepth(fpuStatus); }
};

// An instruction module code ran: the first call that ran it, and what it is.
struct ExecutedInstruction {
    uint32_t address = 0;
    uint32_t routine = 0; // the routine of the innermost call that first ran it
    std::vector<uint8_t> bytes;
    DecodedInstruction instruction;
};

// An address as the reports print it: "0x1000207c".
std::string hexWord(uint32_t value);

class Emulator {
public:
    Emulator();
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // Pages: address and size are rounded out to whole pages.
    void map(uint32_t address, uint32_t size, Protection protection);
    void protect(uint32_t address, uint32_t size, Protection protection);
    bool isMapped(uint32_t address, uint32_t size) const;

    void write(uint32_t address, std::span<const uint8_t> bytes);
    std::vector<uint8_t> read(uint32_t address, uint32_t size) const;
    uint32_t readWord(uint32_t address) const;
    int32_t readInt(uint32_t address) const;
    double readDouble(uint32_t address) const;
    void writeWord(uint32_t address, uint32_t value);
    void writeDouble(uint32_t address, double value);

    // Maps the stack calls run on; it grows down from base + size.
    void setStack(uint32_t base, uint32_t size);

    // Fetches from [begin, end) go to the handler instead of faulting. The range stays
    // unmapped, so nothing there can be read or written.
    void setTrapRange(uint32_t begin, uint32_t end, TrapHandler handler);

    // Calls `observer` for every store that emulated code makes into [begin, end).
    void watchWrites(uint32_t begin, uint32_t end,
                     std::function<void(const WatchedWrite&)> observer);

    // Calls `routine` with the words pushed right to left and a return address no code owns.
    // Re-entrant from a trap handler: the interrupted call's registers are saved and restored
    // and the nested call runs on the stack below it.
    CallResult call(uint32_t routine, std::span<const uint32_t> arguments,
                    const CallOptions& options = {});

    // Where returns land: an address outside every map.
    static constexpr uint32_t ReturnSentinel = 0xFFFFF000;
    // Calls nested deeper than this (module code calling the host calling module code ...)
    // end as Stopped: a module that recurses through the host cannot exhaust our own stack.
    static constexpr int MaxNesting = 8;
    // Stack kept free below a nested call's frame, and above the stack's lowest address.
    static constexpr uint32_t NestedFrameGap = 256, StackReserve = 0x1000;

    // Every instruction module code has run on this emulator, in address order, each address
    // once (or once for each version of bytes it held when it ran), up to the first
    // MaxRecordedInstructions; whether no more ran.
    std::vector<ExecutedInstruction> executedInstructions() const;
    bool recordedEveryInstruction() const;
    // A gauge module runs a few hundred; the record of a module that runs far more stays bounded.
    static constexpr size_t MaxRecordedInstructions = 65536;

    // Moves everything to a new engine of the library: the pages with their protection and
    // bytes, the registers, the hooks. The library keeps a little memory for every run of an
    // engine until the engine is closed, so a gauge that runs for days renews its engine now
    // and then. Not inside a call.
    void renew();

    // Keeps `trace` current from now on (nullptr: no trace). The trace must outlive the calls.
    void setTrace(ExecutionTrace* trace);
    ExecutionTrace* trace() const;
    // The trace every emulator created from now on in this process keeps current: a process
    // that runs module code for another one names the page they share.
    static void setProcessTrace(ExecutionTrace* trace);

private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
};

} // namespace panelhost
