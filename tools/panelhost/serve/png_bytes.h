// Frames as PNG bytes in memory, and the base64 that carries them through a JSON line.
#pragma once

#include "render/scene.h"

#include <optional>
#include <string>
#include <string_view>

namespace panelhost::serve {

// Throws std::runtime_error when libpng refuses the image.
std::string pngBytes(const render::RgbaImage& image);

std::string base64(std::string_view bytes);
// Nothing when `text` is not base64.
std::optional<std::string> fromBase64(std::string_view text);

} // namespace panelhost::serve
