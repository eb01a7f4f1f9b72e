/*
 * Watches a module's entry by putting a guard page on it, armed either by the load notification
 * for the next module mapped or directly through arm. The vectored handler takes each guard fault,
 * records the module and reason arguments and the thread when execution is exactly at the entry,
 * then sets the trap flag to step one instruction. On the resulting single step it puts the guard
 * back. Records go into a fixed array that takeEntryCalls drains. The same handler sends listed
 * faults during a driver call to driver_call_escape.
 */
#include "entry_watch.h"

#include "call_thunk.h"

#include <windows.h>

#include <atomic>

namespace driver {

namespace {

// EFLAGS trap bit: while set, the CPU raises a single-step exception after the next instruction.
constexpr DWORD TrapFlag = 0x100;
// Calls past this are still counted but not stored; takeEntryCalls clips to it.
constexpr int MaxCalls = 64;

// The loader's notification record (only the fields used).
struct DllNotificationData {
    ULONG flags;
    const void* fullDllName;
    const void* baseDllName;
    void* dllBase;
    ULONG sizeOfImage;
};
using DllNotification = VOID(CALLBACK*)(ULONG, const DllNotificationData*, PVOID);
using RegisterDllNotification = LONG(NTAPI*)(ULONG, DllNotification, PVOID, PVOID*);
constexpr ULONG NotificationLoaded = 1;

// One-shot request, consumed by the first load notification that follows.
std::atomic<bool> g_armOnLoad{false};
std::atomic<bool> g_armed{false};
std::atomic<bool> g_rearmPending{false};
// Address being guarded, 0 when nothing is armed.
std::atomic<uint32_t> g_entry{0};
// The page's protection without PAGE_GUARD, so that guard(false) restores it.
std::atomic<DWORD> g_protection{0};
EntryCall g_calls[MaxCalls];
std::atomic<int> g_callCount{0};

// Toggles PAGE_GUARD on the page that holds the entry and keeps the page's other protection bits.
// Does nothing while no entry is set.
void guard(bool on) {
    const uint32_t entry = g_entry;
    if (entry == 0) {
        return;
    }
    DWORD old = 0;
    VirtualProtect(reinterpret_cast<void*>(entry), 1,
                   on ? g_protection | PAGE_GUARD : static_cast<DWORD>(g_protection), &old);
}

// If the address cannot be queried, nothing is armed. PAGE_GUARD is stripped from the saved
// protection so that disarming restores plain access even if the page was guarded already.
void armAt(uint32_t entry) {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(reinterpret_cast<void*>(entry), &info, sizeof info) == 0) {
        return;
    }
    g_entry = entry;
    g_protection = info.Protect & ~static_cast<DWORD>(PAGE_GUARD);
    g_armed = true;
    guard(true);
}

VOID CALLBACK onDllNotification(ULONG reason, const DllNotificationData* data, PVOID) {
    // The exchange makes arming one-shot: only the first loaded notice after armOnNextLoad arms
    // anything, and every later load is ignored.
    if (reason != NotificationLoaded || !g_armOnLoad.exchange(false)) {
        return;
    }
    // The image is mapped and relocated but its entry has not run yet.
    const auto base = reinterpret_cast<uintptr_t>(data->dllBase);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    if (nt->OptionalHeader.AddressOfEntryPoint != 0) {
        armAt(base + nt->OptionalHeader.AddressOfEntryPoint);
    }
}

// Exceptions that end a driver call. Guard-page and single-step codes are not in the list, so they
// never reach this path.
bool isFault(DWORD code) {
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_STACK_OVERFLOW:
    case EXCEPTION_BREAKPOINT:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    // x87 exceptions that a host's control word unmasks (#MF): a flag left pending by the
    // routine traps at the next waiting x87 instruction, in the routine or in the driver.
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_STACK_CHECK:
        return true;
    default:
        return false;
    }
}

// Any guard fault on the guarded page is handled, not only one at the entry, because each one
// consumes the guard and must be stepped over and re-armed. Only a fault with Eip equal to the
// entry is recorded; there stack[0] is the return address, and stack[1] and stack[2] are the first
// two arguments.
LONG CALLBACK onException(EXCEPTION_POINTERS* info) {
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    CONTEXT* context = info->ContextRecord;
    if (code == STATUS_GUARD_PAGE_VIOLATION && g_armed) {
        if (context->Eip == g_entry) {
            const auto* stack = reinterpret_cast<const uint32_t*>(context->Esp);
            const int slot = g_callCount.fetch_add(1);
            if (slot < MaxCalls) {
                g_calls[slot] = {stack[1], stack[2], GetCurrentThreadId()};
            }
        }
        // The guard is gone after one fault: step one instruction, then put it back.
        g_rearmPending = true;
        context->EFlags |= TrapFlag;
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    // A single step not set up by the guard branch is passed on to other handlers.
    if (code == EXCEPTION_SINGLE_STEP && g_rearmPending.exchange(false)) {
        if (g_armed) {
            guard(true);
        }
        context->EFlags &= ~TrapFlag;
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    // Moving Eip abandons the routine, and the escape restores esp from g_driverEsp, so whatever
    // the faulting routine did to its stack does not matter.
    if (g_driverEsp != 0 && isFault(code)) {
        g_call.faultCode = code;
        context->Eip = reinterpret_cast<uintptr_t>(&driver_call_escape);
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

} // namespace

// Passing 1 places the handler first, ahead of handlers already registered. The notification
// cookie is not kept, so the registration stays for the life of the process.
bool installEntryWatch(std::string& why) {
    if (AddVectoredExceptionHandler(1, onException) == nullptr) {
        why = "AddVectoredExceptionHandler failed";
        return false;
    }
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    auto registerNotification = reinterpret_cast<RegisterDllNotification>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrRegisterDllNotification")));
    if (registerNotification == nullptr) {
        why = "ntdll has no LdrRegisterDllNotification";
        return false;
    }
    PVOID cookie = nullptr;
    if (registerNotification(0, onDllNotification, nullptr, &cookie) != 0) {
        why = "LdrRegisterDllNotification refused";
        return false;
    }
    return true;
}

void armOnNextLoad() {
    g_armOnLoad = true;
}

void arm(uint32_t entry) {
    armAt(entry);
}

// Also clears a pending on-load request, so that a load which never happened cannot arm a later
// one.
void disarm() {
    g_armOnLoad = false;
    if (g_armed.exchange(false)) {
        guard(false);
    }
    g_entry = 0;
}

// Resets the count, so each call returns only what was recorded since the last one; a count past
// MaxCalls is clipped to MaxCalls.
std::vector<EntryCall> takeEntryCalls() {
    const int count = g_callCount.exchange(0);
    return {g_calls, g_calls + (count < MaxCalls ? count : MaxCalls)};
}

} // namespace driver
