// A gauge over time, written as an animated GIF. Where the needles stand at each moment is the
// caller's to say (the panel's needle motion); this draws and writes the frames.
#pragma once

#include "render/output_file.h"
#include "render/overlay.h"
#include "render/scene.h"

#include <filesystem>
#include <functional>

namespace panelhost::render {

struct AnimationSettings {
    double framesPerSecond = 30;
    int frameCount = 300;
    int scale = 1;
};

// Brings the scene (and overlay) to the moment of frame `frame`, `seconds` after the start:
// frames are called in order 0, 1, 2, ... at seconds = frame / framesPerSecond.
using FrameUpdate = std::function<void(int frame, double seconds, Scene& scene, Overlay& overlay)>;

// Renders `settings.frameCount` frames into `gifFile`. `font` may be null when no overlay label
// is drawn. Throws RenderError (or whatever `update` throws) and then leaves no file behind.
// `ready`, if given, is asked before the file takes the destination's place
// (OutputFile::BeforeCommit); returns whether it did.
bool writeAnimation(Scene scene, Overlay overlay, const AnimationSettings& settings,
                    const FrameUpdate& update, const LabelFont* font,
                    const std::filesystem::path& gifFile,
                    const OutputFile::BeforeCommit& ready = {});

} // namespace panelhost::render
