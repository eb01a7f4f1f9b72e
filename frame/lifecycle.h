// Routines that Linkage and the gauge header name; the host calls them, the module never does.
#pragma once

#include <stdint.h>

void __stdcall ModuleInit();
void __stdcall ModuleDeinit();

void __stdcall GaugeQuery();
void __stdcall GaugeInstall(uint32_t resourceHandle);
void __stdcall GaugeInitialize();
void __stdcall GaugeUpdate();
void __stdcall GaugeGenerate(uint32_t phase);
void __stdcall GaugeDraw();
void __stdcall GaugeKill();
