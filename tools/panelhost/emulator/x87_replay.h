// One x87 instruction run again on this machine's own FPU, for the result and exception flags a
// real processor gives. The emulator library computes most x87 results but sets almost none of
// the exception flags and applies SSE's flush-to-zero to x87 stores, so every x87 instruction
// module code runs that computes something is replayed here, and its outcome replaces the
// library's. The x87 unit behaves the same in 64-bit mode as in 32-bit mode for every
// instruction replayed (arithmetic, loads, stores, compares: no environment or pointer formats),
// so the 32-bit instruction runs as it is, its memory operand moved to a scratch copy.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace panelhost {

// The x87 state an instruction sees: control, status (TOP included) and tag words, and the
// eight registers by physical number, each 10 bytes as the register holds it.
struct X87State {
    uint16_t control = 0x037F;
    uint16_t status = 0;
    uint16_t tag = 0xFFFF; // two bits a physical register, 3 empty
    std::array<std::array<uint8_t, 10>, 8> registers{};

    int top() const { return (status >> 11) & 7; }
};

// An instruction in the form the host's FPU runs: an optional operand-size prefix, the opcode
// (0xD8-0xDF) and the ModRM byte; a memory operand is always [rcx], the scratch copy.
struct NativeX87Form {
    bool operandSize16 = false;
    uint8_t opcode = 0;
    uint8_t modrm = 0; // for a memory form, mod 00 and r/m 001 ([rcx])
};

// The largest memory operand a replayed instruction reads or writes: an 80-bit value.
inline constexpr size_t X87MaxOperand = 10;

// The EFLAGS bits the x87 reads (fcmov) and writes (fcomi, fucomi): ZF, PF and CF.
inline constexpr uint32_t X87ConditionFlags = 0x45;

struct X87Replay {
    X87State state;
    std::array<uint8_t, X87MaxOperand> memory{}; // the operand's bytes after the instruction
    uint32_t eflags = 0;                         // ZF, PF and CF for the fcomi family
};

// Whether this machine can replay x87 instructions (an x86-64 processor).
bool hostReplaysX87();

// Runs `form` on the host's FPU from `before` (and the module's `eflags`, for fcmov), under the
// module's own control word. The unmasked-exception response is therefore the processor's own (no
// result written, or the exponent-adjusted one), and nothing traps here: an x87 instruction that
// raises an unmasked exception only marks it pending, to be raised by the next waiting x87
// instruction, and the instructions that follow the replayed one on the host (fxsave, fxrstor)
// never wait. The emulator raises a pending exception itself, before a waiting instruction would be
// replayed.
X87Replay replayX87(const NativeX87Form& form, const X87State& before,
                    std::span<const uint8_t> memory, uint32_t eflags);

} // namespace panelhost
