#include "preview/scenario_animation.h"

#include "host/raw_for_value.h"
#include "image/pe_image.h"
#include "preview/preview_error.h"

#include <algorithm>
#include <charconv>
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

namespace {

std::string shortest(double value) {
    char text[32];
    return {text, std::to_chars(text, text + sizeof text, value).ptr};
}

} // namespace

std::vector<render::ScenarioEvent> resolveShownValues(LiveGauge& gauge,
                                                      std::span<const render::ScenarioEvent> events,
                                                      const std::string& scenarioFile) {
    std::vector<render::ScenarioEvent> held, resolved;
    const auto setAnywhere = [&](uint32_t id) {
        return std::any_of(events.begin(), events.end(),
                           [&](const auto& e) { return e.variableId == id; });
    };
    for (const render::ScenarioEvent& event : events) {
        if (!event.shown) {
            resolved.push_back(event);
            continue;
        }
        const auto& tree = gauge.elementTree();
        const auto needle = std::find_if(tree.begin(), tree.end(), [&](const ElementRecord& e) {
            return e.needle && e.needle->variableId == event.variableId;
        });
        if (needle == tree.end()) {
            throw render::ScenarioError(scenarioFile, event.line,
                                        "no needle is driven by variable " +
                                            std::to_string(event.variableId));
        }
        std::vector<render::ScenarioEvent> before = held;
        before.insert(before.end(), resolved.begin(), resolved.end());
        const std::map<uint32_t, double> now = render::variablesAt(before, event.seconds);
        std::string furtherValues;
        for (const uint32_t further : furtherVariables(gauge.host(), *needle)) {
            if (!setAnywhere(further) && std::none_of(held.begin(), held.end(), [&](const auto& e) {
                    return e.variableId == further;
                })) {
                held.push_back({0, further, HeldFurtherVariable, event.line});
            }
            const auto value = now.find(further);
            const double at = value != now.end()     ? value->second
                              : setAnywhere(further) ? 0
                                                     : HeldFurtherVariable;
            gauge.host().services().setVariable(further, at);
            furtherValues += (furtherValues.empty() ? " (variable " : ", variable ") +
                             std::to_string(further) + " at " + shortest(at) + " then";
        }
        const RawForValue found = rawForValue(gauge.host(), *needle, event.value);
        if (found.outcome == RawForValue::Outcome::RoutineFault) {
            throw RoutineFailure(gauge.host().image().name() + ": " + found.fault);
        }
        if (found.outcome != RawForValue::Outcome::Found) {
            throw render::ScenarioError(
                scenarioFile, event.line,
                found.fault +
                    (furtherValues.empty() || found.outcome == RawForValue::Outcome::OutsideDial
                         ? ""
                         : furtherValues + ")"));
        }
        resolved.push_back({event.seconds, event.variableId, found.raw, event.line});
    }
    held.insert(held.end(), resolved.begin(), resolved.end());
    return held;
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
