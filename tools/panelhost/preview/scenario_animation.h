// A gauge over a scenario of simulator variables, as an animated GIF: every frame is one panel
// cycle at the frame's moment, so the needles obey their turn-rate limit between frames.
#pragma once

#include "dialvalue/scenario.h"
#include "preview/live_gauge.h"
#include "render/animation.h"
#include "render/overlay.h"

#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <vector>

namespace panelhost::preview {

// Frames for `seconds` of animation at `framesPerSecond`: one every 1/fps seconds from 0, at
// least one.
int frameCountFor(double seconds, double framesPerSecond);

// How long an animation of `events` runs unless asked otherwise: to the last event and one
// second more (at most the longest scenario), so that the last change is seen to settle.
double defaultAnimationSeconds(std::span<const dialvalue::ScenarioEvent> events);

// The scenario with every `TIME show VARIABLE VALUE` line turned into the raw value that makes
// the needle driven by VARIABLE show VALUE, found by running the gauge's own value routine with
// the scenario's other variables as they stand at that time. A variable the routine reads besides
// its own that the scenario never sets is held at HeldFurtherVariable from time 0 (the dial-value
// solver's rule, dialvalue/dial_value_solver.h). Throws
// ScenarioError naming the line for a value no raw value gives, and RoutineFailure.
//
// Only the show lines a frame of `settings` sees are solved (a line overtaken by a later one for
// the same variable before the next frame, or past the last frame, is left out), and a line
// repeating an earlier one's variable, value and further variables takes its raw value: the work
// is bounded by the film, whatever the scenario's length. `nearest`, when given, receives the
// value the needle shows for each line (by line number) that no raw value gives exactly and the
// nearest one was taken for.
//
// The solving runs on engines of its own for `image` loaded as `options` says, one at a time and
// each let go after a few dozen solves (the emulator library keeps a little memory for every call
// it runs): run it while no other engine of the gauge is alive.
std::vector<dialvalue::ScenarioEvent> resolveShownValues(
    const PeImage& image, const HostOptions& options, const std::vector<ElementRecord>& tree,
    std::span<const dialvalue::ScenarioEvent> events, const std::string& scenarioFile,
    const render::AnimationSettings& settings, std::map<int, double>* nearest = nullptr);

// Renders `settings.frameCount` frames of `gauge`, frame k at k / fps seconds with the
// variables the scenario holds then, into `gifFile`. The gauge should be freshly installed, its
// needles at rest. `framesDone`, if given, hears how many frames are drawn as the work goes on;
// `ready`, if given, is asked before the file takes the destination's place
// (render::OutputFile::BeforeCommit). Returns whether it did. Throws RenderError,
// RoutineFailure or PreviewError and then leaves no file.
bool writeScenarioAnimation(LiveGauge& gauge, std::span<const dialvalue::ScenarioEvent> events,
                            const render::AnimationSettings& settings,
                            const std::vector<OverlayKind>& overlays, const render::LabelFont* font,
                            const std::filesystem::path& gifFile,
                            const std::function<void(int)>& framesDone = {},
                            const render::OutputFile::BeforeCommit& ready = {});

} // namespace panelhost::preview
