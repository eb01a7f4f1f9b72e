// The seven gauge routines. Each hands the gauge's dial element, and with it the whole element
// tree, to the matching panel service; the host does the drawing and the mouse handling.
#include "lifecycle.h"

#include "gauge_definition.h"
#include "panel_services.h"

// The query follows the header's element list as it stands at the time of the call.
void __stdcall GaugeQuery() {
    element_list_query(readFresh(readFresh(Gauge.elementList)[0]));
}

void __stdcall GaugeInstall(uint32_t resourceHandle) {
    element_list_install(&Dial.header, resourceHandle);
    // The host has filled loadedImage by the time the install service returns; its record holds
    // the dial's loaded size 4 bytes in, which sizes the outermost mouse rectangle.
    const LoadedBitmap* dialImage = readFresh(Dial.loadedImage);
    mouse_list_install(GaugeMouseList, &Gauge, &dialImage->size);
    mouse_list_register(GaugeMouseList, &Gauge);
}

void __stdcall GaugeInitialize() {
    element_list_initialize(&Dial.header);
}

void __stdcall GaugeUpdate() {
    element_list_update(&Dial.header);
}

void __stdcall GaugeGenerate(uint32_t phase) {
    element_list_generate(&Dial.header, phase);
}

void __stdcall GaugeDraw() {
    element_list_plot(&Dial.header);
}

// The reverse of GaugeInstall: the mouse list goes while the dial bitmap whose size it was
// given is still installed.
void __stdcall GaugeKill() {
    mouse_list_unregister(GaugeMouseList, &Gauge);
    element_list_kill(&Dial.header);
}
