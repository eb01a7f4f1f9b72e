// How long drawing takes: one frame of a synthetic 302 x 302 twin-needle gauge, and a 10-second
// animation of it at 30 frames per second written as a GIF. Run by hand, not as a test:
//   build/host/tests/panelhost/render/panelhost_render_benchmark

#include "render/animation.h"
#include "render/frame.h"
#include "render/image_files.h"
#include "synthetic_gauge.h"

#include <benchmark/benchmark.h>

#include <filesystem>

namespace panelhost::render {
namespace {

using namespace synthetic;

struct Gauge {
    Dib dial = makeDial(302, true);
    Dib needle = makeNeedle();
    Scene scene{StaticImage{&dial, {0, 0}, {0, 0}, true},
                {needleAt(needle, 219.4), needleAt(needle, 139.4)}};
};

// Both needles swing up their scales and back, as in an engine run-up and throttle back.
void swing(int, double seconds, Scene& scene, Overlay&) {
    const double sweep = 100 * (seconds < 5 ? seconds / 5 : (10 - seconds) / 5);
    std::get<Needle>(scene.elements[0]).bearing = 219.4 + sweep;
    std::get<Needle>(scene.elements[1]).bearing = 139.4 - sweep;
}

void OneFrame(benchmark::State& state) {
    const Gauge gauge;
    const int scale = static_cast<int>(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(renderScene(gauge.scene, scale));
    }
}
BENCHMARK(OneFrame)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

void OneFramePng(benchmark::State& state) {
    const Gauge gauge;
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / "panelhost_render_benchmark.png";
    for (auto _ : state) {
        writePng(renderScene(gauge.scene, 1), file);
    }
    std::filesystem::remove(file);
}
BENCHMARK(OneFramePng)->Unit(benchmark::kMillisecond);

void TenSecondsAt30(benchmark::State& state) {
    const Gauge gauge;
    const int scale = static_cast<int>(state.range(0));
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / "panelhost_render_benchmark.gif";
    for (auto _ : state) {
        writeAnimation(gauge.scene, {},
                       AnimationSettings{.framesPerSecond = 30, .frameCount = 300, .scale = scale},
                       swing, nullptr, file);
    }
    state.counters["frames"] = 300;
    std::filesystem::remove(file);
}
BENCHMARK(TenSecondsAt30)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
} // namespace panelhost::render

BENCHMARK_MAIN();
