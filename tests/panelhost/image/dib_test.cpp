// The bitmap reader over bitmaps built in the test: row order, fill, colour table, errors.

#include "damage_case.h"
#include "image/dib.h"
#include "image/image_error.h"
#include "test_dll.h"

#include <gtest/gtest.h>

#include <functional>

namespace panelhost {
namespace {

using fixtures::makeDib;
using fixtures::put16;
using fixtures::put32;

// Neighbouring pixels get different values (7 apart across, 31 apart down), so a swapped row or
// column shows up; for example, pattern(2, 1) is 14 + 31 + 1 = 46.
uint8_t pattern(int x, int y) {
    return static_cast<uint8_t>(7 * x + 31 * y + 1);
}

// The stride is the width rounded up to a multiple of 4 (5 becomes 8). A negative height means the
// rows are stored top first, and that case must read the same as the bottom-up one.
TEST(Dib, ReadsRowsTopFirstWhateverTheStorageOrder) {
    struct Case {
        int32_t width, height;
        uint32_t stride;
    };
    // Widths on either side of the 4-byte row boundary, both storage orders.
    for (const Case& c : {Case{1, 3, 4}, Case{3, 2, 4}, Case{4, 2, 4}, Case{5, 3, 8},
                          Case{3, -2, 4}, Case{5, -3, 8}}) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        const Dib dib = parseDib(makeDib(c.width, c.height, 0, pattern, 0xAB), "bitmap");
        const int rows = std::abs(c.height);
        EXPECT_EQ(dib.width, c.width);
        EXPECT_EQ(dib.height, c.height);
        EXPECT_EQ(dib.bottomUp, c.height > 0);
        EXPECT_EQ(dib.rowStride, c.stride);
        // The indices hold width × |height| bytes with no fill, row 0 at the top, so at(x, y) and
        // indices[y * width + x] must agree.
        ASSERT_EQ(dib.indices.size(), static_cast<size_t>(c.width * rows));
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < c.width; ++x) {
                EXPECT_EQ(dib.at(x, y), pattern(x, y)) << x << ", " << y;
                EXPECT_EQ(dib.indices[static_cast<size_t>(y * c.width + x)], pattern(x, y));
            }
        // The fill bytes come back as stored, so a caller can see they are not zero.
        EXPECT_EQ(dib.rowPadding, std::vector<uint8_t>((c.stride - c.width) * rows, 0xAB));
    }
}

TEST(Dib, ReadsHeaderAndColourTable) {
    const Dib dib = parseDib(makeDib(3, 2, 0, pattern), "bitmap");
    EXPECT_EQ(dib.headerSize, 40u);
    EXPECT_EQ(dib.planes, 1);
    EXPECT_EQ(dib.bitsPerPixel, 8);
    EXPECT_EQ(dib.compression, 0u);
    // 8 bytes is a stride of 4 times 2 rows.
    EXPECT_EQ(dib.imageSize, 8u);
    EXPECT_EQ(dib.xPelsPerMeter, 2834);
    EXPECT_EQ(dib.yPelsPerMeter, 11810);
    EXPECT_EQ(dib.colorsUsed, 0u);
    ASSERT_EQ(dib.palette.size(), 256u);
    // Stored blue, green, red: entry i is (i, 255 - i, i / 2).
    EXPECT_EQ(dib.palette[0], (Rgb{0, 255, 0}));
    // Entry 200 is red 200, green 255 - 200 = 55 and blue 200 / 2 = 100.
    EXPECT_EQ(dib.palette[200], (Rgb{200, 55, 100}));
    EXPECT_EQ(dib.colour(2, 1), (Rgb{pattern(2, 1), static_cast<uint8_t>(255 - pattern(2, 1)),
                                     static_cast<uint8_t>(pattern(2, 1) / 2)}));

    // A colour count of 16 gives a 16-entry table, while 0 above gives 256 entries.
    const Dib small = parseDib(makeDib(2, 2, 16, [](int x, int y) { return x + 2 * y; }), "b");
    EXPECT_EQ(small.palette.size(), 16u);
    // Pixel (1, 1) holds index 1 + 2 = 3, which is (3, 252, 1).
    EXPECT_EQ(small.colour(1, 1), (Rgb{3, 252, 1}));
}

// Each of the four sides is tested once: x below 0, x at the width, y at the row count, and y
// below 0.
TEST(Dib, AtRefusesPixelsOutsideTheBitmap) {
    const Dib dib = parseDib(makeDib(3, 2, 0, pattern), "bitmap");
    for (auto [x, y] : {std::pair{-1, 0}, {3, 0}, {0, 2}, {0, -1}})
        EXPECT_THROW(dib.at(x, y), std::out_of_range) << x << ", " << y;
}

using fixtures::Damage;

// Each case damages a 3 x 2 bitmap: a 40-byte header, a 1024-byte table at offset 40, then 8 pixel
// bytes at 1064. Width is at offset 4, height at 8, planes at 12, bits at 14, compression at 16,
// image size at 20, colours at 32. Only cases with an offset have it checked.
const Damage kDamage[] = {
    {"header cut", [](std::vector<uint8_t>& d) { d.resize(20); },
     "bitmap header of 40 bytes runs past the end of the data", 0},
    {"core header", [](std::vector<uint8_t>& d) { put32(d, 0, 12); },
     "bitmap header size 12 is not that of an information header", 0},
    {"zero width", [](std::vector<uint8_t>& d) { put32(d, 4, 0); }, "bitmap width 0", 4},
    {"negative width", [](std::vector<uint8_t>& d) { put32(d, 4, 0xFFFFFFFF); }, "bitmap width -1"},
    {"zero height", [](std::vector<uint8_t>& d) { put32(d, 8, 0); }, "bitmap height 0", 8},
    {"most negative height", [](std::vector<uint8_t>& d) { put32(d, 8, 0x80000000); },
     "bitmap height -2147483648"},
    {"two planes", [](std::vector<uint8_t>& d) { put16(d, 12, 2); }, "2 planes, not 1"},
    {"4 bits per pixel", [](std::vector<uint8_t>& d) { put16(d, 14, 4); },
     "4 bits per pixel; only 8-bit bitmaps are supported", 14},
    {"24 bits per pixel", [](std::vector<uint8_t>& d) { put16(d, 14, 24); },
     "24 bits per pixel; only 8-bit"},
    {"run-length compressed", [](std::vector<uint8_t>& d) { put32(d, 16, 1); },
     "compression 1; only uncompressed (BI_RGB) bitmaps are supported", 16},
    {"image size too small", [](std::vector<uint8_t>& d) { put32(d, 20, 4); },
     "image size 4 is less than the 8 bytes its rows take"},
    {"too many colours", [](std::vector<uint8_t>& d) { put32(d, 32, 257); }, "claims 257 colours"},
    {"colour table cut", [](std::vector<uint8_t>& d) { d.resize(40 + 1000); },
     "bitmap colour table runs past the end of the data", 40},
    {"pixels cut", [](std::vector<uint8_t>& d) { d.pop_back(); },
     "bitmap pixel rows are truncated: 3 x 2 pixels need 8 bytes, 7 are left", 40 + 1024},
    {"height past the data",
     [](std::vector<uint8_t>& d) {
         // At 16384 rows of stride 4 the rows need 65536 bytes. Setting the image size to 0 keeps
         // the size check from firing, so the pixel-data check is the one that reports.
         put32(d, 8, 16384);
         put32(d, 20, 0); // an image size of 0 is allowed for uncompressed rows
     },
     "3 x 16384 pixels need 65536 bytes, 8 are left"},
    {"index past a short colour table",
     [](std::vector<uint8_t>& d) {
         // Entry 16 (blue 8, green 239, red 16) now starts the bottom row.
         put32(d, 32, 16);
     },
     "pixel (1, 1) uses colour 239 of a 16-entry colour table", 40 + 64 + 1},
};

class DamagedDib : public testing::TestWithParam<Damage> {};

// The file name passed to parseDib must come back in the error unchanged.
TEST_P(DamagedDib, GivesAnErrorNamingTheFault) {
    const Damage& damage = GetParam();
    std::vector<uint8_t> data = makeDib(3, 2, 0, pattern);
    damage.apply(data);
    fixtures::expectDamageNamed(damage, "bitmap 4096", [&] { parseDib(data, "bitmap 4096"); });
}

INSTANTIATE_TEST_SUITE_P(Dib, DamagedDib, testing::ValuesIn(kDamage),
                         [](const testing::TestParamInfo<Damage>& param) {
                             return fixtures::testName(param.param.name);
                         });

} // namespace
} // namespace panelhost
