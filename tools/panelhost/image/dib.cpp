/*
 * Parses an 8-bit, uncompressed, palettised bitmap resource into a Dib and answers per-pixel
 * questions about it. parseDib checks each header field against fixed limits before any size is
 * derived from it, then reads the colour table and the pixel rows. Reads go through a ByteReader,
 * so every failure becomes an ImageError carrying the offset of the field at fault. at and colour
 * rely on parseDib having filled indices with width times rows entries, top row first, each below
 * the palette size.
 */
#include "image/dib.h"

#include "image/byte_reader.h"

#include <stdexcept>

namespace panelhost {

namespace {
// The only compression value parseDib accepts; any other value is rejected at offset 16.
constexpr uint32_t kRgbCompression = 0; // BI_RGB: plain pixel rows
// Used twice: as the cap on colorsUsed, and as the table size when colorsUsed is 0.
constexpr uint32_t kFullPalette = 256;  // an 8-bit colour table holds at most this many
// Far beyond any gauge bitmap; keeps a hostile header from describing a huge image.
constexpr int32_t kMaxSide = 16384;
} // namespace

// The bounds come from rows(), so a top-down bitmap with negative height is checked against its
// absolute value. Indices are stored row by row, so on a 10-wide bitmap (3, 2) is element 2 * 10 +
// 3 = 23.
uint8_t Dib::at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= rows())
        throw std::out_of_range("pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                                ") is outside the " + std::to_string(width) + " x " +
                                std::to_string(rows()) + " bitmap");
    return indices[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
}

// Needs no check of its own: at throws outside the bitmap.
Rgb Dib::colour(int x, int y) const {
    // parseDib has checked every index against the colour table.
    return palette[at(x, y)];
}

// All range checks run before anything is sized from the header. Width and rows are each at most
// 16384, so the stride times rows stays well inside 64 bits and the vectors stay bounded.
Dib parseDib(std::span<const uint8_t> bytes, const std::string& what) {
    ByteReader in(bytes, what);
    Dib dib{};
    dib.headerSize = in.u32(0, "bitmap header size");
    // The plain information header and its two longer successors share the first 40 bytes.
    if (dib.headerSize != 40 && dib.headerSize != 108 && dib.headerSize != 124)
        in.fail("bitmap header size " + std::to_string(dib.headerSize) +
                    " is not that of an information header (40, 108 or 124)",
                0);
    // The whole header, including the longer 108- and 124-byte forms, must lie in the data. The
    // 40-byte reads below then cannot fail.
    if (!in.fits(0, dib.headerSize))
        in.fail("bitmap header of " + std::to_string(dib.headerSize) +
                    " bytes runs past the end of the data (" + hex(in.size()) + " bytes)",
                0);
    // Every field below sits at a fixed offset in the 40-byte prefix that all three header forms
    // share.
    dib.width = in.i32(4, "bitmap width");
    dib.height = in.i32(8, "bitmap height");
    dib.planes = in.u16(12, "bitmap planes");
    dib.bitsPerPixel = in.u16(14, "bitmap bits per pixel");
    dib.compression = in.u32(16, "bitmap compression");
    dib.imageSize = in.u32(20, "bitmap image size");
    dib.xPelsPerMeter = in.i32(24, "bitmap horizontal resolution");
    dib.yPelsPerMeter = in.i32(28, "bitmap vertical resolution");
    dib.colorsUsed = in.u32(32, "bitmap colours used");
    dib.colorsImportant = in.u32(36, "bitmap colours important");

    if (dib.width <= 0 || dib.width > kMaxSide)
        in.fail("bitmap width " + std::to_string(dib.width) + " is not between 1 and " +
                    std::to_string(kMaxSide),
                4);
    // A negative height marks top-down rows, so both signs are allowed up to kMaxSide; only 0 is
    // rejected.
    if (dib.height == 0 || dib.height < -kMaxSide || dib.height > kMaxSide)
        in.fail("bitmap height " + std::to_string(dib.height) + " is 0 or beyond +-" +
                    std::to_string(kMaxSide),
                8);
    if (dib.planes != 1)
        in.fail("bitmap has " + std::to_string(dib.planes) + " planes, not 1", 12);
    if (dib.bitsPerPixel != 8)
        in.fail("bitmap has " + std::to_string(dib.bitsPerPixel) +
                    " bits per pixel; only 8-bit bitmaps are supported",
                14);
    if (dib.compression != kRgbCompression)
        in.fail("bitmap compression " + std::to_string(dib.compression) +
                    "; only uncompressed (BI_RGB) bitmaps are supported",
                16);
    if (dib.colorsUsed > kFullPalette)
        in.fail("bitmap claims " + std::to_string(dib.colorsUsed) +
                    " colours; an 8-bit colour table holds at most 256",
                32);

    // With a positive height the first stored row is the bottom of the picture; the row loop flips
    // it.
    dib.bottomUp = dib.height > 0;
    const uint32_t width = static_cast<uint32_t>(dib.width);
    const uint32_t rows = static_cast<uint32_t>(dib.rows());
    // Rounds width up to a multiple of 4: a width of 10 gives a stride of 12, a width of 12 stays
    // 12.
    dib.rowStride = (width + 3) & ~3u; // rows are filled out to whole 32-bit words
    const uint64_t pixelBytes = uint64_t{dib.rowStride} * rows;
    // An imageSize of 0 is accepted, as uncompressed bitmaps may leave it 0. A stated size must
    // cover all stored rows.
    if (dib.imageSize != 0 && dib.imageSize < pixelBytes)
        in.fail("bitmap image size " + std::to_string(dib.imageSize) + " is less than the " +
                    std::to_string(pixelBytes) + " bytes its rows take",
                20);

    // A colorsUsed of 0 stands for a full 256-entry table.
    const uint32_t paletteSize = dib.colorsUsed == 0 ? kFullPalette : dib.colorsUsed;
    const uint64_t paletteOffset = dib.headerSize;
    // With no file header, the colour table begins right after the information header, at 4 bytes
    // per entry.
    auto table = in.bytes(paletteOffset, uint64_t{paletteSize} * 4, "bitmap colour table");
    dib.palette.reserve(paletteSize);
    dib.paletteReserved.reserve(paletteSize);
    for (uint32_t i = 0; i < paletteSize; ++i) { // stored blue, green, red, reserved
        // The stored blue, green, red order is turned into red, green, blue; the fourth byte goes
        // to paletteReserved.
        dib.palette.push_back({table[4 * i + 2], table[4 * i + 1], table[4 * i]});
        dib.paletteReserved.push_back(table[4 * i + 3]);
    }

    // The pixel rows follow the colour table directly, since there is no file header with a pixel
    // offset.
    const uint64_t pixelOffset = paletteOffset + uint64_t{paletteSize} * 4;
    // The whole pixel area is checked up front, so the message can give the total need. The min
    // keeps the "left" count from wrapping when pixelOffset is already past the end.
    if (!in.fits(pixelOffset, pixelBytes))
        in.fail("bitmap pixel rows are truncated: " + std::to_string(width) + " x " +
                    std::to_string(rows) + " pixels need " + std::to_string(pixelBytes) +
                    " bytes, " + std::to_string(in.size() - std::min(in.size(), pixelOffset)) +
                    " are left",
                pixelOffset);

    dib.indices.resize(uint64_t{width} * rows);
    // Each row carries stride minus width fill bytes: a width of 10 gives 2 per row.
    dib.rowPadding.reserve(uint64_t{dib.rowStride - width} * rows);
    for (uint32_t stored = 0; stored < rows; ++stored) {
        const uint64_t rowOffset = pixelOffset + uint64_t{stored} * dib.rowStride;
        auto row = in.bytes(rowOffset, dib.rowStride, "bitmap row");
        // Maps stored order to top-first order. With 4 rows bottom-up, stored row 0 becomes y 3.
        const uint32_t y = dib.bottomUp ? rows - 1 - stored : stored;
        for (uint32_t x = 0; x < width; ++x) {
            // This check is what lets colour() index palette without a check of its own. The
            // reported offset is the position of the pixel's own byte.
            if (row[x] >= paletteSize)
                in.fail("pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                            ") uses colour " + std::to_string(row[x]) + " of a " +
                            std::to_string(paletteSize) + "-entry colour table",
                        rowOffset + x);
            dib.indices[uint64_t{y} * width + x] = row[x];
        }
        // The fill bytes are kept in stored order, not flipped like the pixels.
        dib.rowPadding.insert(dib.rowPadding.end(), row.begin() + width, row.end());
    }
    return dib;
}

} // namespace panelhost
