/*
 * Holds the call record shared with the C++ side and the assembly that runs one call. The thunk
 * saves the driver's callee-saved registers, x87 control word and MXCSR, then loads the control
 * word, MXCSR and exception flags the record asks for. It pushes args from args[argc-1] down to
 * args[0], so args[0] lies nearest the return address, and sets marker values in ebx/esi/edi/ebp
 * before calling. Afterwards it records esp, the registers, the x87 status word, the control
 * registers and ST0. A normal return, a stub and the exception handler all end in
 * driver_call_escape. That epilogue takes esp from g_driverEsp, so the driver's frame comes back
 * however the routine left the stack.
 */
#include "call_thunk.h"

extern "C" {
// Filled before driver_call and read after it. The assembly reaches its fields by the fixed
// offsets asserted in the header, so the layout and the thunk must change together.
DriverCall g_call;
// Nonzero only from the thunk's prologue until the escape clears it. The stubs and the exception
// handler test it: a stub reached with no call under way executes ud2 instead of escaping.
uint32_t g_driverEsp;
}

// Hand-written so that nothing of the compiler's calling habits stands between the driver and
// the routine: the routine sees exactly the arguments pushed, and the driver's frame survives a
// routine that removes too much or too little.
asm(R"(
    .text
    .globl _driver_call
_driver_call:
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    subl $8, %esp
    fnstcw 0(%esp)
    stmxcsr 4(%esp)
    movl %esp, _g_driverEsp
    fninit
    fldcw _g_call+24
    ldmxcsr _g_call+80
    # The host's own sticky exception flags: written into the status word of an x87
    # environment and loaded with it (they are masked, so nothing is pending).
    subl $28, %esp
    fnstenv 0(%esp)
    movw _g_call+92, %ax
    movw %ax, 4(%esp)
    fldenv 0(%esp)
    addl $28, %esp
    fnstsw _g_call+96
    cld
    movl $0xFFFFFFFF, _g_call+72
    movl $0, _g_call+76
    movl %esp, _g_call+28
    movl _g_call+4, %ecx
1:
    testl %ecx, %ecx
    jz 2f
    pushl _g_call+4(,%ecx,4)
    decl %ecx
    jmp 1b
2:
    movl _g_call, %eax
    movl $0xB0B0B0B0, %ebx
    movl $0x51515151, %esi
    movl $0xD1D1D1D1, %edi
    movl $0xE0E0E0E0, %ebp
    call *%eax
    movl %esp, _g_call+32
    movl %eax, _g_call+36
    movl %ebx, _g_call+40
    movl %esi, _g_call+44
    movl %edi, _g_call+48
    movl %ebp, _g_call+52
    fnstsw _g_call+56
    fnstcw _g_call+84
    stmxcsr _g_call+88
    # fnstsw and fnstcw do not wait; fstpt does, and is where an exception flag the routine left
    # set, unmasked by the host's control word, traps (#MF) as it would in the host.
    movl $1, _g_call+100
    fstpt _g_call+60

    .globl _driver_call_escape
_driver_call_escape:
    movl _g_driverEsp, %esp
    movl $0, _g_driverEsp
    fninit
    fldcw 0(%esp)
    ldmxcsr 4(%esp)
    addl $8, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret

    .balign 8
    .globl _driver_unexpected_stubs
_driver_unexpected_stubs:
    .rept 64
    call _driver_unexpected_common
    .balign 8, 0x90
    .endr

_driver_unexpected_common:
    popl %eax
    subl $_driver_unexpected_stubs+5, %eax
    shrl $3, %eax
    cmpl $0, _g_driverEsp
    je 3f
    movl %eax, _g_call+72
    jmp _driver_call_escape
3:
    ud2
)");
