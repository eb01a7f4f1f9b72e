#include "render/overlay.h"

#include "render/canvas.h"
#include "render/frame.h"
#include "render/render_error.h"

#include <cmath>
#include <numbers>

namespace panelhost::render {

LabelFont::LabelFont(const std::filesystem::path& fontFile) {
    try {
        face_ = std::make_unique<fontface::FontFace>(fontFile);
    } catch (const std::runtime_error& error) {
        throw RenderError(error.what());
    }
}

LabelFont::~LabelFont() = default;

std::filesystem::path defaultLabelFontFile() {
    return PANELHOST_LABEL_FONT;
}

namespace {

struct Colour {
    double r, g, b;
};
constexpr Colour MarkColour{1.0, 0.85, 0.0};   // calibration points: amber
constexpr Colour RayColour{0.0, 0.9, 1.0};     // needle directions: cyan
constexpr Colour RegionColour{0.2, 1.0, 0.3};  // mouse rectangles: green
constexpr Colour OutlineColour{0.0, 0.0, 0.0}; // keeps text legible on any face
constexpr double LabelSize = 9;                // pixels of the gauge frame
constexpr double MarkArm = 3;
constexpr double LabelGap = 2; // between a calibration mark's cross and its label

struct Pen {
    cairo_t* cr;
    double scale;
    const LabelFont* font;

    // Centre of a gauge-frame pixel on the enlarged canvas.
    double at(double gaugeCoordinate) const { return (gaugeCoordinate + 0.5) * scale; }
    double lineWidth() const { return scale == 1 ? 1.0 : 0.75 * scale; }
};

void useColour(cairo_t* cr, Colour c) {
    cairo_set_source_rgb(cr, c.r, c.g, c.b);
}

void useFont(const Pen& pen, const std::string& label) {
    if (pen.font == nullptr) {
        throw RenderError("the overlay label '" + label + "' needs a font, and none was given");
    }
    cairo_set_font_face(pen.cr, pen.font->face().cairo());
    cairo_set_font_size(pen.cr, LabelSize * pen.scale);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_set_font_options(pen.cr, options);
    cairo_font_options_destroy(options);
}

// Width and height of the label's ink on the enlarged canvas.
std::pair<double, double> inkSize(const Pen& pen, const std::string& label) {
    useFont(pen, label);
    cairo_text_extents_t ink;
    cairo_text_extents(pen.cr, label.c_str(), &ink);
    return {ink.width, ink.height};
}

// Text with a dark outline, its ink box's top-left at (x, y) on the enlarged canvas, or centred
// on (x, y) when `centred`.
void drawLabel(const Pen& pen, const std::string& label, double x, double y, Colour colour,
               bool centred) {
    if (label.empty()) {
        return;
    }
    useFont(pen, label);
    cairo_text_extents_t ink;
    cairo_text_extents(pen.cr, label.c_str(), &ink);
    const double left = centred ? x - ink.width / 2 : x;
    const double top = centred ? y - ink.height / 2 : y;
    cairo_move_to(pen.cr, std::round(left - ink.x_bearing), std::round(top - ink.y_bearing));
    cairo_text_path(pen.cr, label.c_str());
    useColour(pen.cr, OutlineColour);
    cairo_set_line_width(pen.cr, 2 * pen.lineWidth());
    cairo_set_line_join(pen.cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke_preserve(pen.cr);
    useColour(pen.cr, colour);
    cairo_fill(pen.cr);
}

void drawRay(const Pen& pen, const DirectionRay& ray) {
    if (!std::isfinite(ray.bearing) || !std::isfinite(ray.length)) {
        throw RenderError("a direction ray's bearing or length is not a finite number");
    }
    const double turn = ray.bearing * std::numbers::pi / 180.0;
    cairo_move_to(pen.cr, pen.at(ray.pivot.x), pen.at(ray.pivot.y));
    cairo_line_to(pen.cr, pen.at(ray.pivot.x + ray.length * std::sin(turn)),
                  pen.at(ray.pivot.y - ray.length * std::cos(turn)));
    useColour(pen.cr, RayColour);
    cairo_set_line_width(pen.cr, pen.lineWidth());
    cairo_stroke(pen.cr);
}

void drawMark(const Pen& pen, const CalibrationMark& mark) {
    const double x = pen.at(mark.point.x), y = pen.at(mark.point.y);
    const double arm = MarkArm * pen.scale;
    cairo_move_to(pen.cr, x - arm, y);
    cairo_line_to(pen.cr, x + arm, y);
    cairo_move_to(pen.cr, x, y - arm);
    cairo_line_to(pen.cr, x, y + arm);
    useColour(pen.cr, MarkColour);
    cairo_set_line_width(pen.cr, pen.lineWidth());
    cairo_stroke(pen.cr);

    // The label sits just clear of the cross, on the side away from the pivot, where the needle
    // pointing at the mark does not reach.
    if (mark.label.empty()) {
        return;
    }
    const double dx = mark.point.x - mark.pivot.x, dy = mark.point.y - mark.pivot.y;
    const double length = std::hypot(dx, dy);
    const double ux = length > 0 ? dx / length : 0, uy = length > 0 ? dy / length : 0;
    const auto [width, height] = inkSize(pen, mark.label);
    const double out =
        (MarkArm + LabelGap) * pen.scale + std::abs(ux) * width / 2 + std::abs(uy) * height / 2;
    drawLabel(pen, mark.label, x + ux * out, y + uy * out, MarkColour, true);
}

// Labels of stacked regions go on lines of their own, so that rectangles sharing a corner (a
// tooltip rectangle nested in one of the same extent) stay readable.
void drawRegion(const Pen& pen, const MouseRegion& region, int line) {
    const double inset = pen.lineWidth() / 2;
    cairo_rectangle(pen.cr, region.x * pen.scale + inset, region.y * pen.scale + inset,
                    std::max(0.0, region.width * pen.scale - 2 * inset),
                    std::max(0.0, region.height * pen.scale - 2 * inset));
    useColour(pen.cr, RegionColour);
    cairo_set_line_width(pen.cr, pen.lineWidth());
    cairo_stroke(pen.cr);
    const double margin = 3 * pen.scale;
    drawLabel(pen, region.label, region.x * pen.scale + margin,
              region.y * pen.scale + margin + line * 1.4 * LabelSize * pen.scale, RegionColour,
              false);
}

} // namespace

void drawOverlay(RgbaImage& image, int scale, const Overlay& overlay, const LabelFont* font) {
    if (scale < 1 || scale > MaxScale) {
        throw RenderError("scale " + std::to_string(scale) + " is not a whole number from 1 to " +
                          std::to_string(MaxScale));
    }
    if (overlay.empty()) {
        return;
    }
    const Surface canvas = surfaceFromImage(image);
    const Context cr = makeContext(canvas.get());
    const Pen pen{cr.get(), static_cast<double>(scale), font};
    for (const DirectionRay& ray : overlay.rays) {
        drawRay(pen, ray);
    }
    for (const CalibrationMark& mark : overlay.marks) {
        drawMark(pen, mark);
    }
    int line = 0;
    for (const MouseRegion& region : overlay.regions) {
        drawRegion(pen, region, region.label.empty() ? line : line++);
    }
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
        throw RenderError(std::string("drawing the overlay failed: ") +
                          cairo_status_to_string(cairo_status(cr.get())));
    }
    image = imageFromSurface(canvas.get());
}

} // namespace panelhost::render
