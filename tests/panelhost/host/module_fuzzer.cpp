// Fuzzes the whole way a module takes through panelhost: load, lifecycle, value routines over
// odd inputs, needle placement and drawing. Each input is a module file, code bytes and all.
//
// The emulator library aborts the process on a few encodings before any hook of ours runs; the
// commands survive that by running module code in a child process. A fuzz target that forked
// per input would lose the child's coverage, so this one skips every input whose code could
// hold such an encoding (abort_encodings.h) and runs the rest in-process. An abort that gets
// through means an encoding missing from that list.

#include "abort_encodings.h"
#include "host/gauge_host.h"
#include "host/records.h"
#include "image/pe_image.h"
#include "preview/live_gauge.h"
#include "preview/preview_error.h"
#include "render/frame.h"
#include "render/overlay.h"
#include "render/render_error.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

using namespace panelhost;

namespace {

void driveHost(const PeImage& image) {
    GaugeHost host(image);
    for (const RoutineRun& run : host.runLifecycle(2)) {
        (void)run.ok();
    }
    host.connectServices();
    host.install(0);
    const double inputs[] = {0.0,
                             -1.0,
                             16384.0,
                             1e300,
                             std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
    for (const ElementRecord& needle : host.needles()) {
        for (const double raw : inputs) {
            host.readNeedle(needle, raw);
        }
    }
    host.tooltipAt(10, 10);
}

void drawGauge(const PeImage& image) {
    preview::LiveGauge gauge(image);
    gauge.setVariables({{135, 16384},
                        {154, 9600},
                        {170, 1e300},
                        {189, -4},
                        {152, 26000},
                        {187, std::numeric_limits<double>::quiet_NaN()}});
    gauge.update(0.1);
    gauge.update(0.5);
    gauge.settle();
    render::RgbaImage picture = render::renderScene(gauge.scene(), 1);
    try {
        const render::Overlay overlay =
            gauge.overlay({preview::OverlayKind::Calibration, preview::OverlayKind::Mouse});
        render::drawOverlay(picture, 1, overlay, nullptr);
    } catch (const preview::PreviewError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    std::optional<PeImage> image;
    try {
        image.emplace(PeImage::fromBytes(bytes, "fuzz.gau"));
    } catch (const ImageError&) {
        return -1;
    }
    if (gaugeModuleFault(*image) || loadBaseFault(defaultLoadBase(*image), image->imageSize())) {
        return -1;
    }
    try {
        if (fixtures::mayAbortTheEmulator(*image, defaultLoadBase(*image))) {
            return -1; // not added to the corpus
        }
    } catch (const ImageError&) {
        return -1;
    }
    // What a module can make the host throw: the module's fault, named; never the emulator's.
    try {
        driveHost(*image);
    } catch (const ModuleError&) {
    } catch (const RecordError&) {
    } catch (const ImageError&) {
    }
    try {
        drawGauge(*image);
    } catch (const preview::PreviewError&) {
    } catch (const preview::RoutineFailure&) {
    } catch (const render::RenderError&) {
    } catch (const ImageError&) {
    }
    return 0;
}
