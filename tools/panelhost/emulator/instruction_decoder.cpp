#include "emulator/instruction_decoder.h"

#include "emulator/emulator.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <type_traits>

namespace panelhost {

static_assert(std::is_same_v<csh, size_t>, "the handle is kept as the library's own type");

namespace {

constexpr uint32_t GeneralProtection = 13, InvalidOpcode = 6;

// The extension each of the library's extension groups stands for. Groups not listed here
// (jump, call, privilege, mode, fpu) say nothing about the extension an instruction needs.
std::optional<Extension> groupExtension(uint8_t group) {
    switch (group) {
    case X86_GRP_CMOV: // cmovcc and fcmovcc
        return Extension::P6;
    case X86_GRP_MMX:
        return Extension::Mmx;
    case X86_GRP_SSE1:
        return Extension::Sse;
    case X86_GRP_SSE2:
        return Extension::Sse2;
    case X86_GRP_SSE3:
        return Extension::Sse3;
    case X86_GRP_SSSE3:
        return Extension::Ssse3;
    case X86_GRP_SSE41:
        return Extension::Sse41;
    case X86_GRP_SSE42:
        return Extension::Sse42;
    case X86_GRP_SSE4A:
        return Extension::Sse4a;
    case X86_GRP_AVX:
    case X86_GRP_AVX2:
    case X86_GRP_AVX512:
    case X86_GRP_FMA:
    case X86_GRP_F16C:
    case X86_GRP_CDI:
    case X86_GRP_ERI:
    case X86_GRP_DQI:
    case X86_GRP_BWI:
    case X86_GRP_PFI:
    case X86_GRP_VLX:
        return Extension::Avx;
    case X86_GRP_3DNOW:
        return Extension::Amd3dNow;
    case X86_GRP_AES:
    case X86_GRP_ADX:
    case X86_GRP_BMI:
    case X86_GRP_BMI2:
    case X86_GRP_FMA4:
    case X86_GRP_FSGSBASE:
    case X86_GRP_HLE:
    case X86_GRP_RTM:
    case X86_GRP_SHA:
    case X86_GRP_PCLMUL:
    case X86_GRP_XOP:
    case X86_GRP_TBM:
    case X86_GRP_SGX:
    case X86_GRP_SMAP:
    case X86_GRP_VM:
        return Extension::Later;
    default:
        return std::nullopt;
    }
}

// Instructions after the Pentium that the library's groups (version 4) leave unfiled.
std::optional<Extension> unfiledExtension(const cs_insn& insn) {
    switch (insn.id) {
    case X86_INS_FCOMI:
    case X86_INS_FCOMIP:
    case X86_INS_FUCOMI:
    case X86_INS_FUCOMIP:
    case X86_INS_RDPMC:
    case X86_INS_UD2:
        return Extension::P6;
    case X86_INS_NOP: // the long nop (0f 1f /0) takes an operand; the one-byte nop none
        return insn.detail->x86.op_count > 0 ? std::optional(Extension::P6) : std::nullopt;
    case X86_INS_FXSAVE:
    case X86_INS_FXRSTOR:
        return Extension::Fxsr;
    case X86_INS_FISTTP:
        return Extension::Sse3;
    case X86_INS_POPCNT:
    case X86_INS_LZCNT:
    case X86_INS_TZCNT:
    case X86_INS_MOVBE:
    case X86_INS_RDRAND:
    case X86_INS_RDSEED:
    case X86_INS_RDTSCP:
    case X86_INS_XGETBV:
    case X86_INS_XSAVE:
    case X86_INS_XSAVEOPT:
    case X86_INS_XRSTOR:
    case X86_INS_PREFETCHW:
    case X86_INS_CLFLUSHOPT:
    case X86_INS_CLWB:
    case X86_INS_CMPXCHG16B:
        return Extension::Later;
    default:
        return std::nullopt;
    }
}

// What the register operands ask for: an mm register MMX, an xmm register SSE, a wider AVX.
std::optional<Extension> registerExtension(x86_reg reg) {
    if (reg >= X86_REG_MM0 && reg <= X86_REG_MM7) {
        return Extension::Mmx;
    }
    if (reg >= X86_REG_XMM0 && reg <= X86_REG_XMM31) {
        return Extension::Sse;
    }
    if ((reg >= X86_REG_YMM0 && reg <= X86_REG_YMM31) ||
        (reg >= X86_REG_ZMM0 && reg <= X86_REG_ZMM31)) {
        return Extension::Avx;
    }
    return std::nullopt;
}

Extension extensionOf(const cs_insn& insn) {
    Extension needed = Extension::Base;
    const auto atLeast = [&](std::optional<Extension> e) {
        if (e && *e > needed) {
            needed = *e;
        }
    };
    const cs_detail& detail = *insn.detail;
    for (uint8_t i = 0; i < detail.groups_count; ++i) {
        atLeast(groupExtension(detail.groups[i]));
    }
    for (uint8_t i = 0; i < detail.x86.op_count; ++i) {
        const cs_x86_op& op = detail.x86.operands[i];
        if (op.type == X86_OP_REG) {
            atLeast(registerExtension(op.reg));
        }
    }
    atLeast(unfiledExtension(insn));
    return needed;
}

bool hasGroup(const cs_insn& insn, uint8_t group) {
    const cs_detail& d = *insn.detail;
    return std::find(d.groups, d.groups + d.groups_count, group) != d.groups + d.groups_count;
}

bool movesControlOrDebugRegister(const cs_insn& insn) {
    const cs_x86& x86 = insn.detail->x86;
    for (uint8_t i = 0; i < x86.op_count; ++i) {
        if (x86.operands[i].type != X86_OP_REG) {
            continue; // the operand's other members share the register's place
        }
        const x86_reg reg = x86.operands[i].reg;
        if ((reg >= X86_REG_CR0 && reg <= X86_REG_CR15) ||
            (reg >= X86_REG_DR0 && reg <= X86_REG_DR15)) {
            return true;
        }
    }
    return false;
}

// The fault a process gets: it runs at privilege level 3 with I/O privilege level 0, on a
// system of the modules' era that never enabled the fast system calls. The library's
// privilege group is the starting point; it also holds instructions a process may run (iret,
// str, a move to a segment register) and misses others (clts, rdmsr, the I/O instructions).
std::optional<UserModeFault> userModeFault(const cs_insn& insn) {
    constexpr const char* Privileged = "privileged: only the operating system may run it";
    constexpr const char* Undefined = "undefined for a process in 32-bit protected mode";
    switch (insn.id) {
    case X86_INS_IN:
    case X86_INS_OUT:
    case X86_INS_INSB:
    case X86_INS_INSW:
    case X86_INS_INSD:
    case X86_INS_OUTSB:
    case X86_INS_OUTSW:
    case X86_INS_OUTSD:
    case X86_INS_CLI:
    case X86_INS_STI:
        return UserModeFault{GeneralProtection,
                             "needs I/O privilege, which a process does not have (IOPL 0)"};
    case X86_INS_CLTS:
    case X86_INS_RDMSR:
        return UserModeFault{GeneralProtection, Privileged};
    case X86_INS_SYSENTER:
        return UserModeFault{GeneralProtection,
                             "a fast system call, never enabled by the systems of the modules' "
                             "era (SYSENTER_CS is 0)"};
    case X86_INS_SYSCALL:
    case X86_INS_SYSRET:
        return UserModeFault{InvalidOpcode,
                             "a fast system call, undefined outside 64-bit mode on Intel "
                             "processors and never enabled in 32-bit systems"};
    case X86_INS_RSM:
    case X86_INS_SWAPGS:
    case X86_INS_CLAC:
    case X86_INS_STAC:
    case X86_INS_MONITOR:
    case X86_INS_MWAIT:
        return UserModeFault{InvalidOpcode, Undefined};
    case X86_INS_HLT: // reported as a halt of its own by the emulator
    case X86_INS_IRET:
    case X86_INS_IRETD:
    case X86_INS_STR:
        return std::nullopt;
    case X86_INS_MOV:
        return movesControlOrDebugRegister(insn)
                   ? std::optional(UserModeFault{GeneralProtection, Privileged})
                   : std::nullopt;
    default:
        break;
    }
    if (hasGroup(insn, X86_GRP_VM)) {
        return UserModeFault{InvalidOpcode, "undefined outside virtual-machine operation"};
    }
    if (hasGroup(insn, X86_GRP_PRIVILEGE)) {
        return UserModeFault{GeneralProtection, Privileged};
    }
    return std::nullopt;
}

AddressRegister addressRegister(x86_reg reg, bool& usable) {
    switch (reg) {
    case X86_REG_INVALID:
        return AddressRegister::None;
    case X86_REG_EAX:
        return AddressRegister::Eax;
    case X86_REG_ECX:
        return AddressRegister::Ecx;
    case X86_REG_EDX:
        return AddressRegister::Edx;
    case X86_REG_EBX:
        return AddressRegister::Ebx;
    case X86_REG_ESP:
        return AddressRegister::Esp;
    case X86_REG_EBP:
        return AddressRegister::Ebp;
    case X86_REG_ESI:
        return AddressRegister::Esi;
    case X86_REG_EDI:
        return AddressRegister::Edi;
    default:
        usable = false; // 16-bit addressing: left to the emulator library
        return AddressRegister::None;
    }
}

// The bytes of a memory operand of an x87 memory form, by opcode and ModRM reg field; 0 for the
// forms that move the FPU's environment rather than compute (and those no processor defines).
uint32_t x87OperandSize(uint8_t opcode, int reg) {
    switch (opcode) {
    case 0xD8: // m32fp arithmetic
    case 0xDA: // m32int arithmetic
        return 4;
    case 0xDC: // m64fp arithmetic
        return 8;
    case 0xDE: // m16int arithmetic
        return 2;
    case 0xD9: // fld, fst, fstp m32fp
        return reg == 0 || reg == 2 || reg == 3 ? 4 : 0;
    case 0xDB: // fild, fisttp, fist, fistp m32int; fld, fstp m80fp
        return reg <= 3 ? 4 : reg == 5 || reg == 7 ? 10 : 0;
    case 0xDD: // fld, fisttp, fst, fstp m64fp
        return reg <= 3 ? 8 : 0;
    case 0xDF: // fild, fisttp, fist, fistp m16int; fbld, fbstp m80bcd; fild, fistp m64int
        return reg <= 3 ? 2 : reg == 4 || reg == 6 ? 10 : 8;
    default:
        return 0;
    }
}

// How the FPU treats `insn`, for an x87 instruction or fwait.
std::optional<X87Instruction> x87Instruction(const cs_insn& insn) {
    size_t at = 0;
    bool operandSize16 = false, lock = false;
    for (; at < insn.size; ++at) {
        const uint8_t b = insn.bytes[at];
        if (b == 0x66) {
            operandSize16 = true;
        } else if (b == 0xF0) {
            lock = true;
        } else if (!(b == 0x67 || b == 0xF2 || b == 0xF3 || b == 0x26 || b == 0x2E || b == 0x36 ||
                     b == 0x3E || b == 0x64 || b == 0x65)) {
            break;
        }
    }
    if (at >= insn.size) {
        return std::nullopt;
    }
    const uint8_t opcode = insn.bytes[at];
    X87Instruction x87;
    if (opcode == 0x9B && at + 1 == insn.size) {
        return x87; // fwait: waits, computes nothing
    }
    if (opcode < 0xD8 || opcode > 0xDF || at + 1 >= insn.size) {
        return std::nullopt;
    }
    const uint8_t modrm = insn.bytes[at + 1];
    const int reg = (modrm >> 3) & 7;
    const bool memoryForm = (modrm >> 6) != 3;
    // fnstenv, fnstcw, fnsave, fnstsw m16, fnstsw ax, and fneni, fndisi, fnclex, fninit,
    // fnsetpm.
    if ((memoryForm && (opcode == 0xD9 || opcode == 0xDD) && reg >= 6) ||
        (opcode == 0xDF && modrm == 0xE0) || (opcode == 0xDB && modrm >= 0xE0 && modrm <= 0xE4)) {
        x87.waits = false;
        return x87;
    }
    x87.setsEflags = (opcode == 0xDB || opcode == 0xDF) && modrm >= 0xE8 && modrm <= 0xF7;
    x87.native = {operandSize16, opcode, memoryForm ? static_cast<uint8_t>(reg << 3 | 1) : modrm};
    if (!memoryForm) {
        x87.replayed = !lock;
        return x87;
    }
    // fldenv, fldcw and frstor load state and compute nothing: the emulator library runs them.
    x87.size = x87OperandSize(opcode, reg);
    const cs_x86& detail = insn.detail->x86;
    for (uint8_t i = 0; i < detail.op_count; ++i) {
        const cs_x86_op& op = detail.operands[i];
        if (op.type != X86_OP_MEM) {
            continue;
        }
        bool usable = x87.size != 0 && !lock;
        // Only the flat segments: a module's fs or gs base is the emulator library's business.
        usable = usable && (op.mem.segment == X86_REG_INVALID || op.mem.segment == X86_REG_DS ||
                            op.mem.segment == X86_REG_SS || op.mem.segment == X86_REG_ES ||
                            op.mem.segment == X86_REG_CS);
        x87.base = addressRegister(op.mem.base, usable);
        x87.index = addressRegister(op.mem.index, usable);
        x87.scale = static_cast<uint32_t>(op.mem.scale);
        x87.displacement = static_cast<uint32_t>(op.mem.disp);
        x87.replayed = usable;
    }
    return x87;
}

} // namespace

InstructionDecoder::InstructionDecoder() {
    csh handle = 0;
    if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle) != CS_ERR_OK) {
        throw EmulatorError("emulator: cs_open failed: the disassembler cannot decode x86");
    }
    handle_ = handle;
    if (cs_option(handle_, CS_OPT_DETAIL, CS_OPT_ON) != CS_ERR_OK) {
        cs_close(&handle);
        throw EmulatorError("emulator: cs_option(detail) failed");
    }
}

InstructionDecoder::~InstructionDecoder() {
    csh handle = handle_;
    cs_close(&handle);
}

DecodedInstruction InstructionDecoder::decode(std::span<const uint8_t> bytes,
                                              uint32_t address) const {
    DecodedInstruction decoded;
    cs_insn* insn = nullptr;
    const size_t count =
        cs_disasm(handle_, bytes.data(), std::min<size_t>(bytes.size(), 15), address, 1, &insn);
    if (count == 0) {
        return decoded;
    }
    decoded.size = insn->size;
    decoded.text = insn->mnemonic;
    if (insn->op_str[0] != '\0') {
        decoded.text += std::string(" ") + insn->op_str;
    }
    decoded.extension = extensionOf(*insn);
    decoded.userModeFault = userModeFault(*insn);
    decoded.x87 = x87Instruction(*insn);
    cs_free(insn, count);
    return decoded;
}

} // namespace panelhost
