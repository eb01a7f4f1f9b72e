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
    cs_free(insn, count);
    return decoded;
}

} // namespace panelhost
