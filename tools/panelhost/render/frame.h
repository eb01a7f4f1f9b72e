// Drawing a scene into pixels, the way the panel draws a gauge on the screen.
#pragma once

#include "render/scene.h"

namespace panelhost::render {

inline constexpr int MaxScale = 8;
// Far beyond any gauge; keeps a hostile bitmap size from asking for gigabytes.
inline constexpr int MaxFrameSide = 8192;

// Draws the scene at one bitmap pixel per screen pixel, then enlarges it `scale` times by
// repeating pixels. Needles are turned with bilinear filtering at 1:1, as the panel shows them;
// the enlargement adds no detail of its own, so every s x s block is one pixel the panel would
// draw. Pixels that no element draws stay transparent (alpha 0). Throws RenderError for a scene
// or scale it cannot draw.
RgbaImage renderScene(const Scene& scene, int scale = 1);

// Each pixel becomes a `scale` x `scale` block.
RgbaImage enlarge(const RgbaImage& image, int scale);

} // namespace panelhost::render
