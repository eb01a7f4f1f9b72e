// Cairo image surfaces owned by RAII handles, and the conversions between them and the
// renderer's plain images. Private to the render layer.
#pragma once

#include "image/dib.h"
#include "render/scene.h"

#include <cairo.h>

#include <memory>

namespace panelhost::render {

struct SurfaceRelease {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextRelease {
    void operator()(cairo_t* context) const { cairo_destroy(context); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceRelease>;
using Context = std::unique_ptr<cairo_t, ContextRelease>;

// A transparent ARGB32 surface; throws RenderError when Cairo cannot make one.
Surface makeSurface(int width, int height);
Context makeContext(cairo_surface_t* surface);

// The bitmap as premultiplied ARGB32; with `blackTransparent`, pure black becomes alpha 0.
// Throws RenderError for a bitmap whose pixels do not match its size or colour table; `what`
// names the bitmap in the message.
Surface surfaceFromBitmap(const Dib& bitmap, bool blackTransparent, const std::string& what);

Surface surfaceFromImage(const RgbaImage& image);
RgbaImage imageFromSurface(cairo_surface_t* surface);

} // namespace panelhost::render
