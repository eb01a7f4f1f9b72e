/*
 * Checks the settings, sizes the GIF from the dial bitmap times the scale, then draws the frames
 * in turn. For each frame, the caller's update positions the scene and the overlay, the scene is
 * rendered, the overlay is drawn over it, and the frame is appended. At the end, finish decides
 * whether the file takes the destination's place.
 */
#include "render/animation.h"

#include "render/frame.h"
#include "render/image_files.h"
#include "render/render_error.h"

namespace panelhost::render {

namespace {

// Upper bound on frames: ten minutes at 50 frames per second.
constexpr int MaxFrames = 30000;

void renderFrames(Scene& scene, Overlay& overlay, const AnimationSettings& settings,
                  const FrameUpdate& update, const LabelFont* font, AnimatedGif& gif) {
    for (int frame = 0; frame < settings.frameCount; ++frame) {
        // Frame k asks for k / fps seconds, so frame 0 is time 0, and at 30 fps frame 45 is 1.5
        // seconds. The division is in double because framesPerSecond is a double.
        update(frame, frame / settings.framesPerSecond, scene, overlay);
        RgbaImage image = renderScene(scene, settings.scale);
        drawOverlay(image, settings.scale, overlay, font);
        gif.addFrame(image);
    }
}

} // namespace

bool writeAnimation(Scene scene, Overlay overlay, const AnimationSettings& settings,
                    const FrameUpdate& update, const LabelFont* font,
                    const std::filesystem::path& gifFile, const OutputFile::BeforeCommit& ready) {
    // These checks come before the GIF is opened, so a bad count throws without creating one.
    // MaxFrames caps the work at 30000 frames.
    if (settings.frameCount < 1 || settings.frameCount > MaxFrames) {
        throw RenderError(gifFile.string() + ": " + std::to_string(settings.frameCount) +
                          " frames is not between 1 and " + std::to_string(MaxFrames));
    }
    if (settings.scale < 1 || settings.scale > MaxScale) {
        throw RenderError("scale " + std::to_string(settings.scale) +
                          " is not a whole number from 1 to " + std::to_string(MaxScale));
    }
    if (!update) {
        throw RenderError(gifFile.string() + ": no frame update given");
    }
    if (scene.dial.bitmap == nullptr) {
        throw RenderError("the dial has no bitmap");
    }
    const int width = scene.dial.bitmap->width * settings.scale;
    const int height = scene.dial.bitmap->rows() * settings.scale;
    AnimatedGif gif(gifFile, width, height, settings.framesPerSecond);
    renderFrames(scene, overlay, settings, update, font, gif);
    return gif.finish(ready);
}

} // namespace panelhost::render
