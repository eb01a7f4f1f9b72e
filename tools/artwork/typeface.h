// Text set from a font file through FreeType, placed by the ink of its glyphs: the outlines'
// exact bounding boxes, not the font's declared heights, which some fonts leave at 0.
#pragma once

#include "fontface/font_face.h"

#include <cairo.h>

#include <memory>
#include <optional>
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

// The characters of UTF-8 text; throws std::runtime_error for ill-formed text.
std::u32string decodeUtf8(std::string_view text);

// "'°' (U+00B0)": a character as a message shows it.
std::string characterName(char32_t c);

class Typeface {
public:
    // Throws std::runtime_error naming the file when it cannot be read as a font.
    explicit Typeface(const std::string& path);
    ~Typeface();
    Typeface(const Typeface&) = delete;
    Typeface& operator=(const Typeface&) = delete;

    // The ink height of the text in font units, to choose a scale for a given height in pixels.
    double inkHeightInUnits(std::string_view text) const;

    // Sets the text (UTF-8) with `pixelsPerUnit` pixels per font unit and `tracking` extra pixels
    // after every character but the last.
    SetText set(std::string_view text, double pixelsPerUnit, double tracking) const;

    // The first character of the text (UTF-8) that the typeface has no glyph for, or none.
    std::optional<char32_t> lacks(std::string_view text) const;

    const std::string& path() const { return path_; }

    // Draws set text with its pen origin at (x, baseline) in the current source.
    void draw(cairo_t* cr, const SetText& text, double x, double baseline) const;

private:
    struct Glyph;
    Glyph glyph(char32_t c) const;
    std::unique_ptr<fontface::FontFace> font_;
    std::string path_;
};

} // namespace artwork
