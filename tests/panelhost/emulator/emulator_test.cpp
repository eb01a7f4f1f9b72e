// The CPU layer on its own, over routines written here as machine code.
#include "emulator/emulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace panelhost {
namespace {

constexpr uint32_t Code = 0x00400000;
constexpr uint32_t Data = 0x00500000;
constexpr uint32_t TrapBegin = 0x70000000;

class EmulatorTest : public ::testing::Test {
protected:
    EmulatorTest() {
        cpu.map(Code, PageSize, ReadExecute);
        cpu.map(Data, PageSize, ReadWrite);
        cpu.setStack(0x00600000, 0x10000);
    }
    void load(std::vector<uint8_t> code, uint32_t at = Code) { cpu.write(at, code); }

    Emulator cpu;
};

std::vector<uint8_t> le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

TEST_F(EmulatorTest, StdcallValueRoutineReturnsExactSt0AndCountsInstructions) {
    load({
        0x8B, 0x44, 0x24, 0x04, // mov eax, [esp+4]     the record
        0xDD, 0x40, 0x0C,       // fld qword [eax+12]   its value
        0xC2, 0x04, 0x00,       // ret 4
    });
    cpu.writeDouble(Data + 12, 2795.25);
    const uint32_t args[] = {Data};
    const CallResult result = cpu.call(Code, args);
    ASSERT_TRUE(result.returned()) << callEndName(result.end);
    EXPECT_EQ(result.instructions, 3u);
    EXPECT_EQ(result.argumentBytesRemoved(), 4u);
    EXPECT_EQ(result.x87Depth(), 1);
    ASSERT_TRUE(result.st0.exactDouble());
    EXPECT_EQ(std::bit_cast<uint64_t>(*result.st0.exactDouble()), std::bit_cast<uint64_t>(2795.25));
}

// fld1; fdiv qword [third]: one third rounded as the precision control says.
TEST_F(EmulatorTest, PrecisionControlShapesX87Results) {
    load({
        0xD9, 0xE8,                         // fld1
        0xDC, 0x35, 0x00, 0x00, 0x50, 0x00, // fdiv qword [Data]
        0xC3,                               // ret
    });
    cpu.writeDouble(Data, 3.0);
    const CallResult single = cpu.call(Code, {}, {.precision = X87Precision::Single});
    const CallResult dbl = cpu.call(Code, {}, {.precision = X87Precision::Double});
    const CallResult extended = cpu.call(Code, {}, {.precision = X87Precision::Extended});
    ASSERT_TRUE(single.returned() && dbl.returned() && extended.returned());
    EXPECT_EQ(single.st0.exactDouble(), std::optional<double>(static_cast<float>(1.0 / 3.0)));
    EXPECT_EQ(dbl.st0.exactDouble(), std::optional<double>(1.0 / 3.0));
    EXPECT_FALSE(extended.st0.exactDouble()) << "64 significand bits do not fit a double";
    EXPECT_EQ(single.fpuControl & 0x300, 0x000);
    EXPECT_EQ(extended.fpuControl & 0x300, 0x300);
}

// The host's x87 control word and MXCSR reach the routine and are read back after it; the
// emulator library honours rounding in both, and denormals-are-zero for SSE. Flush-to-zero it
// does not apply to SSE results, so calls refuse it.
TEST_F(EmulatorTest, HostFpuStateReachesTheRoutineAndIsReadBack) {
    load({
        0xDD, 0x05, 0x00, 0x00, 0x50, 0x00,             // fld qword [Data]
        0xDC, 0x35, 0x08, 0x00, 0x50, 0x00,             // fdiv qword [Data+8]
        0xDD, 0x1D, 0x10, 0x00, 0x50, 0x00,             // fstp qword [Data+16]
        0xF2, 0x0F, 0x10, 0x05, 0x00, 0x00, 0x50, 0x00, // movsd xmm0, [Data]
        0xF2, 0x0F, 0x5E, 0x05, 0x08, 0x00, 0x50, 0x00, // divsd xmm0, [Data+8]
        0xF2, 0x0F, 0x11, 0x05, 0x18, 0x00, 0x50, 0x00, // movsd [Data+24], xmm0
        0xC3,
    });
    const auto run = [&](double a, double b, const CallOptions& options) {
        cpu.writeDouble(Data, a);
        cpu.writeDouble(Data + 8, b);
        const CallResult result = cpu.call(Code, {}, options);
        EXPECT_TRUE(result.returned()) << callEndName(result.end);
        EXPECT_EQ(result.fpuControl, options.x87ControlWord.value_or(0x037F));
        EXPECT_EQ(result.mxcsr & 0xFFC0, options.mxcsr);
        return std::pair(cpu.readDouble(Data + 16), cpu.readDouble(Data + 24));
    };
    const double third = 1.0 / 3.0, above = std::nextafter(third, 1.0); // nearest is below
    EXPECT_EQ(run(1, 3, {.x87ControlWord = 0x027F}), std::pair(third, third));
    EXPECT_EQ(run(1, 3, {.x87ControlWord = 0x0A7F, .mxcsr = 0x5F80}), std::pair(above, above));
    EXPECT_EQ(run(1, 3, {.x87ControlWord = 0x027F, .mxcsr = 0x5F80}), std::pair(third, above));
    const double tiny = std::numeric_limits<double>::denorm_min();
    EXPECT_EQ(run(tiny, 0.25, {.mxcsr = DefaultMxcsr | MxcsrDenormalsAreZero}),
              std::pair(4 * tiny, 0.0))
        << "denormals-are-zero takes the SSE input as 0 and leaves the x87 alone";
    EXPECT_THROW(cpu.call(Code, {}, {.mxcsr = DefaultMxcsr | MxcsrFlushToZero}), EmulatorError);
}

// Each instruction run is decoded once and kept with the routine that ran it; what the host
// writes over code is decoded afresh.
TEST_F(EmulatorTest, RecordsEveryInstructionRunOnceWithItsRoutine) {
    load({0x0F, 0x44, 0xC1, 0xDB, 0xE9, 0xC3}); // cmove eax, ecx; fucomi st(1); ret
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(cpu.call(Code, {}).returned());
    }
    auto ran = cpu.executedInstructions();
    ASSERT_EQ(ran.size(), 3u);
    EXPECT_EQ(ran[0].instruction.text, "cmove eax, ecx");
    EXPECT_EQ(ran[0].instruction.extension, Extension::P6);
    EXPECT_EQ(ran[1].instruction.text, "fucomi st(1)");
    EXPECT_EQ(ran[1].instruction.extension, Extension::P6);
    EXPECT_EQ(ran[2].address, Code + 5);
    EXPECT_EQ(ran[2].routine, Code);
    EXPECT_EQ(ran[2].instruction.extension, Extension::Base);

    load({0x66, 0x0F, 0xEF, 0xC0, 0xC3}); // pxor xmm0, xmm0; ret
    ASSERT_TRUE(cpu.call(Code, {}).returned());
    ran = cpu.executedInstructions();
    ASSERT_EQ(ran.size(), 5u) << "the old instructions stay recorded as run";
    EXPECT_TRUE(cpu.recordedEveryInstruction());
    const auto pxor = std::find_if(ran.begin(), ran.end(), [](const ExecutedInstruction& r) {
        return r.instruction.text == "pxor xmm0, xmm0";
    });
    ASSERT_NE(pxor, ran.end());
    EXPECT_EQ(pxor->instruction.extension, Extension::Sse2);
}

// Code that rewrites itself on a page it may write is read again where its bytes changed: it
// cannot run one instruction while the record holds another.
TEST_F(EmulatorTest, SelfRewrittenCodeIsDecodedAgain) {
    constexpr uint32_t Page = 0x00700000;
    cpu.map(Page, PageSize, Protection::Read | Protection::Write | Protection::Execute);
    std::vector<uint8_t> code = {0x8D, 0x40, 0x00}; // lea eax, [eax]: becomes xorps xmm0, xmm0
    const uint8_t xorps[] = {0x0F, 0x57, 0xC0};
    for (uint32_t i = 0; i < 3; ++i) {
        code.insert(code.end(), {0xC6, 0x05}); // mov byte [Page + i], xorps[i]
        const auto at = le32(Page + i);
        code.insert(code.end(), at.begin(), at.end());
        code.push_back(xorps[i]);
    }
    code.push_back(0xC3);
    cpu.write(Page, code);
    ASSERT_TRUE(cpu.call(Page, {}).returned());
    ASSERT_TRUE(cpu.call(Page, {}).returned());
    std::vector<std::string> atStart;
    for (const ExecutedInstruction& r : cpu.executedInstructions()) {
        if (r.address == Page) {
            atStart.push_back(r.instruction.text);
        }
    }
    EXPECT_EQ(atStart, (std::vector<std::string>{"lea eax, [eax]", "xorps xmm0, xmm0"}));
}

// The record of what ran stays bounded, says when it is incomplete, and what it has no room
// for is still read: a privileged instruction past the bound still faults, named.
TEST_F(EmulatorTest, TheRecordOfWhatRanIsBoundedAndSaysSo) {
    constexpr uint32_t Slide = 0x00800000, Length = Emulator::MaxRecordedInstructions + 16;
    cpu.map(Slide, Length + 2, ReadExecute);
    std::vector<uint8_t> code(Length, 0x90); // nop ... nop; cli; ret
    code.push_back(0xFA);
    code.push_back(0xC3);
    cpu.write(Slide, code);
    const CallResult result = cpu.call(Slide, {}, {.budget = 2 * Length});
    ASSERT_EQ(result.end, CallEnd::CpuException) << callEndName(result.end);
    EXPECT_EQ(result.exception->instruction, Slide + Length);
    EXPECT_EQ(result.exception->text, "cli");
    EXPECT_FALSE(cpu.recordedEveryInstruction());
    EXPECT_EQ(cpu.executedInstructions().size(), Emulator::MaxRecordedInstructions);
}

// The decoder files each instruction under the extension it needs: the library's groups, the
// registers it names, and the few the library leaves unfiled.
TEST(InstructionDecoder, FilesInstructionsUnderTheirExtension) {
    const struct {
        std::vector<uint8_t> bytes;
        const char* text;
        Extension extension;
    } cases[] = {
        {{0xDD, 0x45, 0x08}, "fld qword ptr [ebp + 8]", Extension::Base},
        {{0xD9, 0x7C, 0x24, 0x0E}, "fnstcw word ptr [esp + 0xe]", Extension::Base},
        {{0x0F, 0xA2}, "cpuid", Extension::Base},
        {{0xDA, 0xC1}, "fcmovb st(0), st(1)", Extension::P6},
        {{0xDB, 0xF1}, "fcomi st(1)", Extension::P6},
        {{0xDF, 0xE9}, "fucomip st(1)", Extension::P6},
        {{0x0F, 0x1F, 0x40, 0x00}, "nop dword ptr [eax]", Extension::P6},
        {{0x0F, 0x6F, 0xC1}, "movq mm0, mm1", Extension::Mmx},
        {{0x0F, 0xAE, 0x00}, "fxsave [eax]", Extension::Fxsr},
        {{0xF3, 0x0F, 0x10, 0xC1}, "movss xmm0, xmm1", Extension::Sse},
        {{0x0F, 0xAE, 0x55, 0x00}, "ldmxcsr dword ptr [ebp]", Extension::Sse},
        {{0xF2, 0x0F, 0x10, 0x45, 0x08}, "movsd xmm0, qword ptr [ebp + 8]", Extension::Sse2},
        {{0xF2, 0x0F, 0x5F, 0xC1}, "maxsd xmm0, xmm1", Extension::Sse2},
        {{0xDD, 0x08}, "fisttp qword ptr [eax]", Extension::Sse3},
        {{0xC5, 0xF3, 0x58, 0xC2}, "vaddsd xmm0, xmm1, xmm2", Extension::Avx},
        {{0xF3, 0x0F, 0xB8, 0xC1}, "popcnt eax, ecx", Extension::Later},
    };
    const InstructionDecoder decoder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const DecodedInstruction d = decoder.decode(c.bytes, Code);
        EXPECT_EQ(d.size, c.bytes.size());
        EXPECT_EQ(d.text, c.text);
        EXPECT_EQ(d.extension, c.extension) << extensionName(d.extension);
        EXPECT_FALSE(d.userModeFault);
    }
    EXPECT_FALSE(decoder.decode(std::vector<uint8_t>{0x0F}, Code).decoded());
}

// A process may not run privileged or I/O instructions: each ends the call with the fault a
// process gets, before it does anything; what a process may run (str, a move from a segment
// register, pushfd) runs.
TEST_F(EmulatorTest, PrivilegedAndIoInstructionsFaultAsInAProcess) {
    const struct {
        std::vector<uint8_t> bytes;
        const char* text;
        uint32_t vector; // 0: a process runs it
    } cases[] = {
        {{0xFA}, "cli", 13},
        {{0xEE}, "out dx, al", 13},
        {{0x6C}, "insb byte ptr es:[edi], dx", 13},
        {{0x0F, 0x22, 0xC0}, "mov cr0, eax", 13},
        {{0x0F, 0x23, 0xF8}, "mov dr7, eax", 13},
        {{0x0F, 0x01, 0x10}, "lgdt [eax]", 13},
        {{0x0F, 0x01, 0x38}, "invlpg byte ptr [eax]", 13},
        {{0x0F, 0x08}, "invd", 13},
        {{0x0F, 0x33}, "rdpmc", 13},
        {{0x0F, 0x35}, "sysexit", 13},
        {{0x0F, 0x07}, "sysret", 6},
        {{0x0F, 0x01, 0xC1}, "vmcall", 6},
        {{0x0F, 0x00, 0xC8}, "str eax", 0},
        {{0x8C, 0xD0}, "mov eax, ss", 0},
        {{0x9C, 0x58}, "pushfd", 0},
    };
    // A renewed engine (the bench renews its own every so many updates) faults them too.
    for (const bool renewed : {false, true}) {
        if (renewed) {
            cpu.renew();
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.text) + (renewed ? ", renewed engine" : ""));
            std::vector<uint8_t> code = {0x40}; // inc eax: the fault is the second instruction's
            code.insert(code.end(), c.bytes.begin(), c.bytes.end());
            code.push_back(0xC3);
            load(code);
            const CallResult result = cpu.call(Code, {});
            if (c.vector == 0) {
                EXPECT_TRUE(result.returned()) << callEndName(result.end);
                continue;
            }
            ASSERT_EQ(result.end, CallEnd::CpuException) << callEndName(result.end);
            EXPECT_EQ(result.exception->vector, c.vector);
            EXPECT_EQ(result.exception->instruction, Code + 1);
            EXPECT_EQ(result.exception->text, c.text);
            EXPECT_FALSE(result.exception->cause.empty());
            EXPECT_EQ(result.registers.eip, Code + 1) << "the instruction did not run";
            EXPECT_EQ(result.registers.eax, 0xA5A50001u) << "the instruction before it did";
        }
    }
}

// What a call leaves in the status and tag words is read back as the routine left it: here a
// zero divide's sticky flag, and an infinity in ST0 (physical register 7) tagged special.
TEST_F(EmulatorTest, StatusAndTagWordsAreReadBackAfterACall) {
    load({
        0xD9, 0xE8, // fld1
        0xD9, 0xEE, // fldz
        0xDE, 0xF9, // fdivp st(1), st: 1 / 0
        0xC3,       // ret
    });
    const CallResult result = cpu.call(Code, {});
    ASSERT_TRUE(result.returned()) << callEndName(result.end);
    EXPECT_EQ(result.fpuStatus & 0x3F, 0x04) << std::hex << result.fpuStatus;
    EXPECT_EQ(result.fpuTag, 0xBFFF) << std::hex << result.fpuTag;
}

// Each x87 exception as a processor raises it: masked, the flag is set and the routine goes on
// with the default result; unmasked, the flag is set, the exception is pending (the status
// word's summary bit) and the next waiting x87 instruction, here fwait, faults with #MF, after
// fnstsw (which does not wait) has stored the status word. An unmasked exception stops the store
// that raised it.
TEST_F(EmulatorTest, X87ExceptionsAreRaisedAsTheProcessorRaisesThem) {
    constexpr uint32_t ControlWord = Data + 0x40, StoredStatus = Data + 0x48, Stored = Data + 0x50;
    const auto fldQword = [](uint32_t at) { return join({{0xDD, 0x05}, le32(at)}); };
    const auto fstQword = join({{0xDD, 0x15}, le32(Stored)}); // fst qword [Stored]
    const double subnormal = std::ldexp(1.0, -1060);
    cpu.writeDouble(Data, 3.0);
    cpu.writeDouble(Data + 8, subnormal);
    cpu.writeDouble(Data + 16, 1e300);
    cpu.writeDouble(Data + 24, 1e-300);
    const struct {
        const char* what;
        std::vector<uint8_t> code;
        uint16_t flag;
        const char* named;
        bool stores; // the case ends with a store into Stored, which an unmasked exception stops
        uint32_t setterSize; // the bytes of the case's last instruction, which sets the flag
    } cases[] = {
        {"invalid: 0 / 0", {0xD9, 0xEE, 0xD8, 0xF0}, 0x01, "invalid-operation (IE)", false, 2},
        {"denormal operand: a subnormal double loaded", fldQword(Data + 8), 0x02,
         "denormal-operand (DE)", false, 6},
        {"zero divide: 1 / 0",
         {0xD9, 0xE8, 0xD9, 0xEE, 0xDE, 0xF9},
         0x04,
         "zero-divide (ZE)",
         false,
         2},
        // The registers' exponent range holds 1e600 and 1e-600; a double does not.
        {"overflow: 1e300 squared, stored as a double",
         join({fldQword(Data + 16), {0xD8, 0xC8}, fstQword}), 0x08, "overflow (OE)", true, 6},
        {"underflow: 1e-300 squared, stored as a double",
         join({fldQword(Data + 24), {0xD8, 0xC8}, fstQword}), 0x10, "underflow (UE)", true, 6},
        {"precision: 1 / 3", join({{0xD9, 0xE8, 0xDC, 0x35}, le32(Data)}), 0x20, "precision (PE)",
         false, 6},
    };
    for (const auto& c : cases) {
        for (const bool unmasked : {false, true}) {
            const std::string what = std::string(c.what) + (unmasked ? ", unmasked" : ", masked");
            const auto control = static_cast<uint16_t>(0x027F & ~(unmasked ? c.flag : 0));
            cpu.write(ControlWord, std::vector<uint8_t>{static_cast<uint8_t>(control),
                                                        static_cast<uint8_t>(control >> 8)});
            cpu.writeDouble(Stored, 7.0);
            const std::vector<uint8_t> code = join({{0xD9, 0x2D},
                                                    le32(ControlWord), // fldcw [ControlWord]
                                                    c.code,
                                                    {0xDD, 0x3D},
                                                    le32(StoredStatus),   // fnstsw [StoredStatus]
                                                    {0x9B},               // fwait
                                                    {0xDB, 0xE3, 0xC3}}); // fninit; ret
            load(code);
            const CallResult result = cpu.call(Code, {});
            const uint32_t status = cpu.readWord(StoredStatus) & 0xFFFF;
            EXPECT_EQ(status & 0x3F & ~0x20, c.flag & ~0x20) << what << std::hex << ": " << status;
            EXPECT_TRUE(status & c.flag) << what << std::hex << ": " << status;
            EXPECT_EQ((status & 0x80) != 0, unmasked) << what << ": the summary bit";
            if (!unmasked) {
                EXPECT_TRUE(result.returned()) << what << ": " << callEndName(result.end);
                EXPECT_TRUE(!c.stores || cpu.readDouble(Stored) != 7.0) << what;
                continue;
            }
            ASSERT_EQ(result.end, CallEnd::CpuException) << what << ": " << callEndName(result.end);
            EXPECT_EQ(result.exception->vector, 16u) << what;
            EXPECT_EQ(result.exception->instruction, Code + code.size() - 4) << what << ": fwait";
            const std::string text = result.exception->describe();
            EXPECT_NE(text.find("x87 floating-point error (#MF"), std::string::npos) << text;
            EXPECT_NE(text.find(c.named), std::string::npos) << text;
            EXPECT_NE(text.find("control word 0x" +
                                [&] {
                                    char hex[8];
                                    std::snprintf(hex, sizeof hex, "%04X", control);
                                    return std::string(hex);
                                }()),
                      std::string::npos)
                << text;
            const auto setter = static_cast<uint32_t>(Code + 6 + c.code.size() - c.setterSize);
            EXPECT_NE(text.find(" at " + hexWord(setter) + ";"), std::string::npos)
                << text << ": names the instruction that set the flag";
            EXPECT_TRUE(!c.stores || cpu.readDouble(Stored) == 7.0) << what << ": stored anyway";
        }
    }
}

// A pending exception waits for a waiting instruction: fnstsw, fnstcw, fnstenv and fnsave store
// the state without raising it, fnclex clears it and the routine goes on; an instruction of the
// x87's own arithmetic raises it too, not only fwait.
TEST_F(EmulatorTest, NonWaitingX87FormsDoNotRaiseAPendingException) {
    const std::vector<uint8_t> precisionPending = join({
        {0xD9, 0x2D},
        le32(Data + 0x40), // fldcw [Data+0x40]: 0x025F, precision unmasked
        {0xD9, 0xE8, 0xDC, 0x35},
        le32(Data), // fld1; fdiv qword [Data]: 1 / 3
    });
    cpu.write(Data + 0x40, std::vector<uint8_t>{0x5F, 0x02});
    cpu.writeDouble(Data, 3.0);
    load(join({precisionPending,
               {0xDD, 0x3D},
               le32(Data + 0x48), // fnstsw [Data+0x48]
               {0xDF, 0xE0},      // fnstsw ax
               {0xD9, 0x3D},
               le32(Data + 0x4C), // fnstcw [Data+0x4C]
               {0xD9, 0x35},
               le32(Data + 0x100), // fnstenv [Data+0x100]
               {0xDD, 0x35},
               le32(Data + 0x200), // fnsave [Data+0x200] (and fninit)
               {0xD9, 0x2D},
               le32(Data + 0x40), // fldcw: precision unmasked again
               {0xD9, 0xE8, 0xDC, 0x35},
               le32(Data),            // 1 / 3 again
               {0xDB, 0xE2},          // fnclex
               {0xDD, 0xD8, 0xC3}})); // fstp st(0); ret
    const CallResult cleared = cpu.call(Code, {});
    EXPECT_TRUE(cleared.returned())
        << callEndName(cleared.end) << (cleared.exception ? cleared.exception->describe() : "");
    EXPECT_EQ(cpu.readWord(Data + 0x48) & 0xA0, 0xA0u) << std::hex << cpu.readWord(Data + 0x48);
    EXPECT_EQ(cleared.registers.eax & 0xFFFF, cpu.readWord(Data + 0x48) & 0xFFFF);
    EXPECT_EQ(cleared.fpuStatus & 0xBF, 0) << std::hex << cleared.fpuStatus;

    load(join({precisionPending, {0xD9, 0xE8, 0xDB, 0xE3, 0xC3}})); // fld1 (waits); fninit; ret
    const CallResult raised = cpu.call(Code, {});
    ASSERT_EQ(raised.end, CallEnd::CpuException) << callEndName(raised.end);
    EXPECT_EQ(raised.exception->vector, 16u);
    EXPECT_EQ(raised.exception->instruction, Code + 14) << raised.exception->describe();
    EXPECT_NE(raised.exception->describe().find("fld1"), std::string::npos)
        << raised.exception->describe();
}

// Every register form of the x87 opcodes, defined or not, between two loaded values: the host's
// FPU replays only what it runs (an undefined form reaching it would kill the process), and
// each call ends as a call does.
TEST_F(EmulatorTest, EveryX87RegisterFormRunsOrFaultsAsAnOutcome) {
    for (int opcode = 0xD8; opcode <= 0xDF; ++opcode) {
        for (int modrm = 0xC0; modrm <= 0xFF; ++modrm) {
            load({0xD9, 0xE8, 0xD9, 0xEB, static_cast<uint8_t>(opcode), static_cast<uint8_t>(modrm),
                  0xDB, 0xE3, 0xC3}); // fld1; fldpi; op; fninit
            const CallResult result = cpu.call(Code, {});
            EXPECT_TRUE(result.returned() || result.end == CallEnd::CpuException)
                << std::hex << opcode << " " << modrm << ": " << callEndName(result.end);
        }
    }
}

TEST(Float80, ExactDoubleAcceptsOnlyValuesADoubleHolds) {
    struct Case {
        const char* what;
        Float80 value;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"one", {0x8000000000000000, 0x3FFF}, 1.0},
        {"minus 3500", {0xDAC0000000000000, 0xC00A}, -3500.0},
        {"negative zero", {0, 0x8000}, -0.0},
        {"infinity", {0x8000000000000000, 0x7FFF}, INFINITY},
        {"65 bits of one third", {0xAAAAAAAAAAAAAAAB, 0x3FFD}, std::nullopt},
        {"largest double times two", {0xFFFFFFFFFFFFF800, 0x3FFF + 1024}, std::nullopt},
        {"smallest subnormal", {0x8000000000000000, 0x3FFF - 1074}, 0x1p-1074},
        {"half the smallest subnormal", {0x8000000000000000, 0x3FFF - 1075}, std::nullopt},
        {"unnormal", {0x4000000000000000, 0x3FFF}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = c.value.exactDouble();
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
        if (got) {
            EXPECT_EQ(std::bit_cast<uint64_t>(*got), std::bit_cast<uint64_t>(*c.expected))
                << c.what;
        }
    }
    const auto nan = Float80{0xC000000000000000, 0x7FFF}.exactDouble();
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
}

TEST_F(EmulatorTest, RunawayStopsAtTheBudgetAndCanRunAgain) {
    load({0xEB, 0xFE}); // jmp $
    const CallResult result = cpu.call(Code, {}, {.budget = 5000});
    EXPECT_EQ(result.end, CallEnd::BudgetExhausted);
    EXPECT_EQ(result.registers.eip, Code);
    load({0xC3}); // ret
    EXPECT_TRUE(cpu.call(Code, {}).returned()) << "rewritten code runs, not the old translation";
}

TEST_F(EmulatorTest, MemoryFaultsNameAddressAccessAndInstruction) {
    struct Case {
        const char* what;
        std::vector<uint8_t> code;
        Access access;
        uint32_t address;
        bool mapped;
        uint32_t instruction; // for a fetch: the jump that went there
    };
    const Case cases[] = {
        {"read unmapped", join({{0x90, 0xA1}, le32(0x12345678), {0xC3}}), Access::Read, 0x12345678,
         false, Code + 1}, // nop; mov eax, [0x12345678]; ret
        {"write code", join({{0x90, 0xC7, 0x05}, le32(Code), le32(1), {0xC3}}), Access::Write, Code,
         true, Code + 1}, // nop; mov dword [Code], 1; ret
        {"jump into data", join({{0x90, 0xB8}, le32(Data), {0xFF, 0xE0}}), Access::Fetch, Data,
         true, Code + 6}, // nop; mov eax, Data; jmp eax
    };
    for (const Case& c : cases) {
        load(c.code);
        const CallResult result = cpu.call(Code, {});
        ASSERT_EQ(result.end, CallEnd::MemoryFault) << c.what;
        ASSERT_TRUE(result.fault) << c.what;
        EXPECT_EQ(result.fault->access, c.access) << c.what;
        EXPECT_EQ(result.fault->address, c.address) << c.what;
        EXPECT_EQ(result.fault->mapped, c.mapped) << c.what;
        EXPECT_EQ(result.fault->instruction, c.instruction)
            << c.what << ": " << result.fault->describe();
    }
}

// push 7; mov eax, TrapBegin + 8; call eax; add eax, 1; ret
TEST_F(EmulatorTest, TrapReachesTheHandlerWhichReturnsLikeStdcall) {
    load(join({{0x6A, 0x07, 0xB8}, le32(TrapBegin + 8), {0xFF, 0xD0, 0x83, 0xC0, 0x01, 0xC3}}));
    std::vector<Trap> traps;
    uint32_t argument = 0;
    cpu.setTrapRange(TrapBegin, TrapBegin + 0x1000, [&](const Trap& trap) {
        traps.push_back(trap);
        argument = cpu.readWord(trap.stack + 4);
        TrapOutcome outcome = TrapOutcome::returnRemoving(4);
        outcome.eax = 41;
        return outcome;
    });
    const CallResult result = cpu.call(Code, {});
    ASSERT_TRUE(result.returned());
    ASSERT_EQ(traps.size(), 1u);
    EXPECT_EQ(traps[0].address, TrapBegin + 8);
    EXPECT_EQ(traps[0].returnAddress, Code + 9);
    EXPECT_EQ(traps[0].caller, Code + 7);
    EXPECT_EQ(argument, 7u);
    EXPECT_EQ(result.registers.eax, 42u);
    EXPECT_EQ(result.argumentBytesRemoved(), 0u) << "the trap removed its own argument";
    EXPECT_EQ(result.instructions, 5u) << "the host's side counts nothing";
}

TEST_F(EmulatorTest, TrapHandlerCanCallBackIntoModuleCode) {
    // Outer: mov ebx, 5; mov eax, trap; call eax; mov eax, ebx; ret
    load(join({{0xBB}, le32(5), {0xB8}, le32(TrapBegin), {0xFF, 0xD0, 0x89, 0xD8, 0xC3}}));
    // Inner at Code + 0x100: mov ebx, 9; fld1; ret 4
    load({0xBB, 0x09, 0x00, 0x00, 0x00, 0xD9, 0xE8, 0xC2, 0x04, 0x00}, Code + 0x100);
    CallResult inner;
    cpu.setTrapRange(TrapBegin, TrapBegin + 0x1000, [&](const Trap&) {
        const uint32_t args[] = {0};
        inner = cpu.call(Code + 0x100, args);
        return TrapOutcome::returnRemoving(0);
    });
    const CallResult outer = cpu.call(Code, {});
    ASSERT_TRUE(outer.returned());
    ASSERT_TRUE(inner.returned());
    EXPECT_EQ(inner.instructions, 3u);
    EXPECT_EQ(outer.instructions, 5u);
    EXPECT_EQ(outer.registers.eax, 5u) << "the interrupted call's registers come back";
}

// A routine that calls the host, which calls the routine again, and so on.
TEST_F(EmulatorTest, RecursionThroughTheHostIsCut) {
    load(join({{0xB8}, le32(TrapBegin), {0xFF, 0xD0, 0xC3}})); // mov eax, trap; call eax; ret
    int deepest = 0;
    std::string innermost;
    cpu.setTrapRange(TrapBegin, TrapBegin + 0x1000, [&](const Trap&) {
        ++deepest;
        const CallResult nested = cpu.call(Code, {});
        if (nested.end == CallEnd::Stopped && innermost.empty()) {
            innermost = nested.stopReason;
        }
        return TrapOutcome::returnRemoving(0);
    });
    EXPECT_TRUE(cpu.call(Code, {}).returned());
    EXPECT_EQ(deepest, Emulator::MaxNesting);
    EXPECT_NE(innermost.find("nest"), std::string::npos) << innermost;
}

TEST_F(EmulatorTest, StopFromTrapEndsTheCallWithTheReason) {
    load(join({{0xB8}, le32(TrapBegin + 0x44), {0xFF, 0xD0, 0xC3}}));
    cpu.setTrapRange(TrapBegin, TrapBegin + 0x1000,
                     [](const Trap&) { return TrapOutcome::stop("word 17 is not served"); });
    const CallResult result = cpu.call(Code, {});
    EXPECT_EQ(result.end, CallEnd::Stopped);
    EXPECT_EQ(result.stopReason, "word 17 is not served");
}

TEST_F(EmulatorTest, WatchSeesStoresByCodeOnly) {
    // nop; mov dword [Data + 8], 0x1234; ret
    load(join({{0x90, 0xC7, 0x05}, le32(Data + 8), le32(0x1234), {0xC3}}));
    std::vector<WatchedWrite> writes;
    cpu.watchWrites(Data, Data + 16, [&](const WatchedWrite& w) { writes.push_back(w); });
    cpu.writeWord(Data + 4, 99); // the host's own store
    ASSERT_TRUE(cpu.call(Code, {}).returned());
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].address, Data + 8);
    EXPECT_EQ(writes[0].size, 4u);
    EXPECT_EQ(writes[0].value, 0x1234u);
    EXPECT_EQ(writes[0].instruction, Code + 1);
}

// Each exception is an outcome naming its vector, the instruction and its bytes; the engine
// runs the next call normally.
TEST_F(EmulatorTest, CpuExceptionsEndTheCallAndNameTheInstruction) {
    const struct {
        const char* what;
        std::vector<uint8_t> code; // a nop, then the instruction at Code + 1
        uint32_t vector;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"int3", {0x90, 0xCC, 0xC3}, 3, {0xCC}},
        {"ud2", {0x90, 0x0F, 0x0B, 0xC3}, 6, {0x0F, 0x0B}},
        {"divide by zero", {0x90, 0xF7, 0xF1, 0xC3}, 0, {0xF7, 0xF1}}, // ecx = 0 below
        // After the divide error above: each call starts with no exception in flight.
        {"null selector into ss", {0x90, 0x8E, 0xD1, 0xC3}, 13, {0x8E, 0xD1}},
        {"int 0x80", {0x90, 0xCD, 0x80, 0xC3}, 0x80, {0xCD, 0x80}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> code = {0x31, 0xC9}; // xor ecx, ecx (eax holds junk)
        code.insert(code.end(), c.code.begin(), c.code.end());
        load(code);
        const CallResult result = cpu.call(Code, {});
        ASSERT_EQ(result.end, CallEnd::CpuException) << c.what << ": " << callEndName(result.end);
        ASSERT_TRUE(result.exception) << c.what;
        EXPECT_EQ(result.exception->vector, c.vector) << c.what;
        EXPECT_EQ(result.exception->instruction, Code + 3) << c.what;
        // An invalid instruction has no known length: the bytes from it on are given.
        const auto& bytes = result.exception->bytes;
        EXPECT_TRUE(bytes.size() >= c.bytes.size() &&
                    std::equal(c.bytes.begin(), c.bytes.end(), bytes.begin()))
            << c.what << ": " << result.exception->describe();
        load({0xC3});
        EXPECT_TRUE(cpu.call(Code, {}).returned()) << c.what;
    }
}

TEST_F(EmulatorTest, HltIsAnOutcomeOfItsOwn) {
    for (const std::vector<uint8_t>& hlt : {std::vector<uint8_t>{0xF4}, {0x66, 0x2E, 0xF4}}) {
        std::vector<uint8_t> code = {0x90}; // nop; hlt; ret
        code.insert(code.end(), hlt.begin(), hlt.end());
        code.push_back(0xC3);
        load(code);
        const CallResult result = cpu.call(Code, {});
        EXPECT_EQ(result.end, CallEnd::Halted) << callEndName(result.end);
        EXPECT_EQ(result.haltedAt, Code + 1);
        EXPECT_EQ(result.instructions, 2u);
    }
}

// An exception in a nested call leaves the outer call on its own stack and registers, and the
// next outermost call starts at the top of the stack again.
TEST_F(EmulatorTest, StateIsRestoredAfterAnExceptionInANestedCall) {
    // Outer: mov ebx, 5; mov eax, trap; call eax; mov eax, ebx; ret
    load(join({{0xBB}, le32(5), {0xB8}, le32(TrapBegin), {0xFF, 0xD0, 0x89, 0xD8, 0xC3}}));
    load({0xBB, 0x09, 0x00, 0x00, 0x00, 0x0F, 0x0B}, Code + 0x100); // mov ebx, 9; ud2
    CallResult inner;
    cpu.setTrapRange(TrapBegin, TrapBegin + 0x1000, [&](const Trap&) {
        inner = cpu.call(Code + 0x100, {});
        return TrapOutcome::returnRemoving(0);
    });
    const CallResult first = cpu.call(Code, {});
    ASSERT_TRUE(first.returned()) << callEndName(first.end);
    EXPECT_EQ(inner.end, CallEnd::CpuException);
    EXPECT_EQ(first.registers.eax, 5u);

    // A host error thrown out of a nested call unwinds every level.
    cpu.setTrapRange(TrapBegin, TrapBegin + 0x1000, [&](const Trap&) -> TrapOutcome {
        inner = cpu.call(Code + 0x100, {});
        throw EmulatorError("the host gave up");
    });
    EXPECT_THROW(cpu.call(Code, {}), EmulatorError);

    load({0xC3}, Code + 0x200); // ret
    const CallResult after = cpu.call(Code + 0x200, {});
    ASSERT_TRUE(after.returned());
    EXPECT_EQ(after.initial.esp, first.initial.esp) << "a nested frame was left behind";
}

// A nested call starts from a clean CPU: the direction flag the outer routine set does not reach
// it, and the outer routine gets its flags back.
TEST_F(EmulatorTest, NestedCallStartsFromACleanCpu) {
    // Outer: std; mov eax, trap; call eax; pushfd; pop eax; cld; ret
    load(join({{0xFD, 0xB8}, le32(TrapBegin), {0xFF, 0xD0, 0x9C, 0x58, 0xFC, 0xC3}}));
    load({0x9C, 0x58, 0xC3}, Code + 0x100); // pushfd; pop eax; ret
    constexpr uint32_t DirectionFlag = 1u << 10;
    CallResult inner;
    cpu.setTrapRange(TrapBegin, TrapBegin + 0x1000, [&](const Trap&) {
        inner = cpu.call(Code + 0x100, {});
        return TrapOutcome::returnRemoving(0);
    });
    const CallResult outer = cpu.call(Code, {});
    ASSERT_TRUE(outer.returned()) << callEndName(outer.end);
    ASSERT_TRUE(inner.returned()) << callEndName(inner.end);
    EXPECT_EQ(inner.registers.eax & DirectionFlag, 0u);
    EXPECT_EQ(outer.registers.eax & DirectionFlag, DirectionFlag);
}

// The outermost call's budget covers the calls nested in its traps, and its traps are counted.
TEST_F(EmulatorTest, BudgetAndTrapCapCoverNestedCalls) {
    // Outer: mov eax, trap; call eax; jmp short back to the start (endless service calls)
    load(join({{0xB8}, le32(TrapBegin), {0xFF, 0xD0, 0xEB, 0xF7}}));
    load({0x90, 0x90, 0x90, 0xC3}, Code + 0x100); // 4 instructions
    cpu.setTrapRange(TrapBegin, TrapBegin + 0x1000, [&](const Trap&) {
        cpu.call(Code + 0x100, {}, {.budget = 1000});
        return TrapOutcome::returnRemoving(0);
    });
    // Each round: 3 outer instructions, 4 nested.
    const CallResult budgeted = cpu.call(Code, {}, {.budget = 700, .maxTraps = 1000});
    EXPECT_EQ(budgeted.end, CallEnd::BudgetExhausted);
    EXPECT_EQ(budgeted.totalInstructions, 700u);
    EXPECT_EQ(budgeted.traps, 100u);

    const CallResult capped = cpu.call(Code, {}, {.budget = 100'000, .maxTraps = 10});
    EXPECT_EQ(capped.end, CallEnd::Stopped);
    EXPECT_NE(capped.stopReason.find("more than 10 service calls"), std::string::npos)
        << capped.stopReason;
    EXPECT_EQ(capped.traps, 11u);
    EXPECT_EQ(capped.totalInstructions, 10u * 7 + 2);
}

TEST_F(EmulatorTest, FpuIsResetBetweenCalls) {
    load({0xD9, 0xE8, 0xC3}); // fld1; ret  (leaves one value each time)
    ASSERT_TRUE(cpu.call(Code, {}).returned());
    const CallResult second = cpu.call(Code, {});
    EXPECT_EQ(second.x87Depth(), 1) << "the first call's value must not still be on the stack";
    EXPECT_EQ(second.mxcsr & ~0x3Fu, 0x1F80u) << "SSE starts masked, rounding to nearest";
}

} // namespace
} // namespace panelhost
