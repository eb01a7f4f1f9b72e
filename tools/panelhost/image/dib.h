#pragma once

#include "geometry/geometry.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace panelhost {

// An 8-bit, uncompressed, palettised device-independent bitmap in the form resources hold it:
// information header, colour table, pixel rows, no file header.
struct Dib {
    int32_t width, height; // height as stored: positive for bottom-up rows
    bool bottomUp;
    uint16_t planes, bitsPerPixel;
    uint32_t headerSize, compression, imageSize;
    int32_t xPelsPerMeter, yPelsPerMeter;
    uint32_t colorsUsed, colorsImportant;
    uint32_t rowStride;                   // bytes per stored row, pixels and fill
    std::vector<Rgb> palette;             // as stored (colorsUsed entries, or 256 when that is 0)
    std::vector<uint8_t> paletteReserved; // each entry's fourth byte, which the format keeps 0
    std::vector<uint8_t> indices;         // width * |height| colour indices, top row first
    std::vector<uint8_t> rowPadding;      // the fill bytes of every stored row, in stored order

    int rows() const { return height < 0 ? -height : height; }
    // Index at column x, row y (row 0 = top); throws std::out_of_range outside the bitmap.
    uint8_t at(int x, int y) const;
    Rgb colour(int x, int y) const;
};

// Parses a bitmap resource. Accepts 8 bits per pixel, no compression only, and says so
// otherwise. Errors name `what` and the offset within `bytes`.
Dib parseDib(std::span<const uint8_t> bytes, const std::string& what);

} // namespace panelhost
