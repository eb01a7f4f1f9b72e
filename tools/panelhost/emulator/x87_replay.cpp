#include "emulator/x87_replay.h"

#include "emulator/emulator.h"

#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <sys/mman.h>
#endif

namespace panelhost {

#if defined(__x86_64__)

namespace {

// What a stub reads and writes, at the offsets its code names: the FXSAVE image the module's
// state is loaded from and read back into, the host's own FXSAVE image, the scratch operand and
// the flags after the instruction.
struct alignas(16) ReplayFrame {
    uint8_t module[512];
    uint8_t host[512];
    uint8_t scratch[16];
    uint64_t rflags;
};
static_assert(offsetof(ReplayFrame, host) == 0x200);
static_assert(offsetof(ReplayFrame, scratch) == 0x400);
static_assert(offsetof(ReplayFrame, rflags) == 0x410);

// The FXSAVE image's fields, in the 32-bit layout (no REX.W).
namespace fx {
constexpr size_t control = 0, status = 2, abridgedTag = 4, mxcsr = 24, registers = 32,
                 registerStride = 16;
} // namespace fx

// One stub for every form an instruction can take: with and without the operand-size prefix,
// each opcode, each ModRM byte (memory forms all use [rcx], so most of the memory slots stay
// unused). 4096 stubs of 64 bytes, written once and then made executable, never writable again:
// emulators in several threads share them.
constexpr size_t StubSize = 64, StubCount = 2 * 8 * 256;

using Stub = void (*)(ReplayFrame*);

size_t stubIndex(const NativeX87Form& form) {
    return (form.operandSize16 ? 2048 : 0) + static_cast<size_t>(form.opcode - 0xD8) * 256 +
           form.modrm;
}

void writeStub(uint8_t* at, bool operandSize16, uint8_t opcode, uint8_t modrm) {
    static const uint8_t prologue[] = {
        0x0F, 0xAE, 0x87, 0x00, 0x02, 0x00, 0x00, // fxsave [rdi+0x200]: the host's own state
        0x0F, 0xAE, 0x0F,                         // fxrstor [rdi]: the module's
        0x48, 0x8D, 0x8F, 0x00, 0x04, 0x00, 0x00, // lea rcx, [rdi+0x400]: the scratch operand
        0xFF, 0xB7, 0x10, 0x04, 0x00, 0x00,       // push qword [rdi+0x410]
        0x9D,                                     // popfq: the flags fcmov reads
    };
    static const uint8_t epilogue[] = {
        0x9C,                                     // pushfq
        0x58,                                     // pop rax
        0x48, 0x89, 0x87, 0x10, 0x04, 0x00, 0x00, // mov [rdi+0x410], rax
        0x0F, 0xAE, 0x07,                         // fxsave [rdi]: the state after
        0x0F, 0xAE, 0x8F, 0x00, 0x02, 0x00, 0x00, // fxrstor [rdi+0x200]: the host's back
        0xC3,                                     // ret
    };
    uint8_t* p = at;
    std::memcpy(p, prologue, sizeof prologue);
    p += sizeof prologue;
    if (operandSize16) {
        *p++ = 0x66;
    }
    *p++ = opcode;
    *p++ = modrm;
    std::memcpy(p, epilogue, sizeof epilogue);
    static_assert(sizeof prologue + 3 + sizeof epilogue <= StubSize);
}

const uint8_t* stubs() {
    static const uint8_t* pool = [] {
        void* mapped = mmap(nullptr, StubSize * StubCount, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            throw EmulatorError("emulator: cannot map memory for the x87 replay");
        }
        auto* bytes = static_cast<uint8_t*>(mapped);
        for (size_t i = 0; i < StubCount; ++i) {
            writeStub(bytes + i * StubSize, i >= 2048, static_cast<uint8_t>(0xD8 + (i / 256) % 8),
                      static_cast<uint8_t>(i % 256));
        }
        if (mprotect(mapped, StubSize * StubCount, PROT_READ | PROT_EXEC) != 0) {
            throw EmulatorError("emulator: cannot make the x87 replay executable");
        }
        return bytes;
    }();
    return pool;
}

uint16_t get16(const uint8_t* at) {
    uint16_t value;
    std::memcpy(&value, at, 2);
    return value;
}
void put16(uint8_t* at, uint16_t value) {
    std::memcpy(at, &value, 2);
}

} // namespace

bool hostReplaysX87() {
    return true;
}

X87Replay replayX87(const NativeX87Form& form, const X87State& before,
                    std::span<const uint8_t> memory, uint32_t eflags) {
    if (form.opcode < 0xD8 || form.opcode > 0xDF || memory.size() > X87MaxOperand) {
        throw EmulatorError("emulator: no x87 replay for this form");
    }
    ReplayFrame frame{};
    put16(frame.module + fx::control, before.control);
    // The summary and busy bits follow the flags and masks, as they do after any instruction;
    // an image claiming a pending exception that no flag backs would only mislead the FPU.
    uint16_t status = before.status & ~uint16_t{0x8080};
    if (status & ~before.control & 0x3F) {
        status |= 0x8080;
    }
    put16(frame.module + fx::status, status);
    uint8_t abridged = 0;
    for (int i = 0; i < 8; ++i) {
        if (((before.tag >> (2 * i)) & 3) != 3) {
            abridged |= static_cast<uint8_t>(1 << i);
        }
        // The image holds the registers in stack order: ST(i) is physical register TOP + i.
        std::memcpy(frame.module + fx::registers + fx::registerStride * i,
                    before.registers[(before.top() + i) & 7].data(), 10);
    }
    frame.module[fx::abridgedTag] = abridged;
    const uint32_t mxcsr = DefaultMxcsr; // x87 arithmetic ignores MXCSR
    std::memcpy(frame.module + fx::mxcsr, &mxcsr, 4);
    std::memcpy(frame.scratch, memory.data(), memory.size());
    // Only the flags an x87 instruction reads (fcmov: CF, PF, ZF) come from the module, over
    // what the host's code may run with (bit 1 always set, interrupts on, no trap or direction).
    frame.rflags = 0x202 | (eflags & X87ConditionFlags);

    const auto stub =
        reinterpret_cast<Stub>(reinterpret_cast<uintptr_t>(stubs() + stubIndex(form) * StubSize));
    stub(&frame);

    X87Replay replay;
    replay.state.control = get16(frame.module + fx::control);
    replay.state.status = get16(frame.module + fx::status);
    const uint8_t tags = frame.module[fx::abridgedTag];
    replay.state.tag = 0;
    for (int i = 0; i < 8; ++i) {
        // Valid or empty is all the emulator library keeps of a tag.
        replay.state.tag |= static_cast<uint16_t>(((tags >> i) & 1) ? 0 : 3) << (2 * i);
    }
    for (int i = 0; i < 8; ++i) {
        std::memcpy(replay.state.registers[(replay.state.top() + i) & 7].data(),
                    frame.module + fx::registers + fx::registerStride * i, 10);
    }
    std::memcpy(replay.memory.data(), frame.scratch, X87MaxOperand);
    replay.eflags = static_cast<uint32_t>(frame.rflags);
    return replay;
}

#else

bool hostReplaysX87() {
    return false;
}

X87Replay replayX87(const NativeX87Form&, const X87State&, std::span<const uint8_t>, uint32_t) {
    throw EmulatorError("emulator: this machine has no x87 unit to replay instructions on");
}

#endif

} // namespace panelhost
