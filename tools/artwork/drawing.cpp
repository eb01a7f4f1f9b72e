#include "drawing.h"
#include "scale.h"

#include "gauge/dial_geometry.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace artwork {

namespace {

constexpr double Pi = std::numbers::pi;

// Cairo works in pixel edges: pixel (x, y) covers [x, x + 1] x [y, y + 1], so its centre, the
// point that the gauge's coordinates name, lies half a pixel further on.
struct Point {
    double x, y;
};

Point pixelCentre(double x, double y) {
    return {x + 0.5, y + 0.5};
}

// The centre of the bitmap, about which the bezel turns.
Point bitmapCentre(const DialDescription& dial) {
    return pixelCentre((dial.width - 1) / 2.0, (dial.height - 1) / 2.0);
}

Point along(Point from, double bearingDegrees, double distance) {
    const double radians = bearingDegrees * Pi / 180.0;
    return {from.x + distance * std::sin(radians), from.y - distance * std::cos(radians)};
}

struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
struct PatternDeleter {
    void operator()(cairo_pattern_t* p) const { cairo_pattern_destroy(p); }
};
using Context = std::unique_ptr<cairo_t, ContextDeleter>;
using Pattern = std::unique_ptr<cairo_pattern_t, PatternDeleter>;

Surface imageSurface(cairo_format_t format, int width, int height) {
    Surface surface(cairo_image_surface_create(format, width, height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error("cannot create a drawing surface");
    }
    return surface;
}

void setColour(cairo_t* cr, Rgb c, double alpha = 1.0) {
    cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, alpha);
}

// Deterministic on every platform: splitmix64, used raw.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

private:
    uint64_t state_;
};

// A texture of single pixels: `share` of all pixels, in clumps, take the colour; the rest are
// clear. Value noise on a coarse grid, roughened per pixel, cut at the share's quantile.
Surface speckles(int width, int height, uint64_t seed, double share, int cell, double roughness,
                 Rgb colour) {
    Random random(seed);
    const int gridWidth = width / cell + 2;
    const int gridHeight = height / cell + 2;
    std::vector<double> grid(static_cast<std::size_t>(gridWidth) * gridHeight);
    for (double& g : grid) {
        g = random.unit();
    }
    std::vector<double> field(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double gx = static_cast<double>(x) / cell;
            const double gy = static_cast<double>(y) / cell;
            const int ix = static_cast<int>(gx);
            const int iy = static_cast<int>(gy);
            const double fx = gx - ix;
            const double fy = gy - iy;
            auto at = [&](int cx, int cy) {
                return grid[static_cast<std::size_t>(cy) * gridWidth + cx];
            };
            const double smooth = (at(ix, iy) * (1 - fx) + at(ix + 1, iy) * fx) * (1 - fy) +
                                  (at(ix, iy + 1) * (1 - fx) + at(ix + 1, iy + 1) * fx) * fy;
            field[static_cast<std::size_t>(y) * width + x] =
                smooth * (1 - roughness) + random.unit() * roughness;
        }
    }
    std::vector<double> sorted = field;
    const auto cut = sorted.begin() + static_cast<std::ptrdiff_t>((1.0 - share) * sorted.size());
    std::nth_element(sorted.begin(), cut, sorted.end());
    const double threshold = *cut;

    Surface surface = imageSurface(CAIRO_FORMAT_ARGB32, width, height);
    cairo_surface_flush(surface.get());
    unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    const uint32_t argb =
        0xFF000000u | (uint32_t{colour.r} << 16) | (uint32_t{colour.g} << 8) | colour.b;
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < width; ++x) {
            row[x] = field[static_cast<std::size_t>(y) * width + x] >= threshold ? argb : 0u;
        }
    }
    cairo_surface_mark_dirty(surface.get());
    return surface;
}

void paintPixelExact(cairo_t* cr, cairo_surface_t* texture) {
    cairo_set_source_surface(cr, texture, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
}

// The face: flat grey, mottled with the blue-grey in clumps of a few pixels.
void drawFace(cairo_t* cr, const DialDescription& dial) {
    setColour(cr, dial.face.grey);
    cairo_paint(cr);
    const Surface mottle = speckles(dial.width, dial.height, dial.face.seed, dial.face.mottleShare,
                                    5, 0.45, dial.face.mottle);
    paintPixelExact(cr, mottle.get());
}

// The band and the hub into which it widens, grown outward by `grow` pixels: one rectangle
// from top to bottom and one disc, filled together as their union.
void bandShape(cairo_t* cr, const DialDescription& dial, double grow) {
    const BandDescription& band = dial.band;
    const Point pivot = pixelCentre(dial.scale.pivot.x, dial.scale.pivot.y);
    cairo_new_path(cr);
    cairo_rectangle(cr, band.firstColumn - grow, 0,
                    band.lastColumn + 1 - band.firstColumn + 2 * grow, dial.height);
    cairo_new_sub_path(cr);
    cairo_arc(cr, pivot.x + band.hubCentreDx, pivot.y + band.hubCentreDy,
              band.hubRadius - band.edgeWidth + grow, 0, 2 * Pi);
    cairo_close_path(cr);
}

// The near-black band down the middle of the face, widening into the hub around the pivot, with
// a raised grey edge and a fine grain.
void drawBand(cairo_t* cr, const DialDescription& dial) {
    const BandDescription& band = dial.band;
    cairo_save(cr);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    const auto steps = static_cast<int>(band.edgeProfile.size());
    for (int i = 0; i < steps; ++i) {
        bandShape(cr, dial, band.edgeWidth * (steps - i) / steps);
        setColour(cr, Rgb{static_cast<uint8_t>(band.edgeProfile[i]),
                          static_cast<uint8_t>(band.edgeProfile[i]),
                          static_cast<uint8_t>(band.edgeProfile[i])});
        cairo_fill(cr);
    }
    bandShape(cr, dial, 0);
    setColour(cr, band.core);
    cairo_fill_preserve(cr);
    cairo_clip(cr);
    const Surface grain =
        speckles(dial.width, dial.height, band.seed, band.grainShare, 1, 1.0, band.grain);
    paintPixelExact(cr, grain.get());
    cairo_restore(cr);
}

// The bezel's base grey at a bearing about the bitmap centre: dark at the top and bottom, light
// at the sides, mid grey on the diagonals, as light falls on a turned ring. Each of the three
// holds even near its directions and eases into the next.
double bezelGrey(const BezelDescription& bezel, double bearingDegrees) {
    // Degrees away from straight up or down: 0 at the top and bottom, 90 at the sides.
    const double fromVertical = std::abs(std::remainder(bearingDegrees, 180.0));
    auto ease = [&](double from, double to, double start) {
        const double span = 45.0 - 2 * bezel.evenWithin;
        const double t = std::clamp((fromVertical - start - bezel.evenWithin) / span, 0.0, 1.0);
        return from + (to - from) * t * t * (3 - 2 * t);
    };
    return fromVertical <= 45.0 ? ease(bezel.greyTopBottom, bezel.greyDiagonals, 0.0)
                                : ease(bezel.greyDiagonals, bezel.greySides, 45.0);
}

// Piecewise linear through (position, value) points, held flat beyond the ends.
double interpolate(const std::vector<std::pair<double, double>>& points, double at) {
    if (at <= points.front().first) {
        return points.front().second;
    }
    for (std::size_t i = 1; i < points.size(); ++i) {
        if (at <= points[i].first) {
            const auto& [x0, y0] = points[i - 1];
            const auto& [x1, y1] = points[i];
            return y0 + (y1 - y0) * (at - x0) / (x1 - x0);
        }
    }
    return points.back().second;
}

// The turned-metal ring, worked out per pixel (the library has no conical gradient) from 4 x 4
// samples, so that the grooves stay fine without flickering, then painted through the ring's
// outline, whose edges blend into the face and the surround.
void drawBezel(cairo_t* cr, const DialDescription& dial) {
    const BezelDescription& bezel = dial.bezel;
    Random random(bezel.grooveSeed);
    std::vector<double> knots(
        static_cast<std::size_t>((bezel.outerRadius - bezel.innerRadius) / bezel.groovePitch) + 3);
    for (double& knot : knots) {
        knot = 2 * random.unit() - 1;
    }
    const Point centre = bitmapCentre(dial);
    auto brightness = [&](double x, double y) {
        const double dx = x - centre.x;
        const double dy = y - centre.y;
        const double across = std::hypot(dx, dy) - bezel.innerRadius;
        const double bearing = std::atan2(dx, -dy) * 180.0 / Pi;
        const double k = std::clamp(across / bezel.groovePitch, 0.0, knots.size() - 1.001);
        const auto i = static_cast<std::size_t>(k);
        const double groove = knots[i] + (knots[i + 1] - knots[i]) * (k - i);
        return bezelGrey(bezel, bearing) * interpolate(bezel.profile, across) *
               (1 + bezel.grooveDepth * groove);
    };
    constexpr int Samples = 4;
    Surface metal = imageSurface(CAIRO_FORMAT_ARGB32, dial.width, dial.height);
    cairo_surface_flush(metal.get());
    unsigned char* data = cairo_image_surface_get_data(metal.get());
    const int stride = cairo_image_surface_get_stride(metal.get());
    for (int y = 0; y < dial.height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < dial.width; ++x) {
            double sum = 0;
            for (int sy = 0; sy < Samples; ++sy) {
                for (int sx = 0; sx < Samples; ++sx) {
                    sum += brightness(x + (sx + 0.5) / Samples, y + (sy + 0.5) / Samples);
                }
            }
            const auto grey = static_cast<uint32_t>(
                std::lround(std::clamp(sum / (Samples * Samples), 0.0, 255.0)));
            row[x] = 0xFF000000u | grey << 16 | grey << 8 | grey;
        }
    }
    cairo_surface_mark_dirty(metal.get());

    cairo_save(cr);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_new_path(cr);
    cairo_arc(cr, centre.x, centre.y, bezel.outerRadius, 0, 2 * Pi);
    cairo_new_sub_path(cr);
    cairo_arc(cr, centre.x, centre.y, bezel.innerRadius, 0, 2 * Pi);
    cairo_clip(cr);
    paintPixelExact(cr, metal.get());
    cairo_restore(cr);
}

void strokeBar(cairo_t* cr, Point from, Point to, double width, Rgb colour) {
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    setColour(cr, colour);
    cairo_new_path(cr);
    cairo_move_to(cr, from.x, from.y);
    cairo_line_to(cr, to.x, to.y);
    cairo_stroke(cr);
}

// The red mark is whole pixels of pure red, since the colour table holds no shade of red: those
// whose centres lie within its radii and within its half-width of the mark's centre line.
void drawRedMark(cairo_t* cr, const DialDescription& dial, const ScaleMark& mark) {
    const ScaleDescription& scale = dial.scale;
    const RedMark& red = *scale.red;
    const std::vector<panelhost::PixelPoint> pixels =
        panelhost::redMarkPixels({scale.pivot.x, scale.pivot.y}, mark.bearing, red.innerRadius,
                                 red.outerRadius, red.halfWidth, {dial.width, dial.height});
    setColour(cr, scale.markShadow);
    for (const auto& [x, y] : pixels) {
        cairo_rectangle(cr, x, y + 1, 1, 1);
    }
    cairo_fill(cr);
    setColour(cr, red.colour);
    for (const auto& [x, y] : pixels) {
        cairo_rectangle(cr, x, y, 1, 1);
    }
    cairo_fill(cr);
}

// The marks of the left scale, drawn once and then mirrored pixel for pixel about the pivot's
// column for the right scale.
void drawMarks(cairo_t* cr, const DialDescription& dial) {
    const ScaleDescription& scale = dial.scale;
    const Point pivot = pixelCentre(scale.pivot.x, scale.pivot.y);
    Surface layer = imageSurface(CAIRO_FORMAT_ARGB32, dial.width, dial.height);
    {
        Context lc(cairo_create(layer.get()));
        const std::vector<ScaleMark> marks = scaleMarks(scale);
        for (const ScaleMark& mark : marks) {
            if (mark.red) {
                continue;
            }
            // Out from the bar's lower side, whatever its slope: a strip a little over a pixel
            // wide, so that it stays dark however it falls across the pixel grid.
            const Point inner = along(pivot, mark.bearing, mark.innerRadius);
            const Point outer = along(pivot, mark.bearing, mark.outerRadius);
            const Point below = along({0, 0}, mark.bearing + (mark.bearing < 180 ? 90 : -90), 1.25);
            strokeBar(lc.get(), {inner.x + below.x, inner.y + below.y},
                      {outer.x + below.x, outer.y + below.y}, scale.markEdgeWidth + 0.5,
                      scale.markShadow);
        }
        for (const ScaleMark& mark : marks) {
            if (mark.red) {
                drawRedMark(lc.get(), dial, mark);
                continue;
            }
            const Point inner = along(pivot, mark.bearing, mark.innerRadius);
            const Point outer = along(pivot, mark.bearing, mark.outerRadius);
            strokeBar(lc.get(), inner, outer, scale.markEdgeWidth, scale.markEdge);
            strokeBar(lc.get(), inner, outer, scale.markWidth, scale.markColour);
        }
    }
    cairo_set_source_surface(cr, layer.get(), 0, 0);
    cairo_paint(cr);
    // Column x of the mirror shows column 2 * pivot - x of the left scale.
    const Pattern mirrored(cairo_pattern_create_for_surface(layer.get()));
    cairo_matrix_t flip;
    cairo_matrix_init(&flip, -1, 0, 0, 1, 2 * scale.pivot.x + 1, 0);
    cairo_pattern_set_matrix(mirrored.get(), &flip);
    cairo_pattern_set_filter(mirrored.get(), CAIRO_FILTER_NEAREST);
    cairo_set_source(cr, mirrored.get());
    cairo_paint(cr);
}

std::string labelText(const ScaleDescription& scale, double value) {
    return std::to_string(std::lround(value / scale.labelDivisor));
}

// The distance from `point` to the nearest inked pixel of the text drawn with its pen origin at
// (x, baseline): the glyphs' real ink, not their boxes, whose corners a round digit leaves empty.
double nearestInk(const DialDescription& dial, const Typeface& typeface, const SetText& text,
                  double x, double baseline, Point point) {
    Surface mask = imageSurface(CAIRO_FORMAT_A8, dial.width, dial.height);
    {
        Context mc(cairo_create(mask.get()));
        cairo_set_source_rgba(mc.get(), 0, 0, 0, 1);
        typeface.draw(mc.get(), text, x, baseline);
    }
    cairo_surface_flush(mask.get());
    const unsigned char* data = cairo_image_surface_get_data(mask.get());
    const int stride = cairo_image_surface_get_stride(mask.get());
    double nearest = 1e9;
    for (int y = 0; y < dial.height; ++y) {
        for (int px = 0; px < dial.width; ++px) {
            if (data[static_cast<std::ptrdiff_t>(y) * stride + px] >= 64) {
                nearest = std::min(nearest, std::hypot(px + 0.5 - point.x, y + 0.5 - point.y));
            }
        }
    }
    return nearest;
}

// The numerals beside the labelled marks of both scales, upright on both sides: each centred on
// its mark's bearing (mirrored for the right scale), as close in as leaves `labelGap` between
// its ink and the mark's outer end, but no closer than `labelCentreMin`. Pen positions are whole
// pixels, so both sides show the same pixels.
void drawNumerals(cairo_t* cr, const DialDescription& dial, const Typeface& typeface) {
    const ScaleDescription& scale = dial.scale;
    const Point pivot = pixelCentre(scale.pivot.x, scale.pivot.y);
    const std::vector<ScaleMark> marks = scaleMarks(scale);
    double tallest = 0;
    for (const ScaleMark& mark : marks) {
        if (mark.labelled) {
            tallest = std::max(tallest, typeface.inkHeightInUnits(labelText(scale, mark.value)));
        }
    }
    const double pixelsPerUnit = scale.labelHeight / tallest;
    setColour(cr, scale.labelColour);
    for (const ScaleMark& mark : marks) {
        if (!mark.labelled) {
            continue;
        }
        const SetText text = typeface.set(labelText(scale, mark.value), pixelsPerUnit, 0);
        const Point markEnd = along(pivot, mark.bearing, mark.outerRadius);
        auto penAt = [&](Point centre) {
            return Point{std::round(centre.x - (text.inkLeft + text.inkRight) / 2),
                         std::round(centre.y - (text.inkTop + text.inkBottom) / 2)};
        };
        auto mirrored = [&](Point p) { return Point{2 * pivot.x - p.x, p.y}; };
        // The same text sits on both sides unmirrored, so the clearance is checked on each.
        auto clear = [&](Point centre, Point end) {
            const Point pen = penAt(centre);
            return nearestInk(dial, typeface, text, pen.x, pen.y, end) >= scale.labelGap &&
                   nearestInk(dial, typeface, text, pen.x, pen.y, pivot) >=
                       mark.outerRadius + scale.labelGap;
        };
        double radius = scale.labelCentreMin;
        while (!clear(along(pivot, mark.bearing, radius), markEnd) ||
               !clear(mirrored(along(pivot, mark.bearing, radius)), mirrored(markEnd))) {
            radius += 0.25;
        }
        const Point centre = along(pivot, mark.bearing, radius);
        for (const Point c : {centre, mirrored(centre)}) {
            const Point pen = penAt(c);
            typeface.draw(cr, text, pen.x, pen.y);
        }
    }
}

// The legend, each line scaled to its rows and, where given, spaced out to its columns.
void drawLegend(cairo_t* cr, const DialDescription& dial, const Typeface& typeface) {
    setColour(cr, dial.legendColour);
    for (const LegendLine& line : dial.legend) {
        const double height = line.bottom + 1 - line.top;
        const double pixelsPerUnit = height / typeface.inkHeightInUnits(line.text);
        SetText text = typeface.set(line.text, pixelsPerUnit, 0);
        double x = 0;
        if (line.columns) {
            const double width = line.columns->second + 1 - line.columns->first;
            const double tracking =
                (width - text.inkWidth()) / static_cast<double>(decodeUtf8(line.text).size() - 1);
            text = typeface.set(line.text, pixelsPerUnit, tracking);
            x = line.columns->first - text.inkLeft;
        } else {
            x = std::round(line.centreColumn + 0.5 - (text.inkLeft + text.inkRight) / 2);
        }
        typeface.draw(cr, text, x, line.top - text.inkTop);
    }
}

// The drawing mapped onto the colour table: pixels outside the disc take entry 0 and are not
// drawn; every other pixel takes the nearest drawable entry.
IndexedImage toIndexed(cairo_surface_t* surface, const ColourTable& colours,
                       const DiscOutline* disc, int32_t pixelsPerMetre,
                       const std::vector<bool>* shape = nullptr) {
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    IndexedImage image{width, height, {}, colours, pixelsPerMetre};
    image.pixels.resize(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        const auto* row =
            reinterpret_cast<const uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            const bool drawn = disc ? disc->contains(x, y) : (*shape)[i];
            const uint32_t p = row[x];
            image.pixels[i] =
                drawn ? colours.nearest({static_cast<uint8_t>(p >> 16),
                                         static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)})
                      : 0;
        }
    }
    return image;
}

} // namespace

IndexedImage drawDial(const DialDescription& dial, const Typefaces& type) {
    Surface surface = imageSurface(CAIRO_FORMAT_RGB24, dial.width, dial.height);
    {
        Context cr(cairo_create(surface.get()));
        drawFace(cr.get(), dial);
        drawBand(cr.get(), dial);
        drawBezel(cr.get(), dial);
        drawMarks(cr.get(), dial);
        drawNumerals(cr.get(), dial, type.numerals);
        drawLegend(cr.get(), dial, type.legend);
        if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
            throw std::runtime_error(
                dial.name + ": drawing failed: " + cairo_status_to_string(cairo_status(cr.get())));
        }
    }
    return toIndexed(surface.get(), dial.colours, &dial.disc, dial.pixelsPerMetre);
}

IndexedImage drawNeedle(const ColourTable& colours, int width, int height, int32_t pixelsPerMetre) {
    // The pointer fills the last PointerLength columns, centred on the middle row (the pivot's):
    // full height up to TaperLength columns before the tip, then one row fewer at the top and
    // the bottom every 3 columns. The columns from the pivot to its base are clear.
    constexpr int PointerLength = 28;
    const int middle = height / 2;
    const int taperStart = width - 3 * (middle - 1);
    const int base = width - PointerLength;
    if (height % 2 == 0 || middle < 2 || base < 0 || taperStart <= base) {
        throw std::runtime_error("a needle of " + std::to_string(width) + " x " +
                                 std::to_string(height) +
                                 " pixels cannot be drawn: it needs an odd height of at least 5 "
                                 "and a width of at least " +
                                 std::to_string(PointerLength) +
                                 " that leaves its pointer a "
                                 "full-height base before the taper");
    }
    auto halfHeight = [&](int column) {
        return column < taperStart ? middle : middle - 1 - (column - taperStart) / 3;
    };
    std::vector<bool> shape(static_cast<std::size_t>(width) * height, false);
    Surface surface = imageSurface(CAIRO_FORMAT_RGB24, width, height);
    {
        Context cr(cairo_create(surface.get()));
        for (int column = base; column < width; ++column) {
            const int half = halfHeight(column);
            // The outline darkens from the base toward the tip.
            const double outline = (132.0 - 88.0 * (column - base) / (width - 1 - base)) / 255;
            cairo_set_source_rgb(cr.get(), outline, outline, outline);
            cairo_rectangle(cr.get(), column, middle - half, 1, 2 * half + 1);
            cairo_fill(cr.get());
            if (column > base && half > 0) {
                cairo_set_source_rgb(cr.get(), 252 / 255.0, 252 / 255.0, 252 / 255.0);
                cairo_rectangle(cr.get(), column, middle - half + 1, 1, 2 * half - 1);
                cairo_fill(cr.get());
            }
            for (int row = middle - half; row <= middle + half; ++row) {
                shape[static_cast<std::size_t>(row) * width + column] = true;
            }
        }
    }
    // The tip column holds 3 rows: its middle pixel is white, drawn above as the interior.
    return toIndexed(surface.get(), colours, nullptr, pixelsPerMetre, &shape);
}

} // namespace artwork
