#include "indexed_image.h"

#include <cairo.h>

#include <cmath>
#include <stdexcept>

namespace artwork {

namespace {

void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

constexpr uint32_t FileHeaderSize = 14;
constexpr uint32_t InfoHeaderSize = 40;
constexpr uint32_t ColourTableSize = 256 * 4;

} // namespace

std::vector<uint8_t> bitmapFile(const IndexedImage& image) {
    const auto stride = static_cast<uint32_t>((image.width + 3) & ~3);
    const uint32_t imageSize = stride * static_cast<uint32_t>(image.height);
    const uint32_t pixelOffset = FileHeaderSize + InfoHeaderSize + ColourTableSize;
    std::vector<uint8_t> out;
    out.reserve(pixelOffset + imageSize);
    out.push_back('B');
    out.push_back('M');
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
    for (int y = image.height - 1; y >= 0; --y) {
        for (int x = 0; x < image.width; ++x) {
            out.push_back(image.at(x, y));
        }
        for (auto x = static_cast<uint32_t>(image.width); x < stride; ++x) {
            out.push_back(0);
        }
    }
    return out;
}

namespace {

// The image as the host draws it: entry 0 not drawn (transparent), every other entry opaque.
cairo_surface_t* drawnSurface(const IndexedImage& image) {
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width, image.height);
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < image.height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < image.width; ++x) {
            const uint8_t index = image.at(x, y);
            const Rgb c = image.colours.entries[index];
            row[x] =
                index == 0 ? 0u : 0xFF000000u | (uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b;
        }
    }
    cairo_surface_mark_dirty(surface);
    return surface;
}

void writePng(cairo_surface_t* surface, const std::filesystem::path& path) {
    const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error(path.string() + ": cannot write the preview (" +
                                 cairo_status_to_string(status) + ")");
    }
}

} // namespace

void writePreview(const IndexedImage& image, int scale, const std::filesystem::path& path) {
    cairo_surface_t* source = drawnSurface(image);
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width * scale, image.height * scale);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, source, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(source);
    writePng(surface, path);
}

void writeGaugePreview(const IndexedImage& dial, const IndexedImage& needle,
                       const std::vector<PlacedNeedle>& needles, int scale,
                       const std::filesystem::path& path) {
    cairo_surface_t* dialSource = drawnSurface(dial);
    cairo_surface_t* needleSource = drawnSurface(needle);
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, dial.width * scale, dial.height * scale);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, dialSource, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    for (const PlacedNeedle& n : needles) {
        // Pixel centres: the needle's pivot pixel (0, 6) on the dial's pivot pixel.
        cairo_save(cr);
        cairo_translate(cr, n.pivotX + 0.5, n.pivotY + 0.5);
        cairo_rotate(cr, std::atan2(n.targetY - n.pivotY, n.targetX - n.pivotX));
        cairo_set_source_surface(cr, needleSource, -0.5, -6.5);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
        cairo_paint(cr);
        cairo_restore(cr);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(dialSource);
    cairo_surface_destroy(needleSource);
    writePng(surface, path);
}

} // namespace artwork
