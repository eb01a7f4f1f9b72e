/*
 * Converts between the renderer's straight-alpha RGBA images and Cairo's premultiplied ARGB32
 * image surfaces, and builds surfaces from palette bitmaps. Pixels are written straight into
 * surface memory row by row. So each writer flushes the surface before touching it and marks it
 * dirty afterwards, and the reader flushes first so pending drawing reaches memory.
 */
#include "render/canvas.h"

#include "render/render_error.h"

namespace panelhost::render {

namespace {

// Scales each colour channel by alpha, rounding to nearest, and puts alpha in the top byte. For r
// = 200 and a = 128, (25600 + 127) / 255 = 100.
uint32_t premultiplied(Rgba c) {
    const auto scaled = [&](uint8_t channel) -> uint32_t { return (channel * c.a + 127) / 255; };
    return (uint32_t{c.a} << 24) | (scaled(c.r) << 16) | (scaled(c.g) << 8) | scaled(c.b);
}

// Undoes the premultiplication. Zero alpha carries no colour and gives transparent black, and full
// alpha needs no division. Otherwise each channel is multiplied back by 255 / a, with a / 2 added
// for rounding: for a = 128 and a stored channel of 100, (25500 + 64) / 128 = 199.
Rgba straight(uint32_t argb) {
    const uint32_t a = argb >> 24;
    if (a == 0) {
        return {0, 0, 0, 0};
    }
    if (a == 255) {
        return {static_cast<uint8_t>(argb >> 16), static_cast<uint8_t>(argb >> 8),
                static_cast<uint8_t>(argb), 255};
    }
    const auto channel = [&](int shift) {
        return static_cast<uint8_t>((((argb >> shift) & 0xFF) * 255 + a / 2) / a);
    };
    return {channel(16), channel(8), channel(0), static_cast<uint8_t>(a)};
}

// A surface's stride may be larger than width times four bytes, so rows are found by stride. y is
// widened before the multiply so the byte offset cannot overflow int.
uint32_t* row(cairo_surface_t* surface, int y) {
    unsigned char* data = cairo_image_surface_get_data(surface);
    return reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(y) *
                                                  cairo_image_surface_get_stride(surface));
}

} // namespace

Surface makeSurface(int width, int height) {
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        throw RenderError(
            "cannot make a " + std::to_string(width) + " x " + std::to_string(height) +
            " drawing surface: " + cairo_status_to_string(cairo_surface_status(surface.get())));
    }
    return surface;
}

Context makeContext(cairo_surface_t* surface) {
    Context context(cairo_create(surface));
    if (cairo_status(context.get()) != CAIRO_STATUS_SUCCESS) {
        throw RenderError(std::string("cannot draw on a surface: ") +
                          cairo_status_to_string(cairo_status(context.get())));
    }
    return context;
}

Surface surfaceFromBitmap(const Dib& bitmap, bool blackTransparent, const std::string& what) {
    const int width = bitmap.width;
    const int height = bitmap.rows();
    // Catches an index array that does not match width times rows before anything is read from it.
    if (width <= 0 || height <= 0 ||
        bitmap.indices.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) {
        throw RenderError(what + ": " + std::to_string(bitmap.indices.size()) +
                          " pixels do not make a " + std::to_string(width) + " x " +
                          std::to_string(height) + " bitmap");
    }
    // One lookup per colour-table entry; entries beyond the table are refused when met.
    uint32_t lookup[256] = {};
    for (size_t i = 0; i < bitmap.palette.size() && i < 256; ++i) {
        const Rgb c = bitmap.palette[i];
        // Only the exact colour 0,0,0 is dropped, and only when blackTransparent asks; a zero
        // lookup entry is premultiplied transparent.
        const bool hidden = blackTransparent && c == Rgb{0, 0, 0};
        lookup[i] = hidden ? 0 : premultiplied({c.r, c.g, c.b, 255});
    }
    Surface surface = makeSurface(width, height);
    cairo_surface_flush(surface.get());
    for (int y = 0; y < height; ++y) {
        uint32_t* out = row(surface.get(), y);
        const uint8_t* in = bitmap.indices.data() + static_cast<size_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            // Indices past the real palette are refused here, including those below 256 whose
            // lookup slot stayed zero.
            if (in[x] >= bitmap.palette.size()) {
                throw RenderError(what + ": pixel (" + std::to_string(x) + ", " +
                                  std::to_string(y) + ") uses colour " + std::to_string(in[x]) +
                                  " of a " + std::to_string(bitmap.palette.size()) +
                                  "-colour table");
            }
            out[x] = lookup[in[x]];
        }
    }
    cairo_surface_mark_dirty(surface.get());
    return surface;
}

Surface surfaceFromImage(const RgbaImage& image) {
    Surface surface = makeSurface(image.width, image.height);
    cairo_surface_flush(surface.get());
    for (int y = 0; y < image.height; ++y) {
        uint32_t* out = row(surface.get(), y);
        for (int x = 0; x < image.width; ++x) {
            out[x] = premultiplied(image.at(x, y));
        }
    }
    cairo_surface_mark_dirty(surface.get());
    return surface;
}

RgbaImage imageFromSurface(cairo_surface_t* surface) {
    cairo_surface_flush(surface);
    RgbaImage image;
    image.width = cairo_image_surface_get_width(surface);
    image.height = cairo_image_surface_get_height(surface);
    image.pixels.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height));
    Rgba* out = image.pixels.data();
    for (int y = 0; y < image.height; ++y) {
        const uint32_t* in = row(surface, y);
        for (int x = 0; x < image.width; ++x) {
            *out++ = straight(in[x]);
        }
    }
    return image;
}

} // namespace panelhost::render
