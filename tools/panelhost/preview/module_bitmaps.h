// The bitmap resources a gauge's elements draw, parsed once from the module.
#pragma once

#include "image/dib.h"

#include <cstdint>
#include <map>

namespace panelhost {
class PeImage;
}

namespace panelhost::preview {

class ModuleBitmaps {
public:
    explicit ModuleBitmaps(const PeImage& image) : image_(image) {}

    // The bitmap resource `id`. The reference stays valid as long as this object lives: scenes
    // borrow it. Throws PreviewError naming the module when the resource is missing or is not
    // a bitmap the panel can draw.
    const Dib& bitmap(uint32_t id);

private:
    const PeImage& image_;
    std::map<uint32_t, Dib> parsed_;
};

} // namespace panelhost::preview
