// Text set from a font file through FreeType, placed by the ink of its glyphs: the outlines'
// exact bounding boxes, not the font's declared heights, which some fonts leave at 0.
#pragma once

#include "fontface/font_face.h"

#include <cairo.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace artwork {

// A line of text at a given scale, in pixels, relative to its pen origin on the baseline; y
// grows downward.
struct SetText {
    std::vector<cairo_glyph_t> glyphs;
    double fontSize;
    double inkLeft, inkTop, inkRight, inkBottom;
    double inkWidth() const { return inkRight - inkLeft; }
    double inkHeight() const { return inkBottom - inkTop; }
};

class Typeface {
public:
    // Throws std::runtime_error naming the file when it cannot be read as a font.
    explicit Typeface(const std::string& path);
    ~Typeface();
    Typeface(const Typeface&) = delete;
    Typeface& operator=(const Typeface&) = delete;

    // The ink height of the text in font units, to choose a scale for a given height in pixels.
    double inkHeightInUnits(std::string_view text) const;

    // Sets the text with `pixelsPerUnit` pixels per font unit and `tracking` extra pixels after
    // every character but the last.
    SetText set(std::string_view text, double pixelsPerUnit, double tracking) const;

    // Draws set text with its pen origin at (x, baseline) in the current source.
    void draw(cairo_t* cr, const SetText& text, double x, double baseline) const;

private:
    struct Glyph;
    Glyph glyph(char c) const;
    std::unique_ptr<fontface::FontFace> font_;
    std::string path_;
};

} // namespace artwork
