#include "emulator/emulator.h"

#include <unicorn/unicorn.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>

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

struct EngineCloser {
    void operator()(uc_engine* uc) const { uc_close(uc); }
};
struct ContextFree {
    void operator()(uc_context* context) const { uc_context_free(context); }
};

} // namespace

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
    }
    return "?";
}

std::string MemoryFault::describe() const {
    char text[160];
    std::snprintf(text, sizeof text, "%s of %u byte%s at 0x%08x (%s) by the instruction at 0x%08x",
                  accessName(access), size, size == 1 ? "" : "s", address,
                  mapped ? "not allowed there" : "unmapped", instruction);
    return text;
}

struct Emulator::Engine {
    std::unique_ptr<uc_engine, EngineCloser> uc;
    std::map<uint32_t, Protection> pages; // page address -> protection

    uint32_t stackBase = 0, stackSize = 0;
    uint32_t trapBegin = 0, trapEnd = 0;
    TrapHandler trapHandler;

    struct Watch {
        std::function<void(const WatchedWrite&)> observer;
        Engine* engine = nullptr;
    };
    std::vector<std::unique_ptr<Watch>> watches;

    // State of the innermost running call, kept current by the hooks.
    uint64_t executed = 0;
    uint32_t lastInstruction = 0;
    std::optional<MemoryFault> fault;
    int depth = 0;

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

    static void countInstruction(uc_engine*, uint64_t address, uint32_t, void* data) {
        auto* engine = static_cast<Engine*>(data);
        ++engine->executed;
        engine->lastInstruction = static_cast<uint32_t>(address);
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

Emulator::Emulator() : engine_(std::make_unique<Engine>()) {
    uc_engine* uc = nullptr;
    check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc), "uc_open");
    engine_->uc.reset(uc);
    uc_hook hook = 0;
    // Every instruction is counted (exactly) and remembered, so a fault or a watched store can
    // name the instruction that made it.
    check(uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Engine::countInstruction),
                      engine_.get(), uint64_t{1}, uint64_t{0}),
          "uc_hook_add(code)");
    check(uc_hook_add(uc, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Engine::recordFault),
                      engine_.get(), uint64_t{1}, uint64_t{0}),
          "uc_hook_add(invalid memory)");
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
    uc_hook hook = 0;
    check(uc_hook_add(engine_->get(), &hook, UC_HOOK_MEM_WRITE,
                      reinterpret_cast<void*>(&Engine::observeWrite), watch.get(), uint64_t{begin},
                      uint64_t{end} - 1),
          "uc_hook_add(write watch)");
    engine_->watches.push_back(std::move(watch));
}

CallResult Emulator::call(uint32_t routine, std::span<const uint32_t> arguments,
                          const CallOptions& options) {
    Engine& e = *engine_;
    if (e.stackSize == 0) {
        throw EmulatorError("emulator: call before a stack was set");
    }

    if (e.depth >= MaxNesting) {
        CallResult refused;
        refused.end = CallEnd::Stopped;
        refused.stopReason =
            "calls nest more than " + std::to_string(MaxNesting) + " deep through the host";
        return refused;
    }

    // A nested call (from a trap handler) keeps the interrupted call's state to return to.
    std::unique_ptr<uc_context, ContextFree> saved;
    uint32_t stackTop = e.stackBase + e.stackSize - 16;
    if (e.depth > 0) {
        uc_context* context = nullptr;
        check(uc_context_alloc(e.get(), &context), "uc_context_alloc");
        saved.reset(context);
        check(uc_context_save(e.get(), context), "uc_context_save");
        stackTop = (e.reg(UC_X86_REG_ESP) - 256) & ~15u;
    }
    const uint64_t outerExecuted = e.executed;
    const uint32_t outerLastInstruction = e.lastInstruction;
    ++e.depth;

    // Arguments right to left, then the return address.
    uint32_t esp = stackTop;
    for (auto word = arguments.rbegin(); word != arguments.rend(); ++word) {
        esp -= 4;
        writeWord(esp, *word);
    }
    esp -= 4;
    writeWord(esp, ReturnSentinel);

    // Registers the routine must not rely on hold recognisable junk; the FPU is as fninit
    // leaves it apart from the chosen precision; SSE is at its power-on default.
    e.setReg(UC_X86_REG_EAX, 0xA5A50000);
    e.setReg(UC_X86_REG_ECX, 0xA5A50001);
    e.setReg(UC_X86_REG_EDX, 0xA5A50002);
    e.setReg(UC_X86_REG_EBX, 0x5A5A0003);
    e.setReg(UC_X86_REG_ESI, 0x5A5A0004);
    e.setReg(UC_X86_REG_EDI, 0x5A5A0005);
    e.setReg(UC_X86_REG_EBP, 0x5A5A0006);
    e.setReg(UC_X86_REG_ESP, esp);
    e.setReg(UC_X86_REG_EIP, routine);
    e.setReg16(UC_X86_REG_FPCW, controlWord(options.precision));
    e.setReg16(UC_X86_REG_FPSW, 0);
    e.setReg16(UC_X86_REG_FPTAG, 0xFFFF);
    e.setReg(UC_X86_REG_MXCSR, 0x1F80);

    CallResult result;
    result.initial = e.registers();
    e.executed = 0;
    e.lastInstruction = routine;

    uint32_t eip = routine;
    for (;;) {
        e.fault.reset();
        if (e.executed >= options.budget) {
            result.end = CallEnd::BudgetExhausted;
            break;
        }
        const uc_err status = uc_emu_start(e.get(), eip, ReturnSentinel, 0,
                                           static_cast<size_t>(options.budget - e.executed));
        eip = e.reg(UC_X86_REG_EIP);
        if (status == UC_ERR_OK) {
            result.end = eip == ReturnSentinel ? CallEnd::Returned : CallEnd::BudgetExhausted;
            break;
        }
        if (!e.fault) {
            check(status, "uc_emu_start");
        }
        const MemoryFault fault = *e.fault;
        const bool inTrapRange = fault.address >= e.trapBegin && fault.address < e.trapEnd;
        if (fault.access == Access::Fetch && fault.address == ReturnSentinel) {
            result.end = CallEnd::Returned;
            break;
        }
        if (fault.access != Access::Fetch || fault.mapped || !inTrapRange || !e.trapHandler) {
            result.end = CallEnd::MemoryFault;
            result.fault = fault;
            break;
        }
        Trap trap;
        trap.address = fault.address;
        trap.stack = e.reg(UC_X86_REG_ESP);
        trap.returnAddress = readWord(trap.stack);
        trap.caller = fault.instruction;
        const uint64_t executedBeforeTrap = e.executed;
        const TrapOutcome outcome = e.trapHandler(trap);
        e.executed = executedBeforeTrap;
        e.lastInstruction = trap.caller;
        if (!outcome.resume) {
            result.end = CallEnd::Stopped;
            result.stopReason = outcome.stopReason;
            break;
        }
        // Return to the caller as the service's `ret n` would.
        e.setReg(UC_X86_REG_ESP, trap.stack + 4 + outcome.argumentBytes);
        e.setReg(UC_X86_REG_EAX, outcome.eax);
        e.setReg(UC_X86_REG_EIP, trap.returnAddress);
        eip = trap.returnAddress;
    }

    result.instructions = e.executed;
    result.registers = e.registers();
    uint8_t st0[10] = {};
    check(uc_reg_read(e.get(), UC_X86_REG_ST0, st0), "uc_reg_read(ST0)");
    std::memcpy(&result.st0.significand, st0, 8);
    std::memcpy(&result.st0.signExponent, st0 + 8, 2);
    result.fpuStatus = e.reg16(UC_X86_REG_FPSW);
    result.fpuControl = e.reg16(UC_X86_REG_FPCW);
    result.mxcsr = e.reg(UC_X86_REG_MXCSR);

    --e.depth;
    e.executed = outerExecuted;
    e.lastInstruction = outerLastInstruction;
    if (saved) {
        check(uc_context_restore(e.get(), saved.get()), "uc_context_restore");
    }
    return result;
}

} // namespace panelhost
