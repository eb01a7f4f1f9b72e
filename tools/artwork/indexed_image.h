// An 8-bit image over a 256-entry colour table, as the modules carry their bitmaps, and the files
// made from it: the bitmap file that the resource compilers embed, and PNG previews.
#pragma once

#include "palette.h"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace artwork {

struct IndexedImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels; // top row first
    ColourTable colours;
    int32_t pixelsPerMetre = 0;

    uint8_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// The bitmap file: the 14-byte file header, then exactly what the resource holds (the 40-byte
// information header, 256 colours, the rows bottom-up, each padded to 4 bytes).
std::vector<uint8_t> bitmapFile(const IndexedImage& image);

// A PNG of the image enlarged `scale` times, pixel for pixel, with entry 0 transparent.
void writePreview(const IndexedImage& image, int scale, const std::filesystem::path& path);

// A needle placed on the dial as the host places it: its pivot pixel on `pivot`, turned to point
// at `target` (gauge-frame pixels).
struct PlacedNeedle {
    double pivotX, pivotY;
    double targetX, targetY;
};

// A PNG of the dial with needles over it, enlarged `scale` times, as a panel shows the gauge.
void writeGaugePreview(const IndexedImage& dial, const IndexedImage& needle,
                       const std::vector<PlacedNeedle>& needles, int scale,
                       const std::filesystem::path& path);

} // namespace artwork
