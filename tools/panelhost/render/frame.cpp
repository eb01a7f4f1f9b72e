/*
 * Draws a scene on a Cairo surface the size of the dial: first the dial, then each element in list
 * order, so later elements cover earlier ones. Static images are placed at whole-pixel offsets;
 * needles are turned about their anchor pixel with bilinear sampling. The 1:1 result is read back
 * as straight RGBA and then enlarged when the scale is above 1.
 */
#include "render/frame.h"

#include "render/canvas.h"
#include "render/render_error.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace panelhost::render {

namespace {

std::string elementName(size_t index) {
    return "element " + std::to_string(index + 1);
}

const Dib& bitmapOf(const Dib* bitmap, const std::string& what) {
    if (bitmap == nullptr) {
        throw RenderError(what + " has no bitmap");
    }
    return *bitmap;
}

// Static images keep whole-pixel positions: copied as they are, never resampled.
void drawStaticImage(cairo_t* cr, const StaticImage& image, const std::string& what) {
    const Surface source =
        surfaceFromBitmap(bitmapOf(image.bitmap, what), image.blackTransparent, what);
    // In doubles: positions far off the frame must not overflow.
    cairo_set_source_surface(cr, source.get(),
                             static_cast<double>(image.anchor.x) - image.bitmapAnchor.x,
                             static_cast<double>(image.anchor.y) - image.bitmapAnchor.y);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
}

// The pixel `bitmapAnchor` keeps its centre on the centre of pixel `anchor`, and the bitmap's +x
// axis turns from 3 o'clock (bearing 90) clockwise on the screen, where y grows downward.
void placeNeedle(cairo_t* cr, const Needle& needle) {
    // Bearing 90 means no rotation, and each further degree turns clockwise because Cairo's y axis
    // points down. Bearing 0 gives -pi/2, pointing the bitmap's +x axis up.
    const double angle = (needle.bearing - 90.0) * std::numbers::pi / 180.0;
    // The 0.5 offsets make the anchor pixel's centre the pivot, not its corner. Applied to a
    // point, these steps run in reverse: the bitmap anchor is moved to the origin, turned, then
    // moved onto the dial anchor.
    cairo_translate(cr, needle.anchor.x + 0.5, needle.anchor.y + 0.5);
    cairo_rotate(cr, angle);
    cairo_translate(cr, -(needle.bitmapAnchor.x + 0.5), -(needle.bitmapAnchor.y + 0.5));
}

// Limits drawing to the whole pixels the turned bitmap can touch, so the filter runs over the
// needle's few pixels instead of the whole frame.
void clipToNeedle(cairo_t* cr, int width, int height) {
    double left = INFINITY, top = INFINITY, right = -INFINITY, bottom = -INFINITY;
    // The turned bitmap's bounding box is that of its four corners mapped to device space.
    for (const auto& [cx, cy] : {std::pair{0, 0}, {width, 0}, {0, height}, {width, height}}) {
        double x = cx, y = cy;
        cairo_user_to_device(cr, &x, &y);
        left = std::min(left, x);
        top = std::min(top, y);
        right = std::max(right, x);
        bottom = std::max(bottom, y);
    }
    cairo_matrix_t turned;
    cairo_get_matrix(cr, &turned);
    // The clip rectangle is given in device pixels, so the matrix is set to identity and restored
    // afterwards. The box is widened by one pixel each side and snapped to whole pixels, leaving
    // room for bilinear spill past the edge.
    cairo_identity_matrix(cr);
    const double x0 = std::floor(left) - 1, y0 = std::floor(top) - 1;
    cairo_rectangle(cr, x0, y0, std::ceil(right) + 1 - x0, std::ceil(bottom) + 1 - y0);
    cairo_clip(cr);
    cairo_set_matrix(cr, &turned);
}

void drawNeedle(cairo_t* cr, const Needle& needle, const std::string& what) {
    // A NaN or infinite bearing would give Cairo no usable rotation, so it is refused before
    // anything is drawn.
    if (!std::isfinite(needle.bearing)) {
        throw RenderError(what + ": the needle's bearing is not a finite number");
    }
    const Dib& bitmap = bitmapOf(needle.bitmap, what);
    const Surface source = surfaceFromBitmap(bitmap, needle.blackTransparent, what);
    // save and restore keep this needle's rotation and clip from reaching later elements.
    cairo_save(cr);
    placeNeedle(cr, needle);
    clipToNeedle(cr, bitmap.width, bitmap.rows());
    cairo_set_source_surface(cr, source.get(), 0, 0);
    // Bilinear sampling gives the turned needle smooth edges; outside the bitmap it fades to
    // nothing, never repeats.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_NONE);
    cairo_paint(cr);
    cairo_restore(cr);
}

} // namespace

RgbaImage renderScene(const Scene& scene, int scale) {
    if (scale < 1 || scale > MaxScale) {
        throw RenderError("scale " + std::to_string(scale) + " is not a whole number from 1 to " +
                          std::to_string(MaxScale));
    }
    const Dib& dial = bitmapOf(scene.dial.bitmap, "the dial");
    // The sizes are widened to 64 bits before scaling, so a huge width cannot overflow in the
    // comparison. For example, a dial 2000 pixels wide at scale 5 comes to 10000 and is refused.
    if (int64_t{dial.width} * scale > MaxFrameSide || int64_t{dial.rows()} * scale > MaxFrameSide) {
        throw RenderError("a " + std::to_string(dial.width) + " x " + std::to_string(dial.rows()) +
                          " dial at scale " + std::to_string(scale) +
                          " is larger than the largest frame drawn, " +
                          std::to_string(MaxFrameSide) + " pixels a side");
    }
    const Surface canvas = makeSurface(dial.width, dial.rows());
    const Context cr = makeContext(canvas.get());
    drawStaticImage(cr.get(), scene.dial, "the dial");
    for (size_t i = 0; i < scene.elements.size(); ++i) {
        const std::string what = elementName(i);
        if (const auto* needle = std::get_if<Needle>(&scene.elements[i])) {
            drawNeedle(cr.get(), *needle, what);
        } else {
            drawStaticImage(cr.get(), std::get<StaticImage>(scene.elements[i]), what);
        }
    }
    // Cairo records errors on the context instead of returning them, so this one check after all
    // the drawing catches a failure in any earlier step.
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
        throw RenderError(std::string("drawing the scene failed: ") +
                          cairo_status_to_string(cairo_status(cr.get())));
    }
    RgbaImage frame = imageFromSurface(canvas.get());
    return scale == 1 ? frame : enlarge(frame, scale);
}

RgbaImage enlarge(const RgbaImage& image, int scale) {
    if (scale < 1 || scale > MaxScale) {
        throw RenderError("scale " + std::to_string(scale) + " is not a whole number from 1 to " +
                          std::to_string(MaxScale));
    }
    RgbaImage large;
    large.width = image.width * scale;
    large.height = image.height * scale;
    large.pixels.resize(static_cast<size_t>(large.width) * static_cast<size_t>(large.height));
    auto out = large.pixels.begin();
    for (int y = 0; y < image.height; ++y) {
        // One enlarged row, then its copies below it.
        const auto rowStart = out;
        for (int x = 0; x < image.width; ++x) {
            out = std::fill_n(out, scale, image.at(x, y));
        }
        for (int copy = 1; copy < scale; ++copy) {
            out = std::copy(rowStart, rowStart + large.width, out);
        }
    }
    return large;
}

} // namespace panelhost::render
