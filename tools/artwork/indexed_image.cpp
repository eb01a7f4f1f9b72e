/*
 * Turns an IndexedImage into the bytes of an uncompressed 8-bit BMP file, and into PNG previews
 * drawn through cairo. bitmapFile writes the file header, the 40-byte information header, the
 * colour table as blue-green-red-zero quads, and then the rows bottom-up. The previews first
 * expand the indices into an ARGB surface (drawnSurface) and then paint it enlarged. The gauge
 * preview also paints the needle's surface, turned about each pivot. Cairo surfaces and contexts
 * are held in unique_ptrs, so they are destroyed on every exit, thrown exceptions included.
 */
#include "indexed_image.h"

#include <cairo.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

namespace artwork {

namespace {

// Little-endian, low byte first, as every BMP field is stored.
void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// For example, v = 0x00012345 gives the bytes 45 23 01 00.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

constexpr uint32_t FileHeaderSize = 14;
constexpr uint32_t InfoHeaderSize = 40;
// 256 entries of four bytes each. pixelOffset counts on the loop over colours.entries writing this
// many quads.
constexpr uint32_t ColourTableSize = 256 * 4;

} // namespace

std::vector<uint8_t> bitmapFile(const IndexedImage& image) {
    // Rounds the width up to a multiple of 4 bytes, one byte per pixel. For example, a width of 13
    // gives a stride of 16, so each row gets 3 padding bytes.
    const auto stride = static_cast<uint32_t>((image.width + 3) & ~3);
    const uint32_t imageSize = stride * static_cast<uint32_t>(image.height);
    const uint32_t pixelOffset = FileHeaderSize + InfoHeaderSize + ColourTableSize;
    std::vector<uint8_t> out;
    out.reserve(pixelOffset + imageSize);
    out.push_back('B');
    out.push_back('M');
    // The whole file size, then a reserved zero, then where the pixel rows start.
    put32(out, pixelOffset + imageSize);
    put32(out, 0);
    put32(out, pixelOffset);

    put32(out, InfoHeaderSize);
    put32(out, static_cast<uint32_t>(image.width));
    put32(out, static_cast<uint32_t>(image.height)); // positive: bottom row first
    put16(out, 1);                                   // planes
    put16(out, 8);                                   // bits per pixel
    put32(out, 0);                                   // no compression
    put32(out, imageSize);
    // The same resolution is written for the horizontal and the vertical axis.
    put32(out, static_cast<uint32_t>(image.pixelsPerMetre));
    put32(out, static_cast<uint32_t>(image.pixelsPerMetre));
    put32(out, 256); // colours used
    put32(out, 256); // colours important

    for (const Rgb& c : image.colours.entries) {
        out.push_back(c.b);
        out.push_back(c.g);
        out.push_back(c.r);
        out.push_back(0);
    }
    // The positive height makes readers expect the bottom row first, but pixels holds the top row
    // first, so y counts down.
    for (int y = image.height - 1; y >= 0; --y) {
        for (int x = 0; x < image.width; ++x) {
            out.push_back(image.at(x, y));
        }
        // Zero padding from the width up to the stride.
        for (auto x = static_cast<uint32_t>(image.width); x < stride; ++x) {
            out.push_back(0);
        }
    }
    return out;
}

namespace {

struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Context = std::unique_ptr<cairo_t, ContextDeleter>;

// Cairo reports a failed creation through the surface's status, not through a null pointer, so the
// status is checked and turned into an exception.
Surface argbSurface(int width, int height) {
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error("cannot create a drawing surface of " + std::to_string(width) +
                                 " x " + std::to_string(height) + " pixels");
    }
    return surface;
}

// The image as the host draws it: entry 0 not drawn (transparent), every other entry opaque.
Surface drawnSurface(const IndexedImage& image) {
    Surface surface = argbSurface(image.width, image.height);
    // Flush before writing the pixel data directly, and mark it dirty afterwards, so that cairo's
    // view of the surface matches the bytes written.
    cairo_surface_flush(surface.get());
    unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    for (int y = 0; y < image.height; ++y) {
        // Cairo's stride may be wider than width * 4, so each row is addressed through the stride.
        auto* row = reinterpret_cast<uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < image.width; ++x) {
            const uint8_t index = image.at(x, y);
            const Rgb c = image.colours.entries[index];
            // The words are ARGB32, which cairo premultiplies. Opaque pixels need no
            // premultiplying, and a transparent pixel must be all zero.
            row[x] =
                index == 0 ? 0u : 0xFF000000u | (uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b;
        }
    }
    cairo_surface_mark_dirty(surface.get());
    return surface;
}

void writePng(cairo_surface_t* surface, const std::filesystem::path& path) {
    const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    if (status != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error(path.string() + ": cannot write the preview (" +
                                 cairo_status_to_string(status) + ")");
    }
}

} // namespace

void writePreview(const IndexedImage& image, int scale, const std::filesystem::path& path) {
    const Surface source = drawnSurface(image);
    const Surface surface = argbSurface(image.width * scale, image.height * scale);
    {
        // The context lives only in this block, so it is destroyed before the surface is written
        // out.
        const Context cr(cairo_create(surface.get()));
        cairo_scale(cr.get(), scale, scale);
        cairo_set_source_surface(cr.get(), source.get(), 0, 0);
        // Nearest sampling keeps each source pixel a hard scale x scale block.
        cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_NEAREST);
        cairo_paint(cr.get());
    }
    writePng(surface.get(), path);
}

void writeGaugePreview(const IndexedImage& dial, const IndexedImage& needle,
                       const std::vector<PlacedNeedle>& needles, int scale,
                       const std::filesystem::path& path) {
    const Surface dialSource = drawnSurface(dial);
    const Surface needleSource = drawnSurface(needle);
    const Surface surface = argbSurface(dial.width * scale, dial.height * scale);
    {
        const Context cr(cairo_create(surface.get()));
        cairo_scale(cr.get(), scale, scale);
        cairo_set_source_surface(cr.get(), dialSource.get(), 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_NEAREST);
        cairo_paint(cr.get());
        for (const PlacedNeedle& n : needles) {
            // Pixel centres: the needle's pivot pixel (0, its middle row) on the dial's pivot.
            cairo_save(cr.get());
            // Moves to the centre of the dial's pivot pixel. The source offsets below then put the
            // centre of the needle's pivot pixel there. For example, height 9 gives -(4) - 0.5 =
            // -4.5, which is the centre of row 4.
            cairo_translate(cr.get(), n.pivotX + 0.5, n.pivotY + 0.5);
            // Cairo's y axis points down, so a positive angle turns the needle clockwise on
            // screen.
            cairo_rotate(cr.get(), std::atan2(n.targetY - n.pivotY, n.targetX - n.pivotX));
            cairo_set_source_surface(cr.get(), needleSource.get(), -0.5,
                                     -(needle.height / 2) - 0.5);
            // Bilinear sampling smooths the rotated needle.
            cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_BILINEAR);
            cairo_paint(cr.get());
            cairo_restore(cr.get());
        }
    }
    writePng(surface.get(), path);
}

} // namespace artwork
