#include "preview/scenario_animation.h"

#include <algorithm>
#include <cmath>

namespace panelhost::preview {

int frameCountFor(double seconds, double framesPerSecond) {
    const double frames = std::round(seconds * framesPerSecond);
    // Written so that a count that is not a number also lands on one frame.
    return !(frames >= 1) ? 1 : frames > 1e6 ? 1'000'000 : static_cast<int>(frames);
}

double defaultAnimationSeconds(std::span<const render::ScenarioEvent> events) {
    return std::min(render::scenarioLength(events) + 1.0, render::MaxScenarioSeconds);
}

void writeScenarioAnimation(LiveGauge& gauge, std::span<const render::ScenarioEvent> events,
                            const render::AnimationSettings& settings,
                            const std::vector<OverlayKind>& overlays, const render::LabelFont* font,
                            const std::filesystem::path& gifFile,
                            const std::function<void(int)>& framesDone) {
    double previous = 0;
    const auto frameUpdate = [&](int frame, double seconds, render::Scene& scene,
                                 render::Overlay& overlay) {
        if (framesDone) {
            framesDone(frame); // the frames before this one are drawn and written
        }
        gauge.setVariables(render::variablesAt(events, seconds));
        gauge.update(seconds - previous);
        previous = seconds;
        gauge.turnNeedles(scene);
        overlay = gauge.overlay(overlays);
    };
    writeAnimation(gauge.scene(), gauge.overlay(overlays), settings, frameUpdate, font, gifFile);
}

} // namespace panelhost::preview
