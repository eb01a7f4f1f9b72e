#include "emulator/emulator.h"

#include "emulator/x87_replay.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>

namespace panelhost {

static_assert(static_cast<uint32_t>(Protection::Read) == UC_PROT_READ);
static_assert(static_cast<uint32_t>(Protection::Write) == UC_PROT_WRITE);
static_assert(static_cast<uint32_t>(Protection::Execute) == UC_PROT_EXEC);

namespace {

// Every status the library returns passes through here; a failure names the call.
void check(uc_err status, const char* call) {
    if (status != UC_ERR_OK) {
        throw EmulatorError(std::string("emulator: ") + call + " failed: " + uc_strerror(status));
    }
}

uint32_t pageFloor(uint64_t address) {
    return static_cast<uint32_t>(address & ~uint64_t{PageSize - 1});
}
uint64_t pageCeil(uint64_t address) {
    return (address + PageSize - 1) & ~uint64_t{PageSize - 1};
}

// hlt, with any prefixes before it.
bool isHlt(const std::vector<uint8_t>& bytes) {
    if (bytes.empty() || bytes.back() != 0xF4) {
        return false;
    }
    return std::all_of(bytes.begin(), bytes.end() - 1, [](uint8_t b) {
        return b == 0x66 || b == 0x67 || b == 0xF0 || b == 0xF2 || b == 0xF3 || b == 0x26 ||
               b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65;
    });
}

// The trace new engines keep current (Emulator::setProcessTrace).
ExecutionTrace* processTrace = nullptr;

struct EngineCloser {
    void operator()(uc_engine* uc) const { uc_close(uc); }
};
struct ContextFree {
    void operator()(uc_context* context) const { uc_context_free(context); }
};

} // namespace

std::string hexWord(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

const char* accessName(Access access) {
    switch (access) {
    case Access::Read:
        return "read";
    case Access::Write:
        return "write";
    case Access::Fetch:
        return "fetch";
    }
    return "?";
}

const char* callEndName(CallEnd end) {
    switch (end) {
    case CallEnd::Returned:
        return "returned";
    case CallEnd::BudgetExhausted:
        return "ran out of its instruction budget";
    case CallEnd::MemoryFault:
        return "memory fault";
    case CallEnd::Stopped:
        return "stopped by the host";
    case CallEnd::CpuException:
        return "CPU exception";
    case CallEnd::Halted:
        return "halted";
    }
    return "?";
}

std::string CpuException::name() const {
    static const char* const names[] = {
        "divide error (#DE",
        "debug exception (#DB",
        "non-maskable interrupt (NMI",
        "breakpoint (#BP",
        "overflow (#OF",
        "bound range exceeded (#BR",
        "invalid opcode (#UD",
        "device not available (#NM",
        "double fault (#DF: no handler for another exception, such as a general-protection fault",
        "coprocessor segment overrun (",
        "invalid TSS (#TS",
        "segment not present (#NP",
        "stack-segment fault (#SS",
        "general protection (#GP",
        "page fault (#PF",
        "reserved exception (",
        "x87 floating-point error (#MF",
        "alignment check (#AC",
        "machine check (#MC",
        "SIMD floating-point exception (#XM",
    };
    const std::string number = "vector " + std::to_string(vector) + ")";
    if (vector < std::size(names)) {
        const std::string named = names[vector];
        return named + (named.back() == '(' ? "" : ", ") + number;
    }
    return "software interrupt " + std::to_string(vector) + " (int " + std::to_string(vector) + ")";
}

std::string CpuException::bytesText() const {
    if (bytes.empty()) {
        return "";
    }
    std::string listed = lengthKnown ? " (" : " (bytes from there: ";
    for (size_t i = 0; i < bytes.size(); ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
        listed += (i ? " " : "") + std::string(hex);
    }
    return listed + ")";
}

std::string CpuException::describe() const {
    char at[16];
    std::snprintf(at, sizeof at, "0x%08x", instruction);
    return name() + " raised by the instruction at " + at + bytesText() + textAndCause();
}

std::string CpuException::textAndCause() const {
    return (text.empty() ? "" : ": " + text) + (cause.empty() ? "" : ", " + cause);
}

std::string MemoryFault::describe() const {
    char text[160];
    std::snprintf(text, sizeof text, "%s of %u byte%s at 0x%08x (%s) by the instruction at 0x%08x",
                  accessName(access), size, size == 1 ? "" : "s", address,
                  mapped ? "not allowed there" : "unmapped", instruction);
    return text;
}

struct Emulator::Engine {
    static void addHooks(uc_engine* uc, Engine& engine);

    std::unique_ptr<uc_engine, EngineCloser> uc;
    std::map<uint32_t, Protection> pages; // page address -> protection

    uint32_t stackBase = 0, stackSize = 0;
    uint32_t trapBegin = 0, trapEnd = 0;
    TrapHandler trapHandler;

    struct Watch {
        std::function<void(const WatchedWrite&)> observer;
        Engine* engine = nullptr;
        uint32_t begin = 0, end = 0;
    };
    std::vector<std::unique_ptr<Watch>> watches;

    // State of the innermost running call, kept current by the hooks.
    uint64_t executed = 0;
    uint32_t lastInstruction = 0, lastSize = 0;
    std::optional<MemoryFault> fault;
    std::optional<uint32_t> interrupt; // vector of a CPU exception that stopped emulation
    int depth = 0;

    // The outermost call and everything nested in it.
    uint64_t totalExecuted = 0, totalBudget = 0;
    uint32_t traps = 0, maxTraps = 0;

    ExecutionTrace* trace = nullptr;
    std::unique_ptr<uc_context, ContextFree> pristine;

    // Every instruction run, decoded the first time its address runs. An address on a page
    // module code may also write is compared with its bytes each time it runs; the others
    // change only through the host, which retires what it overwrites.
    struct Seen {
        ExecutedInstruction executed;
        bool verify = false;
    };
    InstructionDecoder decoder;
    std::unordered_map<uint32_t, Seen> seen; // looked up for every instruction run
    std::vector<ExecutedInstruction> retired;
    bool overflowed = false;        // an instruction ran that the record had no room for
    ExecutedInstruction unrecorded; // the latest of those, decoded for its one run
    size_t recorded() const { return seen.size() + retired.size(); }
    // Keeps what a rewrite replaced, while there is room.
    void retireEntry(ExecutedInstruction&& replaced) {
        if (recorded() < MaxRecordedInstructions) {
            retired.push_back(std::move(replaced));
        } else {
            overflowed = true;
        }
    }
    uint32_t routine = 0;   // the innermost call's routine
    std::string faultCause; // why the instruction that stopped emulation faults, if we stopped it

    // The x87 instruction that last ran, replayed on the host's FPU: its true outcome, put in
    // place of the library's once the library has run it (at the next instruction, or when
    // emulation stops right after it).
    struct X87Outcome {
        uint32_t instruction = 0, next = 0;
        X87Replay replay;
        uint32_t operand = 0, operandSize = 0;
        bool setsEflags = false;
    };
    std::optional<X87Outcome> x87Outcome;
    // The instruction that last set each x87 exception flag (bits 0-5 of the status word), for
    // the report of the exception it leaves pending.
    std::array<uint32_t, 6> x87FlagSetBy{};

    X87State readX87() const;
    void applyX87Outcome();
    void settleX87Outcome(uint32_t eip);
    bool runX87(uc_engine* uc, const X87Instruction& x87, uint32_t address, uint32_t size);
    std::string pendingX87Cause(const X87State& state, uint16_t pending) const;

    uc_engine* get() const { return uc.get(); }

    uint32_t reg(int id) const {
        uint32_t value = 0;
        check(uc_reg_read(uc.get(), id, &value), "uc_reg_read");
        return value;
    }
    void setReg(int id, uint32_t value) {
        check(uc_reg_write(uc.get(), id, &value), "uc_reg_write");
    }
    uint16_t reg16(int id) const {
        uint16_t value = 0;
        check(uc_reg_read(uc.get(), id, &value), "uc_reg_read");
        return value;
    }
    void setReg16(int id, uint16_t value) {
        check(uc_reg_write(uc.get(), id, &value), "uc_reg_write");
    }

    Registers registers() const {
        Registers r;
        r.eax = reg(UC_X86_REG_EAX);
        r.ecx = reg(UC_X86_REG_ECX);
        r.edx = reg(UC_X86_REG_EDX);
        r.ebx = reg(UC_X86_REG_EBX);
        r.esp = reg(UC_X86_REG_ESP);
        r.ebp = reg(UC_X86_REG_EBP);
        r.esi = reg(UC_X86_REG_ESI);
        r.edi = reg(UC_X86_REG_EDI);
        r.eip = reg(UC_X86_REG_EIP);
        return r;
    }

    static void countInstruction(uc_engine* uc, uint64_t address, uint32_t size, void* data) {
        auto* engine = static_cast<Engine*>(data);
        ++engine->executed;
        ++engine->totalExecuted;
        engine->lastInstruction = static_cast<uint32_t>(address);
        engine->lastSize = size;
        if (engine->trace) {
            engine->trace->lastInstruction = engine->lastInstruction;
            engine->trace->instructions = engine->totalExecuted;
        }
        // A process may not run privileged or I/O instructions: the processor faults before the
        // instruction does anything, and so does the emulator, which runs code at privilege
        // level 0.
        if (engine->x87Outcome) {
            engine->applyX87Outcome();
        }
        const DecodedInstruction& decoded = engine->instructionAt(engine->lastInstruction, size);
        if (decoded.userModeFault && !engine->interrupt) {
            engine->interrupt = decoded.userModeFault->vector;
            engine->faultCause = decoded.userModeFault->cause;
            uc_emu_stop(uc);
        }
        if (decoded.x87 && !engine->interrupt) {
            engine->runX87(uc, *decoded.x87, engine->lastInstruction, size);
        }
    }

    // The instruction at `address`, decoded once.
    const DecodedInstruction& instructionAt(uint32_t address, uint32_t size) {
        auto found = seen.find(address);
        if (found != seen.end() && found->second.verify &&
            instructionBytes(address, size) != found->second.executed.bytes) {
            ExecutedInstruction replaced = std::move(found->second.executed);
            seen.erase(found);
            retireEntry(std::move(replaced));
            found = seen.end();
        }
        if (found == seen.end()) {
            Seen entry;
            entry.executed.address = address;
            entry.executed.routine = routine;
            entry.executed.bytes = instructionBytes(address, size > 0 && size <= 15 ? size : 15);
            entry.executed.instruction = decoder.decode(entry.executed.bytes, address);
            if (entry.executed.instruction.decoded()) {
                entry.executed.bytes.resize(entry.executed.instruction.size);
            }
            if (recorded() >= MaxRecordedInstructions) {
                // A module that runs this much distinct code is read instruction by instruction
                // (its faults still stop it), and the record says it is incomplete.
                overflowed = true;
                unrecorded = std::move(entry.executed);
                return unrecorded.instruction;
            }
            const auto page = pages.find(pageFloor(address));
            entry.verify = page != pages.end() && has(page->second, Protection::Write);
            found = seen.emplace(address, std::move(entry)).first;
        }
        return found->second.executed.instruction;
    }

    // Instructions that overlap [begin, end) may change: they are decoded again when they run.
    void retire(uint64_t begin, uint64_t end) {
        // Rare (the host rewrites code only to patch it), so a pass over every entry will do.
        for (auto it = seen.begin(); it != seen.end();) {
            if (it->first < end && it->first + it->second.executed.bytes.size() > begin) {
                ExecutedInstruction replaced = std::move(it->second.executed);
                it = seen.erase(it);
                retireEntry(std::move(replaced));
            } else {
                ++it;
            }
        }
    }

    // A CPU exception: emulation stops there. The library would otherwise go on after the
    // faulting instruction, or report it only as "unhandled CPU exception".
    static void recordInterrupt(uc_engine* uc, uint32_t vector, void* data) {
        auto* engine = static_cast<Engine*>(data);
        if (!engine->interrupt) {
            engine->interrupt = vector;
        }
        uc_emu_stop(uc); // its status only says whether emulation was running
    }

    static bool recordInvalidInstruction(uc_engine* uc, void* data) {
        recordInterrupt(uc, InvalidOpcode, data);
        return false;
    }
    static constexpr uint32_t InvalidOpcode = 6;

    // The instruction's bytes at `address`, as many as are mapped: `size` of them, or 8 when
    // the library does not know its length (an invalid instruction).
    std::vector<uint8_t> instructionBytes(uint32_t address, uint32_t size) const {
        const uint32_t wanted = size > 0 && size <= 15 ? size : 8;
        std::vector<uint8_t> bytes;
        for (uint32_t i = 0; i < wanted; ++i) {
            uint8_t byte = 0;
            if (!pages.contains(pageFloor(uint64_t{address} + i)) ||
                uc_mem_read(uc.get(), uint64_t{address} + i, &byte, 1) != UC_ERR_OK) {
                break;
            }
            bytes.push_back(byte);
        }
        return bytes;
    }

    static bool recordFault(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                            void* data) {
        auto* engine = static_cast<Engine*>(data);
        MemoryFault fault;
        switch (type) {
        case UC_MEM_READ_UNMAPPED:
        case UC_MEM_READ_PROT:
            fault.access = Access::Read;
            break;
        case UC_MEM_WRITE_UNMAPPED:
        case UC_MEM_WRITE_PROT:
            fault.access = Access::Write;
            break;
        default:
            fault.access = Access::Fetch;
            break;
        }
        fault.mapped =
            type == UC_MEM_READ_PROT || type == UC_MEM_WRITE_PROT || type == UC_MEM_FETCH_PROT;
        fault.address = static_cast<uint32_t>(address);
        fault.size = static_cast<uint32_t>(size);
        fault.instruction = engine->lastInstruction;
        engine->fault = fault;
        return false;
    }

    static void observeWrite(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t value,
                             void* data) {
        auto* watch = static_cast<Watch*>(data);
        watch->observer({watch->engine->lastInstruction, static_cast<uint32_t>(address),
                         static_cast<uint32_t>(size), static_cast<uint64_t>(value)});
    }

    // The steps of Emulator::call, in the order it takes them (defined below it).
    std::optional<std::string> refusalToCall(const CallOptions& options) const;
    std::optional<std::string> placeFrame(size_t argumentCount, const CallOptions& options,
                                          uint32_t& stackTop,
                                          std::unique_ptr<uc_context, ContextFree>& saved);
    void setEntryState(uint32_t entry, uint32_t esp, const CallOptions& options);
    void runRoutine(Emulator& cpu, uint32_t entry, const CallOptions& options, CallResult& result);
    uint64_t instructionsLeft(const CallOptions& options) const;
    CpuException exceptionRaised() const;
    CallEnd endOfCleanRun(uint32_t eip, bool ranOut, CallResult& result) const;
    bool serveTrap(Emulator& cpu, const MemoryFault& fault, CallResult& result, uint32_t& eip);
    void readEndState(CallResult& result, uint64_t totalBefore, uint32_t trapsBefore) const;

    bool touchesExecutable(uint32_t address, uint32_t size) const {
        for (uint64_t page = pageFloor(address); page < uint64_t{address} + size;
             page += PageSize) {
            const auto found = pages.find(static_cast<uint32_t>(page));
            if (found != pages.end() && has(found->second, Protection::Execute)) {
                return true;
            }
        }
        return false;
    }
};

// The hooks every engine carries, on the host-side state that outlives a renewal. Every
// instruction is counted (exactly) and remembered, so a fault or a watched store can name the
// instruction that made it.
void Emulator::Engine::addHooks(uc_engine* uc, Engine& engine) {
    uc_hook hook = 0;
    check(uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Engine::countInstruction),
                      &engine, uint64_t{1}, uint64_t{0}),
          "uc_hook_add(code)");
    check(uc_hook_add(uc, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Engine::recordFault),
                      &engine, uint64_t{1}, uint64_t{0}),
          "uc_hook_add(invalid memory)");
    check(uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&Engine::recordInterrupt),
                      &engine, uint64_t{1}, uint64_t{0}),
          "uc_hook_add(interrupt)");
    check(uc_hook_add(uc, &hook, UC_HOOK_INSN_INVALID,
                      reinterpret_cast<void*>(&Engine::recordInvalidInstruction), &engine,
                      uint64_t{1}, uint64_t{0}),
          "uc_hook_add(invalid instruction)");
}

Emulator::Emulator() : engine_(std::make_unique<Engine>()) {
    engine_->trace = processTrace;
    uc_engine* uc = nullptr;
    check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc), "uc_open");
    engine_->uc.reset(uc);
    // The CPU as it is before any code ran. Every call starts from it: an exception stopped
    // before delivery would otherwise stay "in flight" and turn the next one into a double
    // fault, and segment registers a module loaded would outlive its call.
    uc_context* pristine = nullptr;
    check(uc_context_alloc(uc, &pristine), "uc_context_alloc");
    engine_->pristine.reset(pristine);
    check(uc_context_save(uc, pristine), "uc_context_save");
    Engine::addHooks(uc, *engine_);
}

Emulator::~Emulator() = default;

void Emulator::map(uint32_t address, uint32_t size, Protection protection) {
    const uint32_t begin = pageFloor(address);
    const uint64_t end = pageCeil(uint64_t{address} + size);
    check(uc_mem_map(engine_->get(), begin, static_cast<size_t>(end - begin),
                     static_cast<uint32_t>(protection)),
          "uc_mem_map");
    for (uint64_t page = begin; page < end; page += PageSize) {
        engine_->pages[static_cast<uint32_t>(page)] = protection;
    }
}

void Emulator::protect(uint32_t address, uint32_t size, Protection protection) {
    const uint32_t begin = pageFloor(address);
    const uint64_t end = pageCeil(uint64_t{address} + size);
    check(uc_mem_protect(engine_->get(), begin, static_cast<size_t>(end - begin),
                         static_cast<uint32_t>(protection)),
          "uc_mem_protect");
    for (uint64_t page = begin; page < end; page += PageSize) {
        engine_->pages[static_cast<uint32_t>(page)] = protection;
    }
    engine_->retire(begin, end);
}

bool Emulator::isMapped(uint32_t address, uint32_t size) const {
    for (uint64_t page = pageFloor(address); page < uint64_t{address} + std::max(size, 1u);
         page += PageSize) {
        if (!engine_->pages.contains(static_cast<uint32_t>(page))) {
            return false;
        }
    }
    return true;
}

void Emulator::write(uint32_t address, std::span<const uint8_t> bytes) {
    check(uc_mem_write(engine_->get(), address, bytes.data(), bytes.size()), "uc_mem_write");
    // Code that has already run stays translated; rewritten code must be translated afresh.
    if (engine_->touchesExecutable(address, static_cast<uint32_t>(bytes.size()))) {
        check(uc_ctl_remove_cache(engine_->get(), uint64_t{address},
                                  uint64_t{address} + bytes.size()),
              "uc_ctl_remove_cache");
        engine_->retire(address, uint64_t{address} + bytes.size());
    }
}

std::vector<uint8_t> Emulator::read(uint32_t address, uint32_t size) const {
    std::vector<uint8_t> bytes(size);
    check(uc_mem_read(engine_->get(), address, bytes.data(), size), "uc_mem_read");
    return bytes;
}

uint32_t Emulator::readWord(uint32_t address) const {
    uint8_t bytes[4];
    check(uc_mem_read(engine_->get(), address, bytes, 4), "uc_mem_read");
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
           uint32_t{bytes[3]} << 24;
}

int32_t Emulator::readInt(uint32_t address) const {
    return static_cast<int32_t>(readWord(address));
}

double Emulator::readDouble(uint32_t address) const {
    const uint64_t bits = uint64_t{readWord(address)} | uint64_t{readWord(address + 4)} << 32;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void Emulator::writeWord(uint32_t address, uint32_t value) {
    const std::array<uint8_t, 4> bytes{
        static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    write(address, bytes);
}

void Emulator::writeDouble(uint32_t address, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    writeWord(address, static_cast<uint32_t>(bits));
    writeWord(address + 4, static_cast<uint32_t>(bits >> 32));
}

void Emulator::setStack(uint32_t base, uint32_t size) {
    map(base, size, ReadWrite);
    engine_->stackBase = base;
    engine_->stackSize = size;
}

void Emulator::setTrapRange(uint32_t begin, uint32_t end, TrapHandler handler) {
    engine_->trapBegin = begin;
    engine_->trapEnd = end;
    engine_->trapHandler = std::move(handler);
}

void Emulator::watchWrites(uint32_t begin, uint32_t end,
                           std::function<void(const WatchedWrite&)> observer) {
    auto watch = std::make_unique<Engine::Watch>();
    watch->observer = std::move(observer);
    watch->engine = engine_.get();
    watch->begin = begin;
    watch->end = end;
    uc_hook hook = 0;
    check(uc_hook_add(engine_->get(), &hook, UC_HOOK_MEM_WRITE,
                      reinterpret_cast<void*>(&Engine::observeWrite), watch.get(), uint64_t{begin},
                      uint64_t{end} - 1),
          "uc_hook_add(write watch)");
    engine_->watches.push_back(std::move(watch));
}

void Emulator::renew() {
    Engine& engine = *engine_;
    if (engine.depth != 0) {
        throw EmulatorError("the emulator cannot be renewed inside a call");
    }
    uc_engine* opened = nullptr;
    check(uc_open(UC_ARCH_X86, UC_MODE_32, &opened), "uc_open");
    std::unique_ptr<uc_engine, EngineCloser> fresh(opened);
    uc_engine* uc = fresh.get();
    // The hooks, as the constructor and watchWrites add them, on the same host-side state.
    Engine::addHooks(uc, engine);
    uc_hook hook = 0;
    for (const auto& watch : engine.watches) {
        check(uc_hook_add(uc, &hook, UC_HOOK_MEM_WRITE,
                          reinterpret_cast<void*>(&Engine::observeWrite), watch.get(),
                          uint64_t{watch->begin}, uint64_t{watch->end} - 1),
              "uc_hook_add(write watch)");
    }
    // Every page, with its protection and its bytes, in runs of pages alike.
    std::vector<uint8_t> bytes;
    for (auto page = engine.pages.begin(); page != engine.pages.end();) {
        const uint32_t begin = page->first;
        const Protection protection = page->second;
        uint64_t end = uint64_t{begin} + PageSize;
        for (++page; page != engine.pages.end() && page->first == end && page->second == protection;
             ++page) {
            end += PageSize;
        }
        const auto size = static_cast<size_t>(end - begin);
        check(uc_mem_map(uc, begin, size, static_cast<uint32_t>(protection)), "uc_mem_map");
        bytes.resize(size);
        check(uc_mem_read(engine.get(), begin, bytes.data(), size), "uc_mem_read");
        check(uc_mem_write(uc, begin, bytes.data(), size), "uc_mem_write");
    }
    // The registers as they stand.
    uc_context* now = nullptr;
    check(uc_context_alloc(engine.get(), &now), "uc_context_alloc");
    const std::unique_ptr<uc_context, ContextFree> registers(now);
    check(uc_context_save(engine.get(), now), "uc_context_save");
    check(uc_context_restore(uc, now), "uc_context_restore");
    engine.uc = std::move(fresh);
}

void Emulator::setProcessTrace(ExecutionTrace* trace) {
    processTrace = trace;
}

void Emulator::setTrace(ExecutionTrace* trace) {
    engine_->trace = trace;
}

ExecutionTrace* Emulator::trace() const {
    return engine_->trace;
}

bool Emulator::recordedEveryInstruction() const {
    return !engine_->overflowed;
}

std::vector<ExecutedInstruction> Emulator::executedInstructions() const {
    std::vector<ExecutedInstruction> all = engine_->retired;
    for (const auto& [address, entry] : engine_->seen) {
        all.push_back(entry.executed);
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const ExecutedInstruction& a, const ExecutedInstruction& b) {
                         return a.address < b.address;
                     });
    return all;
}

namespace {

// Puts back what a call changed in the engine when it leaves, however it leaves: the nesting
// depth, the interrupted call's counters and, for a nested call, the interrupted call's
// registers. A call that ends by an exception of ours must not leave the next call nested.
class CallFrame {
public:
    CallFrame(uc_engine* uc, int& depth, uint64_t& executed, uint32_t& lastInstruction,
              std::unique_ptr<uc_context, ContextFree> saved)
        : uc_(uc), depth_(depth), executed_(executed), lastInstruction_(lastInstruction),
          outerExecuted_(executed), outerLastInstruction_(lastInstruction),
          saved_(std::move(saved)) {
        ++depth_;
    }
    CallFrame(const CallFrame&) = delete;
    CallFrame& operator=(const CallFrame&) = delete;

    // The normal way out, where a failed restore can still be reported.
    void leave() {
        restoreCounters();
        if (saved_) {
            const uc_err status = uc_context_restore(uc_, saved_.get());
            saved_.reset();
            check(status, "uc_context_restore");
        }
    }
    ~CallFrame() {
        if (left_) {
            return;
        }
        restoreCounters();
        if (saved_) {
            // Unwinding already: the error in flight is the one to report.
            (void)uc_context_restore(uc_, saved_.get());
        }
    }

private:
    void restoreCounters() {
        left_ = true;
        --depth_;
        executed_ = outerExecuted_;
        lastInstruction_ = outerLastInstruction_;
    }

    uc_engine* uc_;
    int& depth_;
    uint64_t& executed_;
    uint32_t& lastInstruction_;
    const uint64_t outerExecuted_;
    const uint32_t outerLastInstruction_;
    std::unique_ptr<uc_context, ContextFree> saved_;
    bool left_ = false;
};

} // namespace

CallResult Emulator::call(uint32_t routine, std::span<const uint32_t> arguments,
                          const CallOptions& options) {
    Engine& e = *engine_;
    const auto refuse = [](std::string reason) {
        CallResult refused;
        refused.end = CallEnd::Stopped;
        refused.stopReason = std::move(reason);
        return refused;
    };
    if (auto refusal = e.refusalToCall(options)) {
        return refuse(std::move(*refusal));
    }
    std::unique_ptr<uc_context, ContextFree> saved;
    uint32_t stackTop = 0;
    if (auto refusal = e.placeFrame(arguments.size(), options, stackTop, saved)) {
        return refuse(std::move(*refusal));
    }
    const uint64_t totalBefore = e.totalExecuted;
    const uint32_t trapsBefore = e.traps;
    CallFrame frame(e.get(), e.depth, e.executed, e.lastInstruction, std::move(saved));
    // The routine the instructions run from now on are charged to, until this call leaves.
    struct RoutineScope {
        uint32_t& current;
        const uint32_t outer;
        ~RoutineScope() { current = outer; }
    } routineScope{e.routine, e.routine};
    e.routine = routine;
    struct FlagSettersScope {
        std::array<uint32_t, 6>& current;
        const std::array<uint32_t, 6> outer;
        ~FlagSettersScope() { current = outer; }
    } flagSettersScope{e.x87FlagSetBy, e.x87FlagSetBy};

    // Arguments right to left, then the return address.
    uint32_t esp = stackTop;
    for (auto word = arguments.rbegin(); word != arguments.rend(); ++word) {
        esp -= 4;
        writeWord(esp, *word);
    }
    esp -= 4;
    writeWord(esp, ReturnSentinel);

    CallResult result;
    e.setEntryState(routine, esp, options);
    result.initial = e.registers();
    e.runRoutine(*this, routine, options, result);
    e.readEndState(result, totalBefore, trapsBefore);

    frame.leave();
    if (e.trace) {
        e.trace->depth = static_cast<uint32_t>(e.depth);
    }
    return result;
}

// Why a call cannot be made at all; a call the emulator cannot honour is the host's mistake.
std::optional<std::string> Emulator::Engine::refusalToCall(const CallOptions& options) const {
    if (stackSize == 0) {
        throw EmulatorError("emulator: call before a stack was set");
    }
    if (depth >= MaxNesting) {
        return "calls nest more than " + std::to_string(MaxNesting) + " deep through the host";
    }
    if (options.mxcsr & MxcsrFlushToZero) {
        throw EmulatorError("emulator: MXCSR " + hexWord(options.mxcsr) +
                            " asks for flush-to-zero, which the emulator library does not "
                            "apply to SSE results");
    }
    return std::nullopt;
}

// Where the call's frame goes. A nested call (from a trap handler) keeps the interrupted call's
// state to return to, and runs below the interrupted call's stack pointer, which must lie within
// the stack; an outermost call starts the counters and budgets of everything nested in it.
std::optional<std::string>
Emulator::Engine::placeFrame(size_t argumentCount, const CallOptions& options, uint32_t& stackTop,
                             std::unique_ptr<uc_context, ContextFree>& saved) {
    stackTop = stackBase + stackSize - 16;
    const uint32_t frameBytes = 4 * static_cast<uint32_t>(argumentCount) + 4;
    if (depth > 0) {
        const uint32_t esp = reg(UC_X86_REG_ESP);
        if (esp < stackBase + StackReserve + NestedFrameGap + frameBytes ||
            esp > stackBase + stackSize) {
            return "the module's stack pointer " + hexWord(esp) +
                   " lies outside the host's stack, so the host cannot call it back";
        }
        stackTop = (esp - NestedFrameGap) & ~15u;
        uc_context* context = nullptr;
        check(uc_context_alloc(get(), &context), "uc_context_alloc");
        saved.reset(context);
        check(uc_context_save(get(), context), "uc_context_save");
        return std::nullopt;
    }
    if (trace) {
        trace->lastInstruction = 0;
        trace->instructions = 0;
    }
    totalExecuted = 0;
    totalBudget = options.budget;
    traps = 0;
    maxTraps = options.maxTraps;
    return std::nullopt;
}

// The CPU as the routine finds it on entry, its arguments already on the stack at `esp`.
void Emulator::Engine::setEntryState(uint32_t entry, uint32_t esp, const CallOptions& options) {
    // Every call starts from the CPU as it was before any code ran (segment registers a
    // module loaded included); a nested call's caller gets its own state back on return.
    check(uc_context_restore(get(), pristine.get()), "uc_context_restore");
    if (trace) {
        trace->routineAddress = entry;
        trace->depth = static_cast<uint32_t>(depth);
    }
    // Registers the routine must not rely on hold recognisable junk; the FPU is as fninit
    // leaves it apart from the chosen precision; SSE is at its power-on default.
    setReg(UC_X86_REG_EAX, 0xA5A50000);
    setReg(UC_X86_REG_ECX, 0xA5A50001);
    setReg(UC_X86_REG_EDX, 0xA5A50002);
    setReg(UC_X86_REG_EBX, 0x5A5A0003);
    setReg(UC_X86_REG_ESI, 0x5A5A0004);
    setReg(UC_X86_REG_EDI, 0x5A5A0005);
    setReg(UC_X86_REG_EBP, 0x5A5A0006);
    setReg(UC_X86_REG_ESP, esp);
    setReg(UC_X86_REG_EIP, entry);
    setReg16(UC_X86_REG_FPCW, options.x87ControlWord.value_or(controlWord(options.precision)));
    setReg16(UC_X86_REG_FPSW, 0);
    setReg16(UC_X86_REG_FPTAG, 0xFFFF);
    setReg(UC_X86_REG_MXCSR, options.mxcsr);
    x87Outcome.reset();
    x87FlagSetBy = {};
    executed = 0;
    lastInstruction = entry;
    lastSize = 0;
}

// Instructions this call may still run: its own budget, within what is left of the outermost
// call's.
uint64_t Emulator::Engine::instructionsLeft(const CallOptions& options) const {
    const uint64_t own = options.budget > executed ? options.budget - executed : 0;
    const uint64_t total = totalBudget > totalExecuted ? totalBudget - totalExecuted : 0;
    return std::min(own, total);
}

// Runs the routine until it returns or something ends the call, serving the host's services
// it reaches on the way, and says in `result` how it ended.
void Emulator::Engine::runRoutine(Emulator& cpu, uint32_t entry, const CallOptions& options,
                                  CallResult& result) {
    uint32_t eip = entry;
    for (;;) {
        fault.reset();
        interrupt.reset();
        faultCause.clear();
        const uint64_t allowed = instructionsLeft(options);
        if (allowed == 0) {
            result.end = CallEnd::BudgetExhausted;
            return;
        }
        if (trace) {
            trace->resumedAt = eip;
            trace->routineAddress = entry;
            trace->depth = static_cast<uint32_t>(depth);
        }
        const uint64_t before = executed;
        const uc_err status =
            uc_emu_start(get(), eip, ReturnSentinel, 0, static_cast<size_t>(allowed));
        eip = reg(UC_X86_REG_EIP);
        settleX87Outcome(eip);
        if (interrupt && !fault) {
            result.end = CallEnd::CpuException;
            result.exception = exceptionRaised();
            return;
        }
        if (status == UC_ERR_OK) {
            result.end = endOfCleanRun(eip, executed - before >= allowed, result);
            return;
        }
        if (!fault) {
            check(status, "uc_emu_start");
        }
        if (!serveTrap(cpu, *fault, result, eip)) {
            return;
        }
    }
}

// The CPU exception that stopped emulation, with the instruction that raised it.
CpuException Emulator::Engine::exceptionRaised() const {
    CpuException exception;
    exception.vector = *interrupt;
    exception.instruction = lastInstruction;
    exception.bytes = instructionBytes(lastInstruction, lastSize);
    exception.lengthKnown = lastSize > 0 && lastSize <= 15;
    const auto found = seen.find(lastInstruction);
    if (found != seen.end()) {
        exception.text = found->second.executed.instruction.text;
    } else if (unrecorded.address == lastInstruction) {
        exception.text = unrecorded.instruction.text;
    }
    exception.cause = faultCause;
    return exception;
}

// How a run that the library ended without an error ended: at the return address, at hlt, or
// with the budget (`ranOut`: every instruction allowed ran).
CallEnd Emulator::Engine::endOfCleanRun(uint32_t eip, bool ranOut, CallResult& result) const {
    if (eip == ReturnSentinel) {
        return CallEnd::Returned;
    }
    if (!ranOut && isHlt(instructionBytes(lastInstruction, lastSize))) {
        // The library ends emulation at hlt, early and without an error.
        result.haltedAt = lastInstruction;
        return CallEnd::Halted;
    }
    return CallEnd::BudgetExhausted;
}

// A memory fault: the return to the host, a call of one of the host's services (served, and
// the routine resumed at `eip`: true), or the end of the call, said in `result` (false).
bool Emulator::Engine::serveTrap(Emulator& cpu, const MemoryFault& memoryFault, CallResult& result,
                                 uint32_t& eip) {
    const bool inTrapRange = memoryFault.address >= trapBegin && memoryFault.address < trapEnd;
    if (memoryFault.access == Access::Fetch && memoryFault.address == ReturnSentinel) {
        result.end = CallEnd::Returned;
        return false;
    }
    if (memoryFault.access != Access::Fetch || memoryFault.mapped || !inTrapRange || !trapHandler) {
        result.end = CallEnd::MemoryFault;
        result.fault = memoryFault;
        return false;
    }
    Trap trap;
    trap.address = memoryFault.address;
    trap.stack = reg(UC_X86_REG_ESP);
    trap.caller = memoryFault.instruction;
    if (!cpu.isMapped(trap.stack, 4)) {
        result.end = CallEnd::Stopped;
        result.stopReason = "reached the host's service at " + hexWord(trap.address) +
                            " with its stack pointer at " + hexWord(trap.stack) +
                            ", unmapped memory, from the instruction at " + hexWord(trap.caller);
        return false;
    }
    if (++traps > maxTraps) {
        result.end = CallEnd::Stopped;
        result.stopReason = "made more than " + std::to_string(maxTraps) +
                            " service calls in one call from the host";
        return false;
    }
    trap.returnAddress = cpu.readWord(trap.stack);
    const uint64_t executedBeforeTrap = executed;
    const TrapOutcome outcome = trapHandler(trap);
    executed = executedBeforeTrap;
    lastInstruction = trap.caller;
    if (!outcome.resume) {
        result.end = CallEnd::Stopped;
        result.stopReason = outcome.stopReason;
        return false;
    }
    // Return to the caller as the service's `ret n` would.
    setReg(UC_X86_REG_ESP, trap.stack + 4 + outcome.argumentBytes);
    setReg(UC_X86_REG_EAX, outcome.eax);
    setReg(UC_X86_REG_EIP, trap.returnAddress);
    eip = trap.returnAddress;
    return true;
}

// ---- x87: the true outcome of each instruction, and exceptions as the FPU raises them ----

namespace {

constexpr uint32_t X87FloatingPointError = 16; // #MF

// The exception flags of the status word, bit by bit, as a report names them.
constexpr const char* x87FlagNames[] = {
    "invalid-operation (IE)", "denormal-operand (DE)", "zero-divide (ZE)",
    "overflow (OE)",          "underflow (UE)",        "precision (PE)",
};

int addressRegisterId(AddressRegister r) {
    switch (r) {
    case AddressRegister::Eax:
        return UC_X86_REG_EAX;
    case AddressRegister::Ecx:
        return UC_X86_REG_ECX;
    case AddressRegister::Edx:
        return UC_X86_REG_EDX;
    case AddressRegister::Ebx:
        return UC_X86_REG_EBX;
    case AddressRegister::Esp:
        return UC_X86_REG_ESP;
    case AddressRegister::Ebp:
        return UC_X86_REG_EBP;
    case AddressRegister::Esi:
        return UC_X86_REG_ESI;
    case AddressRegister::Edi:
        return UC_X86_REG_EDI;
    case AddressRegister::None:
        break;
    }
    return UC_X86_REG_INVALID;
}

std::string hex16(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

} // namespace

X87State Emulator::Engine::readX87() const {
    X87State state;
    int ids[11] = {UC_X86_REG_FPCW, UC_X86_REG_FPSW, UC_X86_REG_FPTAG};
    void* values[11] = {&state.control, &state.status, &state.tag};
    // The library reads a physical register as 8 significand bytes and 2 of sign and exponent.
    uint8_t raw[8][16] = {};
    for (int i = 0; i < 8; ++i) {
        ids[3 + i] = UC_X86_REG_FP0 + i;
        values[3 + i] = raw[i];
    }
    check(uc_reg_read_batch(uc.get(), ids, values, 11), "uc_reg_read_batch(x87)");
    for (int i = 0; i < 8; ++i) {
        std::memcpy(state.registers[i].data(), raw[i], 10);
    }
    return state;
}

void Emulator::Engine::applyX87Outcome() {
    const X87Outcome outcome = std::move(*x87Outcome);
    x87Outcome.reset();
    const X87State& s = outcome.replay.state;
    uint16_t status = s.status, tag = s.tag;
    uint8_t raw[8][16] = {};
    int ids[10] = {UC_X86_REG_FPSW, UC_X86_REG_FPTAG};
    void* values[10] = {&status, &tag};
    for (int i = 0; i < 8; ++i) {
        std::memcpy(raw[i], s.registers[i].data(), 10);
        ids[2 + i] = UC_X86_REG_FP0 + i;
        values[2 + i] = raw[i];
    }
    check(uc_reg_write_batch(uc.get(), ids, values, 10), "uc_reg_write_batch(x87)");
    if (outcome.operandSize != 0) {
        // What the processor leaves in memory: its stored value (flush-to-zero never applies to
        // the x87), or the bytes as they were where an unmasked exception stops the store.
        std::array<uint8_t, X87MaxOperand> now{};
        check(uc_mem_read(uc.get(), outcome.operand, now.data(), outcome.operandSize),
              "uc_mem_read(x87 operand)");
        if (std::memcmp(now.data(), outcome.replay.memory.data(), outcome.operandSize) != 0) {
            check(uc_mem_write(uc.get(), outcome.operand, outcome.replay.memory.data(),
                               outcome.operandSize),
                  "uc_mem_write(x87 operand)");
        }
    }
    if (outcome.setsEflags) {
        const uint32_t eflags = reg(UC_X86_REG_EFLAGS);
        const uint32_t wanted =
            (eflags & ~X87ConditionFlags) | (outcome.replay.eflags & X87ConditionFlags);
        if (wanted != eflags) {
            setReg(UC_X86_REG_EFLAGS, wanted);
        }
    }
}

// After emulation stopped: the outcome of an x87 instruction that ran to its end is put in
// place; that of one that did not run (a fault, a stop before it) is dropped.
void Emulator::Engine::settleX87Outcome(uint32_t eip) {
    if (!x87Outcome) {
        return;
    }
    const bool accessFailed =
        fault && fault->access != Access::Fetch && fault->instruction == x87Outcome->instruction;
    if (eip == x87Outcome->next && !accessFailed) {
        applyX87Outcome();
    } else {
        x87Outcome.reset();
    }
}

std::string Emulator::Engine::pendingX87Cause(const X87State& state, uint16_t pending) const {
    std::string flags, setBy;
    int count = 0;
    for (int bit = 0; bit < 6; ++bit) {
        if (!(pending & (1 << bit))) {
            continue;
        }
        flags += std::string(count++ ? " and " : "") + x87FlagNames[bit];
        const uint32_t at = x87FlagSetBy[static_cast<size_t>(bit)];
        const auto found = at ? seen.find(at) : seen.end();
        if (found != seen.end() && setBy.find(hexWord(at)) == std::string::npos) {
            setBy += (setBy.empty() ? "; set by " : " and by ") +
                     found->second.executed.instruction.text + " at " + hexWord(at);
        }
    }
    return "the x87 status word " + hex16(state.status) + " holds the " + flags + " flag" +
           (count > 1 ? "s" : "") + ", unmasked by the x87 control word " + hex16(state.control) +
           setBy + "; a waiting x87 instruction raises it";
}

// Before an x87 instruction runs: a waiting one raises an exception left pending (the call
// ends there, true); one that computes is replayed on the host's FPU, its outcome kept for
// when the library has run it.
bool Emulator::Engine::runX87(uc_engine* engineHandle, const X87Instruction& x87, uint32_t address,
                              uint32_t size) {
    const X87State state = readX87();
    const auto pending = static_cast<uint16_t>(state.status & ~state.control & 0x3F);
    if (x87.waits && pending) {
        interrupt = X87FloatingPointError;
        faultCause = pendingX87Cause(state, pending);
        uc_emu_stop(engineHandle);
        return true;
    }
    if (!x87.replayed || !hostReplaysX87()) {
        return false;
    }
    X87Outcome outcome;
    std::array<uint8_t, X87MaxOperand> operand{};
    if (x87.size != 0) {
        uint32_t at = x87.displacement;
        if (x87.base != AddressRegister::None) {
            at += reg(addressRegisterId(x87.base));
        }
        if (x87.index != AddressRegister::None) {
            at += reg(addressRegisterId(x87.index)) * x87.scale;
        }
        for (uint64_t page = pageFloor(at); page < uint64_t{at} + x87.size; page += PageSize) {
            const auto found = pages.find(static_cast<uint32_t>(page));
            if (found == pages.end() || !has(found->second, Protection::Read)) {
                return false; // the library faults on the access, as the processor would
            }
        }
        check(uc_mem_read(uc.get(), at, operand.data(), x87.size), "uc_mem_read(x87 operand)");
        outcome.operand = at;
        outcome.operandSize = x87.size;
    }
    outcome.replay =
        replayX87(x87.native, state, std::span(operand.data(), x87.size), reg(UC_X86_REG_EFLAGS));
    outcome.instruction = address;
    outcome.next = address + size;
    outcome.setsEflags = x87.setsEflags;
    const uint16_t raised = outcome.replay.state.status & 0x3F & ~state.status;
    for (int bit = 0; bit < 6; ++bit) {
        if (raised & (1 << bit)) {
            x87FlagSetBy[static_cast<size_t>(bit)] = address;
        }
    }
    x87Outcome = std::move(outcome);
    return false;
}

// The counters and the CPU state the call leaves, into `result`.
void Emulator::Engine::readEndState(CallResult& result, uint64_t totalBefore,
                                    uint32_t trapsBefore) const {
    result.instructions = executed;
    result.totalInstructions = totalExecuted - totalBefore;
    result.traps = traps - trapsBefore;
    result.registers = registers();
    uint8_t st0[10] = {};
    check(uc_reg_read(get(), UC_X86_REG_ST0, st0), "uc_reg_read(ST0)");
    std::memcpy(&result.st0.significand, st0, 8);
    std::memcpy(&result.st0.signExponent, st0 + 8, 2);
    result.fpuStatus = reg16(UC_X86_REG_FPSW);
    result.fpuControl = reg16(UC_X86_REG_FPCW);
    result.fpuTag = reg16(UC_X86_REG_FPTAG);
    result.mxcsr = reg(UC_X86_REG_MXCSR);
}

} // namespace panelhost
