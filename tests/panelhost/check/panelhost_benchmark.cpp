// How long panelhost takes: a whole conformance check of each module, and one value-routine
// call through the emulator. Run build/host/tests/panelhost/check/panelhost_benchmark.
#include "check/check.h"
#include "host/gauge_host.h"
#include "module_builds.h"

#include <benchmark/benchmark.h>

namespace panelhost {
namespace {

// Times checkModule alone: the build's image is fetched once before the timed loop, so loading it
// is not counted.
void checkEachModule(benchmark::State& state, fixtures::ModuleBuild build) {
    const PeImage& image = fixtures::moduleImage(build);
    for (auto _ : state) {
        benchmark::DoNotOptimize(checkModule(image));
    }
}

void callValueRoutine(benchmark::State& state, fixtures::ModuleBuild build) {
    GaugeHost host(fixtures::moduleImage(build));
    // The services must be connected and the gauge installed before needles() has records to read;
    // front() needs at least one needle.
    host.connectServices();
    host.install(0);
    const ElementRecord needle = host.needles().front();
    double raw = 0;
    for (auto _ : state) {
        // raw goes 100, 200, 300 and so on, so each call reads a new value rather than a repeated
        // one.
        benchmark::DoNotOptimize(host.readNeedle(needle, raw += 100).value);
    }
}

// Runs during static initialisation, before BENCHMARK_MAIN starts, and registers two benchmarks
// per build: check/<label> and value_routine/<label>.
[[maybe_unused]] const bool registered = [] {
    for (const fixtures::ModuleBuild& build : fixtures::moduleBuilds()) {
        benchmark::RegisterBenchmark(("check/" + build.label()).c_str(), checkEachModule, build)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("value_routine/" + build.label()).c_str(), callValueRoutine,
                                     build)
            ->Unit(benchmark::kMicrosecond);
    }
    return true;
}();

} // namespace
} // namespace panelhost

BENCHMARK_MAIN();
