#include "preview/scenario_animation.h"

#include "dialvalue/dial_value_solver.h"
#include "image/pe_image.h"
#include "preview/preview_error.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <tuple>

namespace panelhost::preview {

int frameCountFor(double seconds, double framesPerSecond) {
    const double frames = std::round(seconds * framesPerSecond);
    // Written so that a count that is not a number also lands on one frame.
    return !(frames >= 1) ? 1 : frames > 1e6 ? 1'000'000 : static_cast<int>(frames);
}

double defaultAnimationSeconds(std::span<const dialvalue::ScenarioEvent> events) {
    return std::min(dialvalue::scenarioLength(events) + 1.0, dialvalue::MaxScenarioSeconds);
}

namespace {

std::string shortest(double value) {
    char text[32];
    return {text, std::to_chars(text, text + sizeof text, value).ptr};
}

constexpr int SolvesPerEngine = 50;

// Whether a frame shows events[i]: the first frame at or after it is drawn, and no later event
// of its variable has replaced it by then (frame k is drawn at k / fps seconds).
bool seenByAFrame(std::span<const dialvalue::ScenarioEvent> events, size_t i,
                  const render::AnimationSettings& settings) {
    const double fps = settings.framesPerSecond, at = events[i].seconds;
    double frame = std::ceil(at * fps);
    while (frame > 0 && (frame - 1) / fps >= at) {
        --frame;
    }
    while (frame / fps < at) {
        ++frame;
    }
    if (!(frame < settings.frameCount)) {
        return false;
    }
    const auto next = std::find_if(
        events.begin() + static_cast<std::ptrdiff_t>(i) + 1, events.end(),
        [&](const dialvalue::ScenarioEvent& e) { return e.variableId == events[i].variableId; });
    return next == events.end() || next->seconds > frame / fps;
}

} // namespace

std::vector<dialvalue::ScenarioEvent> resolveShownValues(
    const PeImage& image, const HostOptions& options, const std::vector<ElementRecord>& tree,
    std::span<const dialvalue::ScenarioEvent> events, const std::string& scenarioFile,
    const render::AnimationSettings& settings, std::map<int, double>* nearest) {
    std::vector<dialvalue::ScenarioEvent> held, resolved;
    // Solved already: variable, value and the further variables' values, to the raw value.
    std::map<std::tuple<uint32_t, double, std::string>, RawForValue> solved;
    // The raw values are found on an emulator of their own, renewed every SolvesPerEngine
    // solves: the emulator library keeps a little memory for every call it runs, and one solve
    // runs the value routine a few thousand times.
    std::optional<GaugeHost> solver;
    int solves = 0;
    // A variable the scenario sets anywhere holds 0 until its first line, as in the film; one it
    // never sets is not set, and the solver's rule holds it at 1.
    std::map<uint32_t, double> setAnywhere;
    for (const dialvalue::ScenarioEvent& event : events) {
        setAnywhere.emplace(event.variableId, 0);
    }
    for (size_t i = 0; i < events.size(); ++i) {
        const dialvalue::ScenarioEvent& event = events[i];
        if (!event.shown) {
            resolved.push_back(event);
            continue;
        }
        if (!seenByAFrame(events, i, settings)) {
            continue;
        }
        const ElementRecord* needle = dialvalue::needleDrivenBy(tree, event.variableId);
        if (!needle) {
            throw dialvalue::ScenarioError(scenarioFile, event.line,
                                           "no needle is driven by variable " +
                                               std::to_string(event.variableId));
        }
        std::vector<dialvalue::ScenarioEvent> before = held;
        before.insert(before.end(), resolved.begin(), resolved.end());
        std::map<uint32_t, double> now = dialvalue::variablesAt(before, event.seconds);
        now.insert(setAnywhere.begin(), setAnywhere.end());
        if (!solver || solves == SolvesPerEngine) {
            solver.reset();
            solver.emplace(image, options);
            solver->connectServices();
            solves = 0;
        }
        const std::vector<dialvalue::FurtherVariable> further =
            dialvalue::furtherVariablesFor(*solver, *needle, now);
        std::string furtherValues;
        for (const dialvalue::FurtherVariable& variable : further) {
            if (!variable.set && std::none_of(held.begin(), held.end(), [&](const auto& e) {
                    return e.variableId == variable.id;
                })) {
                held.push_back({0, variable.id, variable.value, event.line});
            }
            furtherValues += (furtherValues.empty() ? " (variable " : ", variable ") +
                             std::to_string(variable.id) + " at " + shortest(variable.value) +
                             " then";
        }
        const auto key = std::tuple{event.variableId, event.value, furtherValues};
        auto known = solved.find(key);
        if (known == solved.end()) {
            known =
                solved
                    .emplace(key, dialvalue::solveDialValue(*solver, *needle, event.value, further))
                    .first;
            ++solves;
        }
        const RawForValue& found = known->second;
        if (found.outcome == RawForValue::Outcome::RoutineFault) {
            throw RoutineFailure(image.name() + ": " + found.fault);
        }
        if (found.outcome == RawForValue::Outcome::Nearest && nearest) {
            (*nearest)[event.line] = found.shows;
        }
        if (!found.usable()) {
            throw dialvalue::ScenarioError(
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

bool writeScenarioAnimation(LiveGauge& gauge, std::span<const dialvalue::ScenarioEvent> events,
                            const render::AnimationSettings& settings,
                            const std::vector<OverlayKind>& overlays, const render::LabelFont* font,
                            const std::filesystem::path& gifFile,
                            const std::function<void(int)>& framesDone,
                            const render::OutputFile::BeforeCommit& ready) {
    double previous = 0;
    const auto frameUpdate = [&](int frame, double seconds, render::Scene& scene,
                                 render::Overlay& overlay) {
        if (framesDone) {
            framesDone(frame); // the frames before this one are drawn and written
        }
        gauge.setVariables(dialvalue::variablesAt(events, seconds));
        gauge.update(seconds - previous);
        previous = seconds;
        gauge.turnNeedles(scene);
        overlay = gauge.overlay(overlays);
    };
    return writeAnimation(gauge.scene(), gauge.overlay(overlays), settings, frameUpdate, font,
                          gifFile, ready);
}

} // namespace panelhost::preview
