/*
 * Turns the element records the host read into a render scene and overlays. sceneOf takes the
 * first record as the dial and converts each later record, in order, into a needle or static
 * image. Each element's bitmap comes from the module's bitmaps and each needle's bearing from the
 * caller's map. turnNeedles later rewrites only those bearings, relying on scene element i-1
 * matching tree record i. The calibration overlay marks each needle's table points and adds a ray
 * where a direction is given, and the mouse overlay flattens the nested mouse areas.
 */
#include "preview/gauge_picture.h"

#include "preview/module_bitmaps.h"
#include "preview/preview_error.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace panelhost::preview {

namespace {

render::ScenePoint scenePoint(PixelPoint p) {
    return {p.x, p.y};
}

// A needle missing from the map is an error rather than a default bearing, so both sceneOf and
// turnNeedles throw for it.
double bearingOf(const ElementRecord& needle, const NeedleBearings& bearings) {
    const auto found = bearings.find(needle.address);
    if (found == bearings.end()) {
        throw PreviewError("the needle at " + hexWord(needle.address) + " has no bearing to show");
    }
    return found->second;
}

// Any record with needle fields becomes a Needle; every other record is drawn as a static image.
render::SceneElement elementOf(const ElementRecord& element, ModuleBitmaps& bitmaps,
                               const NeedleBearings& bearings) {
    const Dib& bitmap = bitmaps.bitmap(element.bitmapId);
    if (element.needle) {
        return render::Needle{&bitmap, scenePoint(element.anchor), scenePoint(element.bitmapAnchor),
                              element.blackTransparent(), bearingOf(element, bearings)};
    }
    return render::StaticImage{&bitmap, scenePoint(element.anchor),
                               scenePoint(element.bitmapAnchor), element.blackTransparent()};
}

// %g drops trailing zeros, so 10.0 is labelled "10" and 0.5 is labelled "0.5".
std::string dialValueLabel(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The ray reaches a little past the farthest point of the table, so it crosses every mark.
double rayLength(const NeedleFields& needle, PixelPoint pivot) {
    double farthest = 0;
    for (const CalibrationPoint& p : needle.calibration) {
        farthest = std::max(farthest, std::hypot(p.point.x - pivot.x, p.point.y - pivot.y));
    }
    // Six pixels past the farthest point: points at distances 30 and 40 from the pivot give a ray
    // of 46, and an empty table gives 6.
    return farthest + 6;
}

// Only the outermost area's size comes from the caller, since it may take the dial's; each inner
// area uses its own. Depth-first, so every area precedes its inner areas.
void addRegions(const MouseArea& area, int32_t width, int32_t height,
                std::vector<render::MouseRegion>& regions) {
    regions.push_back({area.x, area.y, width, height, tooltipLabel(area.tooltipId)});
    for (const MouseArea& inner : area.inner) {
        addRegions(inner, inner.width, inner.height, regions);
    }
}

} // namespace

render::Scene sceneOf(const std::vector<ElementRecord>& tree, ModuleBitmaps& bitmaps,
                      const NeedleBearings& bearings) {
    // An empty tree, a needle at the root, or any root that is not a static image all throw here.
    if (tree.empty() || tree.front().needle || !tree.front().isStaticImage()) {
        throw PreviewError("the element tree's root is not a static image, so there is no dial");
    }
    render::Scene scene;
    // elementOf gives a StaticImage for a record without needle fields, so this std::get matches
    // the check above.
    scene.dial = std::get<render::StaticImage>(elementOf(tree.front(), bitmaps, bearings));
    for (size_t i = 1; i < tree.size(); ++i) {
        scene.elements.push_back(elementOf(tree[i], bitmaps, bearings));
    }
    return scene;
}

void turnNeedles(render::Scene& scene, const std::vector<ElementRecord>& tree,
                 const NeedleBearings& bearings) {
    // Tree record i pairs with scene element i-1 because the dial took record 0; the second bound
    // stops at the shorter of the two.
    for (size_t i = 1; i < tree.size() && i - 1 < scene.elements.size(); ++i) {
        // Static images are skipped, but every needle record must still have a bearing, or
        // bearingOf throws.
        if (auto* needle = std::get_if<render::Needle>(&scene.elements[i - 1])) {
            needle->bearing = bearingOf(tree[i], bearings);
        }
    }
}

render::Overlay calibrationOverlay(const std::vector<ElementRecord>& tree,
                                   const NeedleBearings& directions) {
    render::Overlay overlay;
    for (const ElementRecord& element : tree) {
        if (!element.needle) {
            continue;
        }
        const NeedleFields& needle = *element.needle;
        for (const CalibrationPoint& p : needle.calibration) {
            overlay.marks.push_back(
                {scenePoint(element.anchor), scenePoint(p.point), dialValueLabel(p.dialValue)});
        }
        // A needle without a direction still gets its marks, but no ray.
        if (const auto found = directions.find(element.address); found != directions.end()) {
            overlay.rays.push_back(
                {scenePoint(element.anchor), found->second, rayLength(needle, element.anchor)});
        }
    }
    return overlay;
}

render::Overlay mouseOverlay(const MouseArea& outermost, PixelPoint dialSize) {
    // Both sides must be zero; an area with only one zero side keeps its own size.
    const bool sizedByDial = outermost.width == 0 && outermost.height == 0;
    render::Overlay overlay;
    addRegions(outermost, sizedByDial ? dialSize.x : outermost.width,
               sizedByDial ? dialSize.y : outermost.height, overlay.regions);
    return overlay;
}

std::string tooltipLabel(uint32_t tooltipId) {
    if (tooltipId == 0) {
        return "no tooltip";
    }
    char text[32];
    std::snprintf(text, sizeof text, "tooltip 0x%X", tooltipId);
    return text;
}

} // namespace panelhost::preview
