/*
 * Opens a font file with FreeType and wraps the face for Cairo, keeping the library, the face and
 * the Cairo face in one owned block. The constructor fills that block in order, and the destructor
 * releases it in reverse. freetype() gives the face for metrics and cairo() gives the same face
 * for drawing.
 */
#include "font_face.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cairo-ft.h>

#include <stdexcept>

namespace fontface {

// Handles are released in reverse order of creation: the Cairo face before the FreeType face it
// draws from, then the face before its library. Null handles are skipped, so a constructor that
// throws part way frees only what it had made.
struct FontFace::Handles {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    cairo_font_face_t* cairoFace = nullptr;
    ~Handles() {
        if (cairoFace) {
            cairo_font_face_destroy(cairoFace);
        }
        if (face) {
            FT_Done_Face(face);
        }
        if (library) {
            FT_Done_FreeType(library);
        }
    }
};

FontFace::FontFace(const std::filesystem::path& file) : handles_(std::make_unique<Handles>()) {
    if (FT_Init_FreeType(&handles_->library) != 0) {
        throw std::runtime_error("cannot start FreeType");
    }
    if (FT_New_Face(handles_->library, file.c_str(), 0, &handles_->face) != 0 ||
        !FT_IS_SCALABLE(handles_->face)) {
        throw std::runtime_error(file.string() + ": cannot be read as an outline font");
    }
    // Cairo also loads the glyphs unhinted, matching the FreeType loads used for measurement.
    handles_->cairoFace = cairo_ft_font_face_create_for_ft_face(handles_->face, FT_LOAD_NO_HINTING);
    if (cairo_font_face_status(handles_->cairoFace) != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error(file.string() + ": Cairo cannot use the font");
    }
}

FontFace::~FontFace() = default;

FT_Face FontFace::freetype() const {
    return handles_->face;
}

cairo_font_face_t* FontFace::cairo() const {
    return handles_->cairoFace;
}

} // namespace fontface
