// The host's panel services that the gauges call, by their word in the PanelServices table.
#pragma once

#include "linkage.h"

// Each enumerator is an index into the host's table of service addresses, one uintptr_t per word:
// lookup_var, 40, calls through table[40]. The numbers are the host's, so they need not run in
// sequence.
enum class ServiceWord : uint32_t {
    element_list_query = 24,
    element_list_install = 25,
    element_list_initialize = 26,
    element_list_update = 27,
    element_list_generate = 28,
    element_list_plot = 29,
    element_list_kill = 31,
    mouse_list_install = 32,
    mouse_list_register = 33,
    mouse_list_unregister = 34,
    lookup_var = 40,
};

// The host may replace its table at any time, so its address is read from ImportTable afresh
// immediately before every call and never kept.
template <ServiceWord Word, typename... Args> GAUGE_INLINE void callService(Args... args) {
    const uintptr_t* table = readFresh(ImportTable.panelServices.tableAddress);
    using Service = void(__stdcall*)(Args...);
    // The service's type is deduced from the arguments as passed, so each wrapper below fixes
    // their types; under __stdcall the service pops its own arguments, so a count or size
    // differing from the host's would unbalance the stack.
    reinterpret_cast<Service>(table[static_cast<uint32_t>(Word)])(args...);
}

// Each element wrapper passes the dial alone; the host reaches the needles through its children
// lists.
GAUGE_INLINE void element_list_query(ElementHeader* dial) {
    callService<ServiceWord::element_list_query>(dial);
}
GAUGE_INLINE void element_list_install(ElementHeader* dial, uint32_t resourceHandle) {
    callService<ServiceWord::element_list_install>(dial, resourceHandle);
}
GAUGE_INLINE void element_list_initialize(ElementHeader* dial) {
    callService<ServiceWord::element_list_initialize>(dial);
}
GAUGE_INLINE void element_list_update(ElementHeader* dial) {
    callService<ServiceWord::element_list_update>(dial);
}
GAUGE_INLINE void element_list_generate(ElementHeader* dial, uint32_t phase) {
    callService<ServiceWord::element_list_generate>(dial, phase);
}
GAUGE_INLINE void element_list_plot(ElementHeader* dial) {
    callService<ServiceWord::element_list_plot>(dial);
}
GAUGE_INLINE void element_list_kill(ElementHeader* dial) {
    callService<ServiceWord::element_list_kill>(dial);
}
// dialSize must point at the size the host filled in during element_list_install; GaugeInstall
// keeps that order.
GAUGE_INLINE void mouse_list_install(MouseRect* list, GaugeHeader* gauge,
                                     const PixPoint* dialSize) {
    callService<ServiceWord::mouse_list_install>(list, gauge, dialSize);
}
GAUGE_INLINE void mouse_list_register(MouseRect* list, GaugeHeader* gauge) {
    callService<ServiceWord::mouse_list_register>(list, gauge);
}
GAUGE_INLINE void mouse_list_unregister(MouseRect* list, GaugeHeader* gauge) {
    callService<ServiceWord::mouse_list_unregister>(list, gauge);
}
// The host rewrites the record's value in place; rpmValue reads scaler->value only after this call
// returns.
GAUGE_INLINE void lookup_var(ModuleVar* variable) {
    callService<ServiceWord::lookup_var>(variable);
}
