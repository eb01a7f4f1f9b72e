// A gauge over a scenario of simulator variables, as an animated GIF: every frame is one panel
// cycle at the frame's moment, so the needles obey their turn-rate limit between frames.
#pragma once

#include "preview/live_gauge.h"
#include "render/animation.h"
#include "render/overlay.h"
#include "render/scenario.h"

#include <filesystem>
#include <functional>
#include <span>
#include <vector>

namespace panelhost::preview {

// Frames for `seconds` of animation at `framesPerSecond`: one every 1/fps seconds from 0, at
// least one.
int frameCountFor(double seconds, double framesPerSecond);

// How long an animation of `events` runs unless asked otherwise: to the last event and one
// second more (at most the longest scenario), so that the last change is seen to settle.
double defaultAnimationSeconds(std::span<const render::ScenarioEvent> events);

// The scenario with every `TIME show VARIABLE VALUE` line turned into the raw value that makes
// the needle driven by VARIABLE show VALUE, found by running the gauge's own value routine with
// the scenario's other variables as they stand at that time. A variable the routine reads besides
// its own that the scenario never sets is held at HeldFurtherVariable from time 0. Throws
// ScenarioError naming the line for a value no raw value gives, and RoutineFailure.
std::vector<render::ScenarioEvent> resolveShownValues(LiveGauge& gauge,
                                                      std::span<const render::ScenarioEvent> events,
                                                      const std::string& scenarioFile);

// Renders `settings.frameCount` frames of `gauge`, frame k at k / fps seconds with the
// variables the scenario holds then, into `gifFile`. The gauge should be freshly installed, its
// needles at rest. `framesDone`, if given, hears how many frames are drawn as the work goes on.
// Throws RenderError, RoutineFailure or PreviewError and then leaves no file.
void writeScenarioAnimation(LiveGauge& gauge, std::span<const render::ScenarioEvent> events,
                            const render::AnimationSettings& settings,
                            const std::vector<OverlayKind>& overlays, const render::LabelFont* font,
                            const std::filesystem::path& gifFile,
                            const std::function<void(int)>& framesDone = {});

} // namespace panelhost::preview
