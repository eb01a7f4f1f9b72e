// The library's entry and the two module routines that Linkage names.
#include "linkage.h"

// The module links no run-time library, so this is the image's entry point itself: the loader
// calls it directly with process and thread attach and detach notices (thread notices are left
// on), and it accepts every one.
extern "C" int __stdcall ModuleEntry(uint32_t moduleHandle, uint32_t reason, uint32_t reserved) {
    (void)moduleHandle;
    (void)reason;
    (void)reserved;
    return 1;
}

void __stdcall ModuleInit() {}
void __stdcall ModuleDeinit() {}

#ifdef _MSC_VER
// The MSVC ABI marks every object that uses floating point with a reference to this symbol,
// which a run-time library would otherwise define.
extern "C" const int _fltused = 0;
#endif
