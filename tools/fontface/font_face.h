// A font file opened through FreeType for drawing with Cairo. Outlines are unhinted and placed
// exactly, so the same text gives the same pixels on every machine with the same libraries.
#pragma once

#include <cairo.h>

#include <filesystem>
#include <memory>

using FT_Face = struct FT_FaceRec_*;

namespace fontface {

class FontFace {
public:
    // Throws std::runtime_error naming the file when it cannot be read as an outline font.
    explicit FontFace(const std::filesystem::path& file);
    ~FontFace();
    FontFace(const FontFace&) = delete;
    FontFace& operator=(const FontFace&) = delete;

    FT_Face freetype() const;
    cairo_font_face_t* cairo() const;

private:
    struct Handles;
    std::unique_ptr<Handles> handles_;
};

} // namespace fontface
