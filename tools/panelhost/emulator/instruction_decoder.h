// Instructions as the processor reads them: their text, the instruction-set extension each
// needs and the fault a user-mode process gets for the ones it may not run. The disassembler
// library stays behind this interface, as the emulator library stays behind the emulator's.
#pragma once

#include "emulator/x87_replay.h"
#include "platform/platform.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace panelhost {

// The fault a process (ring 3, I/O privilege level 0) gets for an instruction it may not run.
struct UserModeFault {
    uint32_t vector = 0; // 13 general protection, 6 invalid opcode
    std::string cause;   // "privileged: only the operating system may run it"
};

// A 32-bit general register, as an address is formed from it.
enum class AddressRegister { None, Eax, Ecx, Edx, Ebx, Esp, Ebp, Esi, Edi };

// An x87 instruction (or fwait) as the FPU treats it. A waiting instruction first raises an
// exception that an earlier one left pending (a flag set whose mask the control word clears);
// the forms named fn... do not. The instructions that compute are replayed on the host's FPU.
struct X87Instruction {
    bool waits = true;
    bool replayed = false;
    bool setsEflags = false; // fcomi, fucomi and their popping forms
    NativeX87Form native;    // for a replayed instruction
    // A replayed instruction's memory operand: base + index * scale + displacement, `size`
    // bytes (0: none).
    AddressRegister base = AddressRegister::None, index = AddressRegister::None;
    uint32_t scale = 1;
    uint32_t displacement = 0;
    uint32_t size = 0;
};

struct DecodedInstruction {
    uint32_t size = 0; // bytes; 0 when the bytes are no instruction the decoder knows
    std::string text;  // "movsd xmm0, qword ptr [0x10002010]"
    Extension extension = Extension::Base;
    std::optional<UserModeFault> userModeFault;
    std::optional<X87Instruction> x87;

    bool decoded() const { return size != 0; }
};

class InstructionDecoder {
public:
    InstructionDecoder();
    ~InstructionDecoder();
    InstructionDecoder(const InstructionDecoder&) = delete;
    InstructionDecoder& operator=(const InstructionDecoder&) = delete;

    // The first instruction of `bytes` (at most 15 are read), as 32-bit code at `address`.
    DecodedInstruction decode(std::span<const uint8_t> bytes, uint32_t address) const;

private:
    size_t handle_ = 0; // the library's handle
};

} // namespace panelhost
