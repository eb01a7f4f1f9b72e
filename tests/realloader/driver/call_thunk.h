// Calls into module code from assembly, so that what the routine does to the stack, the x87
// stack and the callee-saved registers is seen as it is, not through the compiler's own call.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// One call: inputs first, then what the thunk saw. Offsets are fixed; the thunk uses them.
struct DriverCall {
    uint32_t routine;
    uint32_t argc; // at most 4
    uint32_t args[4];
    uint32_t controlWord; // x87 control word loaded before the call
    uint32_t espBefore;   // before the arguments were pushed
    uint32_t espAfter;    // right after the routine returned
    uint32_t eax;
    uint32_t ebx;
    uint32_t esi;
    uint32_t edi;
    uint32_t ebp;
    uint32_t status;           // x87 status word after the call (low 16 bits)
    uint8_t st0[12];           // ST0 as 80 bits, then 2 bytes of fill
    uint32_t unexpectedWord;   // services-table word of an unexpected stub that ended the call
    uint32_t faultCode;        // exception that ended the call, 0 if none
    uint32_t mxcsr;            // MXCSR loaded before the call
    uint32_t controlWordAfter; // x87 control word right after the routine returned
    uint32_t mxcsrAfter;       // MXCSR right after the routine returned
    uint32_t statusFlags;      // x87 exception flags the host holds when it calls (bits 0-5)
    uint32_t statusBefore;     // x87 status word right before the call (low 16 bits)
    uint32_t returned;         // 1 once the routine has returned, before the driver's own
                               // next waiting x87 instruction (fstpt)
};

extern DriverCall g_call;
// The driver's esp while a call is under way, 0 otherwise; an escape restores it.
extern uint32_t g_driverEsp;
// Runs g_call: fninit, loads the x87 control word, exception flags and MXCSR asked for (the
// host's FPU state the routine must keep and not depend on), pushes the arguments, loads marker
// values into ebx/esi/edi/ebp, calls, records, and restores its own frame.
void driver_call();
// Where an unexpected service or a fault inside a call resumes: the end of driver_call.
void driver_call_escape();
// 64 stubs, 8 bytes apart: stub N ends the call under way and records N.
extern const uint8_t driver_unexpected_stubs[];
}

static_assert(offsetof(DriverCall, args) == 8);
static_assert(offsetof(DriverCall, controlWord) == 24);
static_assert(offsetof(DriverCall, espBefore) == 28);
static_assert(offsetof(DriverCall, espAfter) == 32);
static_assert(offsetof(DriverCall, eax) == 36);
static_assert(offsetof(DriverCall, ebp) == 52);
static_assert(offsetof(DriverCall, status) == 56);
static_assert(offsetof(DriverCall, st0) == 60);
static_assert(offsetof(DriverCall, unexpectedWord) == 72);
static_assert(offsetof(DriverCall, faultCode) == 76);
static_assert(offsetof(DriverCall, mxcsr) == 80);
static_assert(offsetof(DriverCall, controlWordAfter) == 84);
static_assert(offsetof(DriverCall, mxcsrAfter) == 88);
static_assert(offsetof(DriverCall, statusFlags) == 92);
static_assert(offsetof(DriverCall, statusBefore) == 96);
static_assert(offsetof(DriverCall, returned) == 100);

namespace driver {

inline constexpr uint32_t MarkerEbx = 0xB0B0B0B0;
inline constexpr uint32_t MarkerEsi = 0x51515151;
inline constexpr uint32_t MarkerEdi = 0xD1D1D1D1;
inline constexpr uint32_t MarkerEbp = 0xE0E0E0E0;
inline constexpr uint32_t NoUnexpectedWord = 0xFFFFFFFF;

} // namespace driver
