/*
 * Builds two 64-word tables of routine addresses standing in for the panel system's services, each
 * tagged with its table number. Every known word gets a stub that appends the call to g_host.log.
 * Install and lookup stubs also write into the module image through g_host.write, so expectedImage
 * keeps matching. Installing can repoint the module's import table at table 2, after which calls
 * log as table 2. describe turns the log into one comparable string.
 */
#include "services.h"

#include "call_thunk.h"
#include "layout.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace driver {

HostState g_host;

namespace {

constexpr int TableWords = 64;

void record(int table, uint32_t word, std::vector<uint32_t> args) {
    g_host.log.push_back({table, word, std::move(args)});
}

// Each Table/Word pair instantiates a separate function, so the address alone fixes what gets
// logged. Under __stdcall the callee pops the arguments, so the arity here must match what the
// gauge pushes.
template <int Table, uint32_t Word> void __stdcall service1(uint32_t a) {
    record(Table, Word, {a});
}
template <int Table, uint32_t Word> void __stdcall service2(uint32_t a, uint32_t b) {
    record(Table, Word, {a, b});
}
template <int Table, uint32_t Word> void __stdcall service3(uint32_t a, uint32_t b, uint32_t c) {
    record(Table, Word, {a, b, c});
}

template <int Table> void __stdcall elementListInstall(uint32_t dial, uint32_t handle) {
    record(Table, ElementListInstall, {dial, handle});
    // Without this range check, a bad dial address would make the host write outside the image.
    if (!g_host.inImage(dial, sizeof(StaticImageElement))) {
        g_host.problems.push_back("element_list_install given a dial outside the image");
        return;
    }
    g_host.write32(dial + offsetof(StaticImageElement, loadedImage),
                   reinterpret_cast<uintptr_t>(g_host.loadedBitmap));
    // Later service calls should come through table 2 and show as @t2 in the log.
    if (g_host.replaceTableOnInstall) {
        g_host.write32(g_host.importTable + offsetof(ImportTable, tableAddress), servicesTable(2));
    }
}

template <int Table> void __stdcall lookupVar(uint32_t var) {
    record(Table, LookupVar, {var});
    if (!g_host.inImage(var, sizeof(ModuleVar))) {
        g_host.problems.push_back("lookup_var given a record outside the image");
        return;
    }
    g_host.lookups.push_back(reinterpret_cast<const ModuleVar*>(var)->variableId);
    // Writes all 8 bytes of the value at offset 12 of the record.
    g_host.write(var + offsetof(ModuleVar, value), &g_host.scalerBits, sizeof g_host.scalerBits);
}

template <int Table> std::array<uint32_t, TableWords> makeTable() {
    std::array<uint32_t, TableWords> table{};
    for (int word = 0; word < TableWords; ++word) {
        // Words without a stub point into driver_unexpected_stubs at 8 bytes per word, so word 30
        // maps to offset 240.
        table[word] = reinterpret_cast<uintptr_t>(driver_unexpected_stubs + 8 * word);
    }
    auto set = [&](uint32_t word, auto* routine) {
        table[word] = reinterpret_cast<uintptr_t>(routine);
    };
    set(ElementListQuery, &service1<Table, ElementListQuery>);
    set(ElementListInstall, &elementListInstall<Table>);
    set(ElementListInitialize, &service1<Table, ElementListInitialize>);
    set(ElementListUpdate, &service1<Table, ElementListUpdate>);
    set(ElementListGenerate, &service2<Table, ElementListGenerate>);
    set(ElementListPlot, &service1<Table, ElementListPlot>);
    set(ElementListKill, &service1<Table, ElementListKill>);
    set(MouseListInstall, &service3<Table, MouseListInstall>);
    set(MouseListRegister, &service2<Table, MouseListRegister>);
    set(MouseListUnregister, &service2<Table, MouseListUnregister>);
    set(LookupVar, &lookupVar<Table>);
    return table;
}

std::array<uint32_t, TableWords> g_table1 = makeTable<1>();
std::array<uint32_t, TableWords> g_table2 = makeTable<2>();

} // namespace

uint32_t servicesTable(int table) {
    // Any argument other than 1 yields table 2.
    return reinterpret_cast<uintptr_t>(table == 1 ? g_table1.data() : g_table2.data());
}

std::string describe(const std::vector<ServiceCall>& calls) {
    if (calls.empty()) {
        return "(none)";
    }
    std::string text;
    for (const auto& call : calls) {
        char buffer[32];
        // A call to word 25 with args 0x10 and 0x20 through table 1 renders as "25(0x10,0x20)@t1",
        // and later calls are separated by a space.
        std::snprintf(buffer, sizeof buffer, "%s%u(", text.empty() ? "" : " ", call.word);
        text += buffer;
        for (size_t i = 0; i < call.args.size(); ++i) {
            std::snprintf(buffer, sizeof buffer, "%s0x%x", i ? "," : "", call.args[i]);
            text += buffer;
        }
        std::snprintf(buffer, sizeof buffer, ")@t%d", call.table);
        text += buffer;
    }
    return text;
}

} // namespace driver
