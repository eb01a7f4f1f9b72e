#include "typeface.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_BBOX_H
#include FT_OUTLINE_H

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace artwork {

struct Typeface::Glyph {
    unsigned long index;
    double advance; // font units
    bool hasInk;
    double xMin, yMin, xMax, yMax; // font units, y up
};

// Unhinted outlines at their exact positions: the same pixels on every machine with the same
// libraries, and ink exactly where the layout puts it.
Typeface::Typeface(const std::string& path)
    : font_(std::make_unique<fontface::FontFace>(path)), path_(path) {}

Typeface::~Typeface() = default;

Typeface::Glyph Typeface::glyph(char c) const {
    FT_Face face = font_->freetype();
    const FT_UInt index = FT_Get_Char_Index(face, static_cast<unsigned char>(c));
    if (index == 0) {
        throw std::runtime_error(path_ + ": no glyph for '" + std::string(1, c) + "'");
    }
    if (FT_Load_Glyph(face, index, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) != 0) {
        throw std::runtime_error(path_ + ": cannot load the glyph for '" + std::string(1, c) + "'");
    }
    Glyph g{index, static_cast<double>(face->glyph->advance.x), false, 0, 0, 0, 0};
    if (face->glyph->format == FT_GLYPH_FORMAT_OUTLINE && face->glyph->outline.n_points > 0) {
        FT_BBox box;
        FT_Outline_Get_BBox(&face->glyph->outline, &box);
        g.hasInk = true;
        g.xMin = box.xMin;
        g.yMin = box.yMin;
        g.xMax = box.xMax;
        g.yMax = box.yMax;
    }
    return g;
}

double Typeface::inkHeightInUnits(std::string_view text) const {
    const SetText set1 = set(text, 1.0, 0.0);
    return set1.inkHeight();
}

SetText Typeface::set(std::string_view text, double pixelsPerUnit, double tracking) const {
    SetText result{{}, pixelsPerUnit * font_->freetype()->units_per_EM, 0, 0, 0, 0};
    double pen = 0;
    double left = std::numeric_limits<double>::max();
    double top = left;
    double right = std::numeric_limits<double>::lowest();
    double bottom = right;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const Glyph g = glyph(text[i]);
        result.glyphs.push_back({g.index, pen, 0.0});
        if (g.hasInk) {
            left = std::min(left, pen + g.xMin * pixelsPerUnit);
            right = std::max(right, pen + g.xMax * pixelsPerUnit);
            top = std::min(top, -g.yMax * pixelsPerUnit);
            bottom = std::max(bottom, -g.yMin * pixelsPerUnit);
        }
        pen += g.advance * pixelsPerUnit + (i + 1 < text.size() ? tracking : 0.0);
    }
    if (right < left) {
        throw std::runtime_error(path_ + ": the text '" + std::string(text) + "' has no ink");
    }
    result.inkLeft = left;
    result.inkTop = top;
    result.inkRight = right;
    result.inkBottom = bottom;
    return result;
}

void Typeface::draw(cairo_t* cr, const SetText& text, double x, double baseline) const {
    std::vector<cairo_glyph_t> placed = text.glyphs;
    for (cairo_glyph_t& g : placed) {
        g.x += x;
        g.y += baseline;
    }
    cairo_save(cr);
    cairo_set_font_face(cr, font_->cairo());
    cairo_set_font_size(cr, text.fontSize);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);
    cairo_show_glyphs(cr, placed.data(), static_cast<int>(placed.size()));
    cairo_restore(cr);
}

} // namespace artwork
