// How long previews take with the real gauges, value routines included: one frame (a panel
// cycle through the emulator, then drawing) and a 10-second animation at 30 frames per second
// written as a GIF, the way 'panelhost animate' makes it. Run by hand, not as a test:
//   build/host/tests/panelhost/preview/panelhost_preview_benchmark
#include "dialvalue/scenario.h"
#include "module_builds.h"
#include "preview/live_gauge.h"
#include "preview/scenario_animation.h"
#include "render/frame.h"
#include "render/image_files.h"
#include "render/overlay.h"

#include <benchmark/benchmark.h>

#include <filesystem>

namespace panelhost {
namespace {

// Both engines run up from idle to take-off values and back, the second half a second behind.
std::vector<dialvalue::ScenarioEvent> runUp(const std::string& gauge) {
    const std::string text = gauge == "dualtach" ? "0 135 16384\n0 170 16384\n"
                                                   "0 154 2400\n0 189 2400\n"
                                                   "1 154 10800\n1.5 189 11200\n"
                                                   "6 154 4800\n6.5 189 5000\n"
                                                 : "0 152 15600\n0 187 15600\n"
                                                   "1 152 30000\n1.5 187 31000\n"
                                                   "6 152 20000\n6.5 187 21000\n";
    return dialvalue::parseScenario(text, gauge + " run-up");
}

void oneFrame(benchmark::State& state, fixtures::ModuleBuild build) {
    preview::LiveGauge gauge(fixtures::moduleImage(build));
    const auto events = runUp(build.gauge);
    render::Scene scene = gauge.scene();
    double seconds = 0;
    for (auto _ : state) {
        gauge.setVariables(dialvalue::variablesAt(events, seconds));
        gauge.update(1.0 / 30);
        gauge.turnNeedles(scene);
        benchmark::DoNotOptimize(render::renderScene(scene));
        seconds = seconds > 10 ? 0 : seconds + 1.0 / 30;
    }
}

// With state.range(0) set, both checking overlays are drawn on every frame too.
void tenSecondsAt30(benchmark::State& state, fixtures::ModuleBuild build) {
    const auto events = runUp(build.gauge);
    const render::LabelFont font(render::defaultLabelFontFile());
    const std::vector<preview::OverlayKind> overlays =
        state.range(0) ? std::vector{preview::OverlayKind::Calibration, preview::OverlayKind::Mouse}
                       : std::vector<preview::OverlayKind>{};
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("panelhost_preview_benchmark_" + build.label() + ".gif");
    for (auto _ : state) {
        preview::LiveGauge gauge(fixtures::moduleImage(build));
        preview::writeScenarioAnimation(gauge, events, {.framesPerSecond = 30, .frameCount = 300},
                                        overlays, &font, file);
    }
    state.counters["frames"] = 300;
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(file));
    std::filesystem::remove(file);
}

[[maybe_unused]] const bool registered = [] {
    for (const fixtures::ModuleBuild& build : fixtures::moduleBuilds()) {
        benchmark::RegisterBenchmark(("frame/" + build.label()).c_str(), oneFrame, build)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("animation_10s_30fps/" + build.label()).c_str(),
                                     tenSecondsAt30, build)
            ->ArgName("overlays")
            ->Arg(0)
            ->Arg(1)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
    }
    return true;
}();

} // namespace
} // namespace panelhost

BENCHMARK_MAIN();
