// Checking aids drawn over a rendered frame: calibration points and needle directions, mouse
// rectangles and their tooltips.
#pragma once

#include "fontface/font_face.h"
#include "render/scene.h"

#include <filesystem>
#include <memory>

namespace panelhost::render {

// An outline font read straight from its file, unhinted and with grey antialiasing, so labels
// come out byte for byte the same on every machine with the same libraries.
class LabelFont {
public:
    // Throws RenderError naming the file when it cannot be read as an outline font.
    explicit LabelFont(const std::filesystem::path& fontFile);
    ~LabelFont();
    LabelFont(const LabelFont&) = delete;
    LabelFont& operator=(const LabelFont&) = delete;

    const fontface::FontFace& face() const { return *face_; }

private:
    std::unique_ptr<fontface::FontFace> face_;
};

// The font file the build found for labels.
std::filesystem::path defaultLabelFontFile();

// Draws the overlay over `image`, a frame rendered at `scale`. Positions are in the gauge frame;
// lines and text are drawn at the enlarged size so they stay thin and legible. Throws
// RenderError when a label needs drawing and there is no font, or for a bad scale.
void drawOverlay(RgbaImage& image, int scale, const Overlay& overlay, const LabelFont* font);

} // namespace panelhost::render
