// What the panel draws for a gauge, from the records as the host reads them: the scene of dial
// and needles, and the overlays that check it against its calibration tables and mouse list.
// Plain functions of their inputs: where the needles point is the caller's to say.
#pragma once

#include "host/mouse_list.h"
#include "host/records.h"
#include "render/scene.h"

#include <cstdint>
#include <map>
#include <vector>

namespace panelhost::preview {

class ModuleBitmaps;

// The bearing each needle shows, by the address of its element.
using NeedleBearings = std::map<uint32_t, double>;

// The dial (the tree's root) and every element below it in tree order, each over the ones
// before it, so children lie over their parent whatever the tree's shape. Throws PreviewError
// when the root is not a static image or a needle has no bearing.
render::Scene sceneOf(const std::vector<ElementRecord>& tree, ModuleBitmaps& bitmaps,
                      const NeedleBearings& bearings);

// Sets each needle of `scene` (built by sceneOf from `tree`) to its new bearing.
void turnNeedles(render::Scene& scene, const std::vector<ElementRecord>& tree,
                 const NeedleBearings& bearings);

// Every calibration point of every needle marked with its dial value, and a ray from each
// needle's pivot along the direction its table gives for its value (`directions`).
render::Overlay calibrationOverlay(const std::vector<ElementRecord>& tree,
                                   const NeedleBearings& directions);

// Every rectangle of the mouse list, outermost first, labelled with the tooltip it shows. An
// outermost rectangle without extent takes the dial's loaded size, as the host sizes it.
render::Overlay mouseOverlay(const MouseArea& outermost, PixelPoint dialSize);

// "tooltip 0xA020", or "no tooltip" for selector 0.
std::string tooltipLabel(uint32_t tooltipId);

} // namespace panelhost::preview
