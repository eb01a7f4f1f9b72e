// Watches the loader's own calls of a module's entry: a guard page on the entry's page, armed as
// soon as the module is mapped, and a vectored handler that notes each call's reason code and
// steps over the faulting instruction before re-arming. The same handler turns a fault inside
// a driver call into an orderly end of that call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace driver {

struct EntryCall {
    uint32_t module; // [esp+4] at the entry
    uint32_t reason; // [esp+8]
    uint32_t threadId;
};

// Installs the handler and the load notification; false (with why) if the system lacks them.
bool installEntryWatch(std::string& why);
// The next module mapped arms the guard on its entry.
void armOnNextLoad();
void arm(uint32_t entry);
void disarm();
std::vector<EntryCall> takeEntryCalls();

} // namespace driver
