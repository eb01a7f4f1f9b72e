// gauge-driver: loads one gauge module through the system's own loader, twice (at its preferred
// base, then relocated), drives it as the panel system does, and writes what its value routines
// returned for the given vectors.
//   gauge-driver MODULE.gau VECTORS.txt RESULTS.txt
// Exit 0 when every check passes, 1 when one failed, 2 when the driver cannot run.

#include "call_thunk.h"
#include "entry_watch.h"
#include "layout.h"
#include "services.h"
#include "vectors.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace driver {
namespace {

// Thrown when the driver cannot go on; main reports it and exits 2.
struct CannotRun {
    std::string message;
};

// Counts checks and prints one line per check; run exits 1 when failed is nonzero.
class Checks {
public:
    // Example: "changed ebx; removed 0 bytes; " is printed as "changed ebx; removed 0 bytes".
    void check(bool passed, const char* pass, std::string what) {
        // Fault lists are built as "a; b; "; the line ends without the separator.
        while (!what.empty() && (what.back() == ' ' || what.back() == ';')) {
            what.pop_back();
        }
        ++count_;
        if (!passed) {
            ++failed_;
        }
        std::printf("%s %s: %s\n", passed ? "ok  " : "FAIL", pass, what.c_str());
    }
    int count() const { return count_; }
    int failed() const { return failed_; }

private:
    int count_ = 0;
    int failed_ = 0;
};

// Lowercase hex with no padding: 19 prints as "0x13".
std::string hex(uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%x", value);
    return buffer;
}

// An exception code as the failure lines give it: "0xc0000090 (x87 invalid operation)".
std::string exceptionName(uint32_t code) {
    const char* name = nullptr;
    switch (code) {
    case EXCEPTION_FLT_INVALID_OPERATION:
        name = "x87 invalid operation";
        break;
    case EXCEPTION_FLT_DENORMAL_OPERAND:
        name = "x87 denormal operand";
        break;
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        name = "x87 zero divide";
        break;
    case EXCEPTION_FLT_OVERFLOW:
        name = "x87 overflow";
        break;
    case EXCEPTION_FLT_UNDERFLOW:
        name = "x87 underflow";
        break;
    case EXCEPTION_FLT_INEXACT_RESULT:
        name = "x87 inexact result";
        break;
    case EXCEPTION_FLT_STACK_CHECK:
        name = "x87 stack fault";
        break;
    }
    // Codes outside the x87 list are given in hex alone.
    return hex(code) + (name ? std::string(" (") + name + ")" : "");
}

// What the file's own headers say, read from disk, independently of any loader.
struct FileHeaders {
    uint32_t imageBase;
    uint32_t imageSize;
    uint32_t entryRva;
};

// Only the first 4096 bytes are read. Any offset past what was read ends the run through word's
// bounds check. Per the PE format, e_lfanew is at 0x3C and the optional header starts 24 bytes
// after the signature. Within a PE32 optional header, AddressOfEntryPoint is at 16, ImageBase at
// 28 and SizeOfImage at 56.
FileHeaders readFileHeaders(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw CannotRun{path + ": cannot be read"};
    }
    std::vector<char> bytes(4096);
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(file.gcount()));
    auto word = [&](size_t offset, size_t width) -> uint32_t {
        if (offset + width > bytes.size()) {
            throw CannotRun{path + ": headers cut short at offset " + hex(offset)};
        }
        uint32_t value = 0;
        std::memcpy(&value, bytes.data() + offset, width);
        return value;
    };
    if (word(0, 2) != 0x5A4D) {
        throw CannotRun{path + ": no MZ signature at offset 0"};
    }
    const uint32_t pe = word(0x3C, 4);
    // Checks the PE signature and the i386 machine type.
    if (word(pe, 4) != 0x4550 || word(pe + 4, 2) != 0x14C) {
        throw CannotRun{path + ": no 32-bit x86 PE header at offset " + hex(pe)};
    }
    const uint32_t optional = pe + 24;
    // The optional header must use the PE32 magic; the offsets below hold only for that layout.
    if (word(optional, 2) != 0x10B) {
        throw CannotRun{path + ": optional header at offset " + hex(optional) + " is not PE32"};
    }
    return {word(optional + 28, 4), word(optional + 56, 4), word(optional + 16, 4)};
}

// A needle element found by walk and the variable id that keys it in needles_.
struct Needle {
    uint32_t element;
    uint32_t variableId;
};

// One load of the module and everything done with it.
class Pass {
public:
    // path_ is loaded again by each Pass, and checks_ is shared so both passes add to one count.
    Pass(const char* name, const std::string& path, const FileHeaders& file, Checks& checks)
        : name_(name), path_(path), file_(file), checks_(checks) {}

    void load(bool relocate);
    void checkEntry();
    void checkExports();
    void checkLinkage();
    void runLifecycle();
    std::vector<ValueResult> runValues(const std::vector<Vector>& vectors);
    void unload();
    const std::map<uint32_t, Needle>& needles() const { return needles_; }

private:
    // Every check of this pass is labelled with the pass name.
    void check(bool passed, std::string what) { checks_.check(passed, name_, std::move(what)); }
    // Calls a routine through the thunk; returns what it did to the stack and registers, or
    // why it had to be ended.
    std::string call(uint32_t routine, std::vector<uint32_t> args, uint32_t controlWord = 0x027F,
                     uint32_t statusFlags = 0, uint32_t mxcsr = 0x1F80);
    // Calls one gauge routine; the expected service calls are built after it returned, so that
    // they may name what the routine itself chose (the mouse list).
    void lifecycleStep(const char* routineName, uint32_t routine, std::vector<uint32_t> args,
                       const std::function<std::vector<ServiceCall>()>& expected);
    // For fixed expectations. The lambda captures expected by reference, which holds because the
    // other overload calls it before returning.
    void lifecycleStep(const char* routineName, uint32_t routine, std::vector<uint32_t> args,
                       const std::vector<ServiceCall>& expected) {
        lifecycleStep(routineName, routine, std::move(args), [&] { return expected; });
    }
    // Reads memory at an absolute address in this process; callers check inImage first.
    uint32_t word(uint32_t address) const { return *reinterpret_cast<const uint32_t*>(address); }
    bool inImage(uint32_t address, uint32_t size) const { return g_host.inImage(address, size); }
    void walk(uint32_t element, int depth, int& visited, bool& sound);
    void watchThreadNotices();
    void snapshotImage();
    std::string imageChanges();

    const char* name_;
    std::string path_;
    FileHeaders file_;
    Checks& checks_;
    HMODULE module_ = nullptr;
    // The address the loader actually chose, which differs from file_.imageBase in the relocated
    // pass.
    uint32_t base_ = 0;
    // Held only during the relocated pass, and released in unload after the module is freed.
    void* reservation_ = nullptr;
    uint32_t importTable_ = 0;
    uint32_t linkage_ = 0;
    uint32_t header_ = 0;
    uint32_t dial_ = 0;
    // Chosen by the module during the first install and then required of every later mouse call.
    uint32_t mouseList_ = 0;
    std::map<uint32_t, Needle> needles_;
    LoadedBitmap loadedBitmaps_[2] = {};
};

// The entry is armed through the load notification rather than arm, because its address is known
// only once the image is mapped and the loader runs it before LoadLibrary returns.
void Pass::load(bool relocate) {
    if (relocate) {
        // Occupy the preferred range so that the loader has to place the module elsewhere.
        reservation_ = VirtualAlloc(reinterpret_cast<void*>(file_.imageBase), file_.imageSize,
                                    MEM_RESERVE, PAGE_NOACCESS);
        // If the reservation fails, the module may still land at its preferred base, and the base
        // check below then reports it too.
        check(reservation_ == reinterpret_cast<void*>(file_.imageBase),
              "preferred range " + hex(file_.imageBase) + " reserved before loading");
    }
    armOnNextLoad();
    module_ = LoadLibraryA(path_.c_str());
    // Disarmed at once so that calls made later by the driver itself are not mixed into these
    // records.
    disarm();
    if (module_ == nullptr) {
        const DWORD error = GetLastError();
        throw CannotRun{path_ + ": the module will not load (LoadLibrary error " +
                        std::to_string(error) + ")"};
    }
    base_ = reinterpret_cast<uintptr_t>(module_);
    // Reset for each load so that no host state from the previous pass carries over.
    g_host = HostState{};
    g_host.imageBase = base_;
    g_host.imageSize = file_.imageSize;
    if (relocate) {
        check(base_ != file_.imageBase, "module loaded away from its preferred base " +
                                            hex(file_.imageBase) + " (at " + hex(base_) + ")");
    } else {
        check(base_ == file_.imageBase, "module loaded at its preferred base " +
                                            hex(file_.imageBase) + " (at " + hex(base_) + ")");
    }
    const auto calls = takeEntryCalls();
    std::string seen;
    // Starts true only when exactly one call was recorded, and each record must match, so no call
    // or two calls both fail.
    bool attach = calls.size() == 1;
    for (const auto& entryCall : calls) {
        seen += " (" + hex(entryCall.module) + ", reason " + std::to_string(entryCall.reason) + ")";
        attach = attach && entryCall.reason == DLL_PROCESS_ATTACH && entryCall.module == base_ &&
                 entryCall.threadId == GetCurrentThreadId();
    }
    check(attach, "loader called the entry once with process attach (1) and the module handle;"
                  " seen:" +
                      (seen.empty() ? std::string(" nothing") : seen));
}

// Returns at once: its start and its exit are what make the loader send thread attach and thread
// detach.
DWORD WINAPI idleThread(void*) {
    return 0;
}

// The module is already mapped, so the entry is armed directly. Only calls on the new thread for
// this module count, and they must come in order, attach then detach. Calls on other threads are
// listed in the message but are not judged.
void Pass::watchThreadNotices() {
    arm(base_ + file_.entryRva);
    DWORD threadId = 0;
    HANDLE thread = CreateThread(nullptr, 0, idleThread, nullptr, 0, &threadId);
    if (thread == nullptr) {
        disarm();
        check(false, "a thread could be started to see thread notices");
        return;
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    disarm();
    std::string seen;
    std::vector<uint32_t> reasons;
    for (const auto& entryCall : takeEntryCalls()) {
        seen += " (" + hex(entryCall.module) + ", reason " + std::to_string(entryCall.reason) +
                (entryCall.threadId == threadId ? ", new thread)" : ", other thread)");
        if (entryCall.threadId == threadId && entryCall.module == base_) {
            reasons.push_back(entryCall.reason);
        }
    }
    check(reasons == std::vector<uint32_t>{DLL_THREAD_ATTACH, DLL_THREAD_DETACH},
          "loader called the entry with thread attach (2) then thread detach (3) on a new "
          "thread; seen:" +
              (seen.empty() ? std::string(" nothing") : seen));
}

// The default control word and MXCSR serve every call except value routines, which take theirs
// from the vector.
std::string Pass::call(uint32_t routine, std::vector<uint32_t> args, uint32_t controlWord,
                       uint32_t statusFlags, uint32_t mxcsr) {
    // Zeroed so that returned starts at 0; the thunk sets unexpectedWord and faultCode itself
    // before calling.
    g_call = {};
    g_call.routine = routine;
    g_call.argc = static_cast<uint32_t>(args.size());
    // Callers pass at most three arguments here, within the four slots of args.
    for (size_t i = 0; i < args.size(); ++i) {
        g_call.args[i] = args[i];
    }
    g_call.controlWord = controlWord;
    g_call.statusFlags = statusFlags;
    g_call.mxcsr = mxcsr;
    driver_call();
    // An unexpected service or a fault leaves the recorded registers and esp without meaning, so
    // these cases return before the stack and marker checks.
    if (g_call.unexpectedWord != NoUnexpectedWord) {
        return "called unexpected service word " + std::to_string(g_call.unexpectedWord) + "; ";
    }
    // returned tells a trap at the driver's own fstpt, after the routine came back, from a fault
    // inside the routine.
    if (g_call.faultCode != 0 && g_call.returned) {
        // The routine came back, and the driver's first waiting x87 instruction trapped: the
        // status word it left holds a flag that the host's control word unmasks.
        return "returned with x87 status word " + hex(g_call.status & 0xFFFF) + " (called with " +
               hex(g_call.statusBefore & 0xFFFF) + ", control word " + hex(controlWord) +
               "), and the host's next x87 instruction raised exception " +
               exceptionName(g_call.faultCode) + "; ";
    }
    if (g_call.faultCode != 0) {
        return "raised exception " + exceptionName(g_call.faultCode) + "; ";
    }
    std::string faults;
    // espBefore - 4*argc is esp with the arguments pushed; the return address that call pushes is
    // popped by ret. Example: three arguments and a routine ending with ret 12 give espAfter ==
    // espBefore, so removed is 12. A routine that removes none leaves espAfter 12 lower, giving 0.
    // A negative count shows when cast to int32_t.
    const uint32_t removed = g_call.espAfter - (g_call.espBefore - 4 * g_call.argc);
    if (removed != 4 * g_call.argc) {
        faults += "removed " + std::to_string(static_cast<int32_t>(removed)) +
                  " bytes of arguments, expected " + std::to_string(4 * g_call.argc) + "; ";
    }
    // The thunk loaded these markers before the call; any that differ means a callee-saved
    // register was not restored.
    if (g_call.ebx != MarkerEbx || g_call.esi != MarkerEsi || g_call.edi != MarkerEdi ||
        g_call.ebp != MarkerEbp) {
        faults += "changed ebx/esi/edi/ebp to " + hex(g_call.ebx) + "/" + hex(g_call.esi) + "/" +
                  hex(g_call.edi) + "/" + hex(g_call.ebp) + "; ";
    }
    return faults;
}

// Walks the image region by region with VirtualQuery. A region that is uncommitted, unreadable or
// guarded clears the snapshot, because reading a guard page would fault. An empty snapshot turns
// off imageChanges and fails checkEntry's readability check.
void Pass::snapshotImage() {
    // Only an image that is readable throughout can be compared byte for byte.
    for (uint32_t address = base_; address < base_ + file_.imageSize;) {
        MEMORY_BASIC_INFORMATION info{};
        const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                               PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
        if (VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof info) == 0 ||
            info.State != MEM_COMMIT || (info.Protect & readable) == 0 ||
            (info.Protect & PAGE_GUARD) != 0) {
            g_host.expectedImage.clear();
            return;
        }
        address = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
    }
    g_host.expectedImage.assign(reinterpret_cast<const uint8_t*>(base_),
                                reinterpret_cast<const uint8_t*>(base_) + file_.imageSize);
}

// Reports only the first differing RVA. It then takes a new snapshot, so the changed bytes become
// the baseline and the same write is not reported again after every later call.
std::string Pass::imageChanges() {
    if (g_host.expectedImage.empty()) {
        return "";
    }
    const auto* image = reinterpret_cast<const uint8_t*>(base_);
    // Compared after every call, over a hundred thousand calls a load: the whole image at once
    // first, byte by byte only to name a change.
    if (std::memcmp(image, g_host.expectedImage.data(), file_.imageSize) == 0) {
        return "";
    }
    for (uint32_t offset = 0; offset < file_.imageSize; ++offset) {
        if (image[offset] != g_host.expectedImage[offset]) {
            std::string text = "wrote its own image at RVA " + hex(offset) + "; ";
            // Report each change once.
            snapshotImage();
            return text;
        }
    }
    return "";
}

// TOP is status bits 11-13 and starts at 0 after fninit; each push decrements it. One value gives
// TOP 7 and depth (8-7)%8 = 1, and an empty stack gives (8-0)%8 = 0. A full stack of eight also
// wraps TOP to 0 and reads as 0.
uint32_t x87Depth() {
    return (8 - ((g_call.status >> 11) & 7)) % 8;
}

// The thread check disarms before returning, so the snapshot taken next does not meet the guard.
void Pass::checkEntry() {
    watchThreadNotices();
    snapshotImage();
    check(!g_host.expectedImage.empty(),
          "image readable throughout, so that writes by module code can be seen");
    // Called directly as well, with every reason code and one no loader sends.
    for (uint32_t reason : {0u, 1u, 2u, 3u, 0xFFFFFFFFu}) {
        // Three arguments, so a routine that removes its own arguments must take 12 bytes. The eax
        // check is added only when nothing else failed.
        std::string faults = call(base_ + file_.entryRva, {base_, reason, 0});
        faults += imageChanges();
        if (faults.empty() && g_call.eax != 1) {
            faults = "returned " + hex(g_call.eax) + ", expected 1; ";
        }
        check(faults.empty(), "entry with reason " + hex(reason) + " returns 1 and removes 12 " +
                                  "bytes" + (faults.empty() ? "" : ": " + faults));
    }
}

// The name and the ordinal must resolve to the same address, and enough bytes must lie in the
// image for the reads that follow.
void Pass::checkExports() {
    const auto address = [&](const char* name) {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(GetProcAddress(module_, name)));
    };
    importTable_ = address("ImportTable");
    linkage_ = address("Linkage");
    const uint32_t byOrdinal1 = address(MAKEINTRESOURCEA(1));
    const uint32_t byOrdinal2 = address(MAKEINTRESOURCEA(2));
    check(importTable_ != 0 && importTable_ == byOrdinal1 && inImage(importTable_, 16),
          "ImportTable by name " + hex(importTable_) + " and ordinal 1 " + hex(byOrdinal1) +
              " agree, inside the image");
    check(linkage_ != 0 && linkage_ == byOrdinal2 && inImage(linkage_, 32),
          "Linkage by name " + hex(linkage_) + " and ordinal 2 " + hex(byOrdinal2) +
              " agree, inside the image");
    // Later steps dereference both exports, so the run cannot go on without them.
    if (!inImage(importTable_, 16) || !inImage(linkage_, 32)) {
        throw CannotRun{path_ + ": exports ImportTable and Linkage not found in the image"};
    }
    g_host.importTable = importTable_;
}

// Confirms the module's tables point inside the image before anything follows them. Init and
// deinit must return cleanly and log no service call.
void Pass::checkLinkage() {
    const auto& linkage = *reinterpret_cast<const Linkage*>(linkage_);
    check(linkage.moduleId == ModuleIdValue,
          "Linkage moduleId is 0x13 (" + hex(linkage.moduleId) + ")");
    for (auto [routine, label] : {std::pair{linkage.initRoutine, "initRoutine"},
                                  std::pair{linkage.deinitRoutine, "deinitRoutine"}}) {
        std::string faults =
            inImage(routine, 1) ? call(routine, {}) + imageChanges() : "outside the image";
        if (faults.empty() && !g_host.log.empty()) {
            faults = "called services " + describe(g_host.log) + "; ";
        }
        check(faults.empty(), std::string(label) + " " + hex(routine) +
                                  " runs, removes nothing, keeps registers and image" +
                                  (faults.empty() ? "" : ": " + faults));
    }
    // gaugeList must hold exactly one header followed by a null entry.
    header_ = linkage.gaugeList[0];
    check(inImage(header_, sizeof(GaugeHeader)) && linkage.gaugeList[1] == 0,
          "gaugeList holds one header inside the image (" + hex(header_) + ", then " +
              hex(linkage.gaugeList[1]) + ")");
    // runLifecycle reads the header, so the run cannot go on without it.
    if (!inImage(header_, sizeof(GaugeHeader))) {
        throw CannotRun{path_ + ": Linkage names no gauge header inside the image"};
    }
    const auto& header = *reinterpret_cast<const GaugeHeader*>(header_);
    const bool listFits = inImage(header.elementList, 8);
    // The dial is read only when the two-word list lies in the image.
    dial_ = listFits ? word(header.elementList) : 0;
    check(listFits && inImage(dial_, sizeof(StaticImageElement)) &&
              word(header.elementList + 4) == 0,
          "element list holds the dial and the null entry (dial " + hex(dial_) + ")");
    if (!inImage(dial_, sizeof(StaticImageElement))) {
        throw CannotRun{path_ + ": the gauge header names no dial inside the image"};
    }
    const auto& imports = *reinterpret_cast<const ImportTable*>(importTable_);
    // The address must still be 0 as loaded: runLifecycle is what writes a services table into it.
    check(imports.entryId == PanelServicesEntry && imports.tableAddress == 0,
          "ImportTable holds entry 0x0F with address 0 before the host writes it (" +
              hex(imports.entryId) + ", " + hex(imports.tableAddress) + ")");

    int visited = 0;
    bool sound = true;
    walk(dial_, 0, visited, sound);
    std::string found;
    for (const auto& [id, needle] : needles_) {
        found += " " + std::to_string(id) + "@" + hex(needle.element);
    }
    check(sound && !needles_.empty(), "element tree walks to needles with value routines:" +
                                          (found.empty() ? std::string(" none") : found));
}

// Depth over 8, more than 32 elements in all, or a child list more than 64 bytes long (16 children
// and the null entry fit) marks the tree unsound. A needle with a bad value routine or a duplicate
// variable id is not stored and marks the tree unsound, but the walk still goes into its children.
// Child lists end with a null word.
void Pass::walk(uint32_t element, int depth, int& visited, bool& sound) {
    // Bounds against a damaged tree that loops or runs away.
    if (depth > 8 || ++visited > 32 || !inImage(element, sizeof(ElementHeader))) {
        sound = false;
        return;
    }
    const auto& header = *reinterpret_cast<const ElementHeader*>(element);
    if (header.elementKind == NeedleKind) {
        const auto& needle = *reinterpret_cast<const NeedleElement*>(element);
        if (!inImage(element, sizeof(NeedleElement)) || !inImage(needle.valueRoutine, 1) ||
            needles_.count(needle.variable.variableId) != 0) {
            sound = false;
        } else {
            needles_[needle.variable.variableId] = {element, needle.variable.variableId};
        }
    }
    if (header.children == 0) {
        return;
    }
    for (uint32_t slot = header.children;; slot += 4) {
        if (!inImage(slot, 4) || slot - header.children > 64) {
            sound = false;
            return;
        }
        if (word(slot) == 0) {
            return;
        }
        walk(word(slot), depth + 1, visited, sound);
    }
}

// The log is cleared first so that only this call's services are compared. The x87 depth check
// runs only when the call itself found nothing, since an ended call leaves no meaningful status
// word.
void Pass::lifecycleStep(const char* routineName, uint32_t routine, std::vector<uint32_t> args,
                         const std::function<std::vector<ServiceCall>()>& expectedCalls) {
    g_host.log.clear();
    std::string argText;
    for (uint32_t arg : args) {
        argText += (argText.empty() ? "" : ",") + hex(arg);
    }
    std::string faults = inImage(routine, 1) ? call(routine, args) : "routine outside the image; ";
    if (faults.empty() && x87Depth() != 0) {
        faults = "left " + std::to_string(x87Depth()) + " values on the x87 stack; ";
    }
    faults += imageChanges();
    for (const auto& problem : g_host.problems) {
        faults += problem + "; ";
    }
    g_host.problems.clear();
    // Built only now, after the call, so the expectation can name what the routine chose during
    // it.
    const auto expected = expectedCalls();
    if (g_host.log != expected) {
        faults +=
            "services expected " + describe(expected) + ", got " + describe(g_host.log) + "; ";
    }
    check(faults.empty(), std::string(routineName) + "(" + argText + ")" +
                              (faults.empty() ? ": " + describe(expected) : ": " + faults));
}

// Drives the gauge through query, install, initialize, update, generate, draw and kill, then
// installs and kills once more. The services table is replaced during the second install. Expected
// calls made through the first table carry 1; after the replacement they carry 2.
void Pass::runLifecycle() {
    const auto& header = *reinterpret_cast<const GaugeHeader*>(header_);
    // The dial bitmap's size as the host loads it from the module's own resource.
    HRSRC resource = FindResourceA(module_, MAKEINTRESOURCEA(DialBitmapId), RT_BITMAP);
    HGLOBAL loaded = resource ? LoadResource(module_, resource) : nullptr;
    const auto* info =
        static_cast<const BITMAPINFOHEADER*>(loaded ? LockResource(loaded) : nullptr);
    const bool fits = info && SizeofResource(module_, resource) >= sizeof(BITMAPINFOHEADER);
    const int32_t width = fits ? info->biWidth : 0;
    // A negative biHeight marks a top-down bitmap; its absolute value is the height.
    const int32_t height = fits ? (info->biHeight < 0 ? -info->biHeight : info->biHeight) : 0;
    check(width == 302 && height == 302, "dial bitmap resource 4096 is 302 x 302 (" +
                                             std::to_string(width) + " x " +
                                             std::to_string(height) + ")");
    // Two distinct records, so that the second install shows loadedImage is read afresh.
    loadedBitmaps_[0] = {0x4C42'0001, width, height};
    loadedBitmaps_[1] = {0x4C42'0002, width, height};
    const auto record = [&](int i) {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&loadedBitmaps_[i]));
    };

    // The first table is written into ImportTable before any gauge routine runs.
    g_host.write32(importTable_ + offsetof(ImportTable, tableAddress), servicesTable(1));

    const uint32_t dial = dial_;
    const uint32_t gauge = header_;
    lifecycleStep("query", header.queryRoutine, {}, {{1, ElementListQuery, {dial}}});

    // The mouse list is the module's to choose: taken from this install's mouse_list_install,
    // every later mouse call must name the same address.
    g_host.loadedBitmap = &loadedBitmaps_[0];
    // The mouse list is taken from the logged mouse_list_install. The module must pass the address
    // 4 bytes into the first record.
    lifecycleStep("install", header.installRoutine, {0xFFFFFFFF}, [&] {
        for (const auto& serviceCall : g_host.log) {
            if (serviceCall.word == MouseListInstall && !serviceCall.args.empty()) {
                mouseList_ = serviceCall.args[0];
                break;
            }
        }
        return std::vector<ServiceCall>{{1, ElementListInstall, {dial, 0xFFFFFFFF}},
                                        {1, MouseListInstall, {mouseList_, gauge, record(0) + 4}},
                                        {1, MouseListRegister, {mouseList_, gauge}}};
    });
    check(inImage(mouseList_, 44), "mouse list " + hex(mouseList_) + " lies inside the image");
    // Copied after install so that every later expectation names the list chosen there.
    const uint32_t mouse = mouseList_;
    lifecycleStep("initialize", header.initializeRoutine, {}, {{1, ElementListInitialize, {dial}}});
    lifecycleStep("update", header.updateRoutine, {}, {{1, ElementListUpdate, {dial}}});
    lifecycleStep("generate", header.generateRoutine, {0}, {{1, ElementListGenerate, {dial, 0}}});
    // Generate is called with 0 and again with all bits set.
    lifecycleStep("generate", header.generateRoutine, {0xFFFFFFFF},
                  {{1, ElementListGenerate, {dial, 0xFFFFFFFF}}});
    lifecycleStep("draw", header.drawRoutine, {}, {{1, ElementListPlot, {dial}}});
    // Kill must unregister the mouse list before it kills the element list.
    lifecycleStep("kill", header.killRoutine, {},
                  {{1, MouseListUnregister, {mouse, gauge}}, {1, ElementListKill, {dial}}});

    // Installed again with handle 0; this time the host replaces its services table inside
    // element_list_install and loads the dial into a record at another address.
    g_host.loadedBitmap = &loadedBitmaps_[1];
    g_host.replaceTableOnInstall = true;
    // element_list_install goes through the first table, and the calls after it through the
    // replacement. The same mouse list is expected again, together with the second record's
    // address plus 4.
    lifecycleStep("install with table replaced", header.installRoutine, {0},
                  {{1, ElementListInstall, {dial, 0}},
                   {2, MouseListInstall, {mouse, gauge, record(1) + 4}},
                   {2, MouseListRegister, {mouse, gauge}}});
    g_host.replaceTableOnInstall = false;
    lifecycleStep("kill after table replaced", header.killRoutine, {},
                  {{2, MouseListUnregister, {mouse, gauge}}, {2, ElementListKill, {dial}}});
    // ImportTable is set back to the first table before the value routines run.
    g_host.write32(importTable_ + offsetof(ImportTable, tableAddress), servicesTable(1));
}

// For each vector, writes its raw value into the needle's ModuleVar, sets the scaler, and calls
// the value routine with the ModuleVar's address under the vector's control word, exception flags
// and MXCSR. One result per vector is returned in order. Faults are gathered per variable and only
// the first is kept, so each variable gives a single check line.
std::vector<ValueResult> Pass::runValues(const std::vector<Vector>& vectors) {
    struct Summary {
        int calls = 0;
        std::string firstFault;
    };
    std::map<uint32_t, Summary> summaries;
    std::vector<ValueResult> results;
    for (const auto& vector : vectors) {
        // run has confirmed that every vector's id names a needle, so at() finds one here.
        const Needle& needle = needles_.at(vector.variableId);
        auto* element = reinterpret_cast<NeedleElement*>(needle.element);
        g_host.write(needle.element + offsetof(NeedleElement, variable) +
                         offsetof(ModuleVar, value),
                     &vector.raw, sizeof vector.raw);
        // Copied after the raw value is written, so any change the routine makes to its record
        // shows in the comparison below.
        const ModuleVar before = element->variable;
        g_host.scalerBits = vector.scaler;
        g_host.lookups.clear();
        g_host.log.clear();
        const uint32_t varAddress = needle.element + offsetof(NeedleElement, variable);
        std::string faults = call(element->valueRoutine, {varAddress}, vector.controlWord,
                                  vector.statusFlags, vector.mxcsr);

        // A call ended by a fault or an unexpected service has no result of its own: it is
        // written as ST0 0000:0000000000000000, 0 bytes removed, depth 0.
        const bool ended = g_call.unexpectedWord != NoUnexpectedWord || g_call.faultCode != 0;
        ValueResult result{};
        if (!ended) {
            std::memcpy(result.st0, g_call.st0, sizeof result.st0);
            // One argument, so espBefore - 4 is esp with it pushed. A routine that removes its
            // argument gives 4.
            result.removed = static_cast<int32_t>(g_call.espAfter - (g_call.espBefore - 4));
            result.depth = x87Depth();
        }
        result.lookups = g_host.lookups;
        results.push_back(result);

        // Also applies to ended calls, whose depth stays 0, so they report a depth fault as well.
        if (result.depth != 1) {
            faults += "x87 depth " + std::to_string(result.depth) + ", expected 1; ";
        }
        // The control registers are the host's: whatever the routine sets for itself, it must
        // hand them back as it found them. MXCSR is compared whole, flags included: routines
        // that run no SSE instruction leave every bit of it.
        if (!ended &&
            (g_call.controlWordAfter != vector.controlWord || g_call.mxcsrAfter != vector.mxcsr)) {
            faults += "left x87 control word " + hex(g_call.controlWordAfter) + " and MXCSR " +
                      hex(g_call.mxcsrAfter) + ", called with " + hex(vector.controlWord) +
                      " and " + hex(vector.mxcsr) + "; ";
        }
        // The status word's exception flags (with stack fault and summary, bits 0-7) are the
        // host's too: those the routine's arithmetic raised must not outlive the call, and
        // the host's own must survive it.
        if (!ended && (g_call.statusBefore & 0xFF) != vector.statusFlags) {
            faults += "the driver set x87 exception flags " + hex(vector.statusFlags) +
                      " but the status word before the call was " + hex(g_call.statusBefore) + "; ";
        }
        // The exception, stack-fault and summary bits must be the same before and after the call.
        if (!ended && (g_call.status & 0xFF) != (g_call.statusBefore & 0xFF)) {
            faults += "left x87 status word " + hex(g_call.status & 0xFFFF) + ", called with " +
                      hex(g_call.statusBefore & 0xFFFF) + "; ";
        }
        // lookup_var is the only service a value routine may call.
        for (const auto& serviceCall : g_host.log) {
            if (serviceCall.word != LookupVar) {
                faults += "called service " + describe({serviceCall}) + "; ";
            }
        }
        faults += imageChanges();
        for (const auto& problem : g_host.problems) {
            faults += problem + "; ";
        }
        g_host.problems.clear();
        if (std::memcmp(&before, &element->variable, sizeof before) != 0) {
            faults += "changed the ModuleVar it was given; ";
        }
        // A std::map keyed by variable id, so the check lines come out in id order.
        auto& summary = summaries[vector.variableId];
        ++summary.calls;
        if (!faults.empty() && summary.firstFault.empty()) {
            summary.firstFault = resultLine(name_, vector, result) + ": " + faults;
        }
    }
    for (const auto& [id, summary] : summaries) {
        check(summary.firstFault.empty(),
              "value routine of variable " + std::to_string(id) + ", " +
                  std::to_string(summary.calls) +
                  " calls: removes 4 bytes, leaves one x87 value, keeps registers, the x87 "
                  "control word and exception flags and MXCSR, its record and its image, calls "
                  "no service but lookup_var" +
                  (summary.firstFault.empty() ? "" : "; first fault: " + summary.firstFault));
    }
    return results;
}

// The module is mapped, so the entry is armed directly. Exactly one call with process detach for
// this base must follow. The calling thread is not checked here.
void Pass::unload() {
    arm(base_ + file_.entryRva);
    const BOOL freed = FreeLibrary(module_);
    disarm();
    check(freed != FALSE, "FreeLibrary succeeds");
    std::string seen;
    bool detach = true;
    const auto calls = takeEntryCalls();
    for (const auto& entryCall : calls) {
        seen += " (" + hex(entryCall.module) + ", reason " + std::to_string(entryCall.reason) + ")";
        detach = detach && entryCall.reason == DLL_PROCESS_DETACH && entryCall.module == base_;
    }
    check(detach && calls.size() == 1,
          "loader called the entry once with process detach (0) at FreeLibrary; seen:" +
              (seen.empty() ? std::string(" nothing") : seen));
    if (reservation_ != nullptr) {
        VirtualFree(reservation_, 0, MEM_RELEASE);
        reservation_ = nullptr;
    }
}

// Vectors and file headers are read before anything is loaded. The preferred pass runs before the
// relocated one, and both use one Checks. Result lines from both passes are written only after
// both finish, so a CannotRun in either pass writes no results file.
int run(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: gauge-driver MODULE.gau VECTORS.txt RESULTS.txt\n");
        return 2;
    }
    const std::string modulePath = argv[1];
    std::string error;
    const auto vectors = readVectors(argv[2], error);
    if (!vectors) {
        std::fprintf(stderr, "gauge-driver: %s\n", error.c_str());
        return 2;
    }
    const FileHeaders file = readFileHeaders(modulePath);
    std::string why;
    if (!installEntryWatch(why)) {
        throw CannotRun{"cannot watch the module entry: " + why};
    }
    // Loader messages boxes for a module that fails to load would stall an unattended run.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);

    Checks checks;
    std::vector<std::string> lines;
    for (const bool relocate : {false, true}) {
        Pass pass(relocate ? "relocated" : "preferred", modulePath, file, checks);
        pass.load(relocate);
        pass.checkEntry();
        pass.checkExports();
        pass.checkLinkage();
        for (const auto& vector : *vectors) {
            // Checked before the lifecycle so that runValues can rely on every id naming a needle.
            if (pass.needles().count(vector.variableId) == 0) {
                throw CannotRun{std::string(argv[2]) + ": variable " +
                                std::to_string(vector.variableId) + " names no needle of " +
                                modulePath};
            }
        }
        pass.runLifecycle();
        const auto results = pass.runValues(*vectors);
        for (size_t i = 0; i < results.size(); ++i) {
            lines.push_back(
                resultLine(relocate ? "relocated" : "preferred", (*vectors)[i], results[i]));
        }
        pass.unload();
    }

    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    for (const auto& line : lines) {
        out << line << '\n';
    }
    out.close();
    // Checked after close, so a failure while flushing the last lines is also caught.
    if (!out) {
        throw CannotRun{std::string(argv[3]) + ": cannot be written"};
    }
    std::printf("driver: %d checks, %d failed\n", checks.count(), checks.failed());
    std::fflush(stdout);
    return checks.failed() == 0 ? 0 : 1;
}

} // namespace
} // namespace driver

// stdout is flushed first so that the check lines already printed come before the message. Only
// CannotRun is caught here.
int main(int argc, char** argv) {
    try {
        return driver::run(argc, argv);
    } catch (const driver::CannotRun& cannot) {
        std::fflush(stdout);
        std::fprintf(stderr, "gauge-driver: %s\n", cannot.message.c_str());
        return 2;
    }
}
