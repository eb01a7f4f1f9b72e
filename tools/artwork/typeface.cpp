/*
 * Sets and draws lines of text from a font file. Text is decoded from UTF-8, each character is
 * looked up in the FreeType face and loaded unscaled for its advance and outline box, and set lays
 * the glyphs along a pen line in pixels while gathering the union of their ink boxes, so callers
 * place text by its ink rather than by the font's declared heights. draw hands the same glyph
 * positions to Cairo with hinting switched off, so the pixels fall where set measured them.
 * inkHeightInUnits sets the text at one pixel per unit, giving a height a caller can divide a
 * pixel height by to get a scale.
 */
#include "typeface.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_BBOX_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace artwork {

// A glyph's index and metrics loaded without scaling; a glyph with no outline points, such as a
// space, has no ink and keeps zero bounds.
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

std::u32string decodeUtf8(std::string_view text) {
    std::u32string out;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the sequence length: 0xxxxxxx one byte, 110xxxxx two,
        // 1110xxxx three, 11110xxx four; a continuation byte or a byte from 0xF8 up gives 0 and is
        // refused.
        const int length = lead < 0x80       ? 1
                           : lead >> 5 == 6  ? 2
                           : lead >> 4 == 14 ? 3
                           : lead >> 3 == 30 ? 4
                                             : 0;
        // A sequence cut off by the end of the text is refused before any of its bytes past the
        // end are read.
        if (length == 0 || i + length > text.size()) {
            throw std::runtime_error("ill-formed UTF-8");
        }
        // The lead keeps its low 7 minus length payload bits: 5 for two bytes, 4 for three, 3 for
        // four. For example C3 A9 gives 0xC3 & 0x1F = 3, then 3 << 6 | 0x29 = 0xE9.
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next >> 6 != 2) {
                throw std::runtime_error("ill-formed UTF-8");
            }
            c = c << 6 | (next & 0x3F);
        }
        // Overlong forms, surrogates and values beyond Unicode are not characters.
        constexpr char32_t Least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < Least[length] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            throw std::runtime_error("ill-formed UTF-8");
        }
        out += c;
        i += static_cast<size_t>(length);
    }
    return out;
}

std::string characterName(char32_t c) {
    char code[16];
    // The code point in upper-case hexadecimal, at least four digits wide.
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
    std::string utf8;
    // The character is encoded back into UTF-8 so that the message shows it beside its code point.
    if (c < 0x80) {
        utf8 += static_cast<char>(c);
    } else if (c < 0x800) {
        utf8 += static_cast<char>(0xC0 | c >> 6);
        utf8 += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        utf8 += static_cast<char>(0xE0 | c >> 12);
        utf8 += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        utf8 += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        utf8 += static_cast<char>(0xF0 | c >> 18);
        utf8 += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        utf8 += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
    return "'" + utf8 + "' (" + code + ")";
}

std::optional<char32_t> Typeface::lacks(std::string_view text) const {
    for (const char32_t c : decodeUtf8(text)) {
        // Index 0 is FreeType's missing glyph, so the first character that maps to it is reported.
        if (FT_Get_Char_Index(font_->freetype(), c) == 0) {
            return c;
        }
    }
    return std::nullopt;
}

Typeface::Glyph Typeface::glyph(char32_t c) const {
    FT_Face face = font_->freetype();
    const FT_UInt index = FT_Get_Char_Index(face, c);
    if (index == 0) {
        throw std::runtime_error(path_ + ": no glyph for " + characterName(c));
    }
    // FT_LOAD_NO_SCALE leaves both the advance and the outline in font units, whatever size the
    // face may be set to.
    if (FT_Load_Glyph(face, index, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) != 0) {
        throw std::runtime_error(path_ + ": cannot load the glyph for " + characterName(c));
    }
    Glyph g{index, static_cast<double>(face->glyph->advance.x), false, 0, 0, 0, 0};
    // Only a glyph with outline points gets an ink box; any other keeps hasInk false and adds
    // nothing to the text's ink.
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
    // At one pixel per unit and no tracking, the ink height comes out in font units.
    const SetText set1 = set(text, 1.0, 0.0);
    return set1.inkHeight();
}

SetText Typeface::set(std::string_view text, double pixelsPerUnit, double tracking) const {
    // Cairo sizes fonts in pixels per em, so pixels per unit times units per em is the size at
    // which Cairo's glyphs match the metrics scaled here.
    SetText result{{}, pixelsPerUnit * font_->freetype()->units_per_EM, 0, 0, 0, 0};
    double pen = 0;
    // The ink box starts inverted so that the first inked glyph sets it; if no glyph has ink,
    // right stays below left and the text is refused.
    double left = std::numeric_limits<double>::max();
    double top = left;
    double right = std::numeric_limits<double>::lowest();
    double bottom = right;
    const std::u32string characters = decodeUtf8(text);
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const Glyph g = glyph(characters[i]);
        result.glyphs.push_back({g.index, pen, 0.0});
        if (g.hasInk) {
            left = std::min(left, pen + g.xMin * pixelsPerUnit);
            right = std::max(right, pen + g.xMax * pixelsPerUnit);
            // FreeType's y grows upward and the set text's grows downward, so the outline's yMax
            // becomes the negative top.
            top = std::min(top, -g.yMax * pixelsPerUnit);
            bottom = std::max(bottom, -g.yMin * pixelsPerUnit);
        }
        // Tracking is added only between characters. For example, two glyphs of advance 500 units
        // at 0.02 pixels per unit with tracking 1 put the second pen at 11 and end the pen at 21.
        pen += g.advance * pixelsPerUnit + (i + 1 < characters.size() ? tracking : 0.0);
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
    // The glyphs are copied, so the same set text can be drawn again at another place.
    std::vector<cairo_glyph_t> placed = text.glyphs;
    for (cairo_glyph_t& g : placed) {
        g.x += x;
        g.y += baseline;
    }
    // Save and restore keep the font face, size and options from reaching the caller's later
    // drawing.
    cairo_save(cr);
    cairo_set_font_face(cr, font_->cairo());
    cairo_set_font_size(cr, text.fontSize);
    cairo_font_options_t* options = cairo_font_options_create();
    // Grey antialiasing with no outline or metric hinting matches the unhinted, unscaled
    // measurement, so the glyphs stay exactly where set placed them.
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_set_font_options(cr, options);
    // cairo_set_font_options copies the options into the context, so they can be destroyed right
    // away.
    cairo_font_options_destroy(options);
    cairo_show_glyphs(cr, placed.data(), static_cast<int>(placed.size()));
    cairo_restore(cr);
}

} // namespace artwork
