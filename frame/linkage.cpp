// The exported records and the gauge header, laid over the gauge's own records. All of them
// are writable data: the host writes ImportTable and reads the rest.
#include "gauge_definition.h"
#include "lifecycle.h"

extern "C" {

GAUGE_RECORD constinit ImportTableRecord ImportTable = {
    .panelServices = {.entryId = PanelServicesEntry, .tableAddress = nullptr},
    .end = {},
};

GAUGE_RECORD constinit LinkageRecord Linkage = {
    .moduleId = LinkageModuleId,
    .initRoutine = ModuleInit,
    .deinitRoutine = ModuleDeinit,
    .reserved = {},
    .gaugeList = {&Gauge, nullptr},
};
}

GAUGE_RECORD constinit GaugeHeader Gauge = {
    .headerVersion = GaugeHeaderVersion,
    .gaugeName = GaugeName,
    .elementList = GaugeElements,
    .queryRoutine = GaugeQuery,
    .installRoutine = GaugeInstall,
    .initializeRoutine = GaugeInitialize,
    .updateRoutine = GaugeUpdate,
    .generateRoutine = GaugeGenerate,
    .drawRoutine = GaugeDraw,
    .killRoutine = GaugeKill,
    .reserved = 0,
    .defaultSize = GaugeDefaultSize,
};
