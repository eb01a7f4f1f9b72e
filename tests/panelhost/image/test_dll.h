#pragma once

// Small, readable fixtures built byte by byte: a PE32 library with exports, relocations and
// resources, a version resource and 8-bit bitmaps. Tests mutate them to make malformed files.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace panelhost::fixtures {

// A case description as a test name: letters and digits, the rest underscores.
std::string testName(std::string description);

void put16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value);
void put32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value);
uint32_t get32(const std::vector<uint8_t>& bytes, size_t offset);

// One node of a version resource: key, value and children, as the resource nests them.
struct VersionNode {
    std::u16string key;
    uint16_t type = 1;        // 1 text, 0 binary
    uint16_t valueLength = 0; // characters for text values, bytes for binary ones
    std::vector<uint8_t> value;
    std::vector<VersionNode> children;
};
std::vector<uint8_t> encodeVersion(const VersionNode& node);
std::vector<uint8_t> utf16(const std::u16string& text); // with the terminator

// The version resource of the test library: file version 1.2.3.4, product version 5.6.7.8,
// flags mask 0x3F, flags 1, OS 0x40004, type 2, subtype 3, date 0x11/0x22; one string table
// "040904b0" with CompanyName "Test Works" and ProductName "Zürich ✈"; translations
// (0x409, 1200) and (0x407, 1252).
std::vector<uint8_t> testVersionResource();
// Offset of the block whose key is `key` within an encoded version resource.
size_t versionBlockOffset(const std::vector<uint8_t>& data, const std::u16string& key);

// An 8-bit bitmap as a resource holds it; rows are stored bottom-up for a positive height.
// Palette entry i is (i, 255 - i, i / 2); row fill bytes are `fill`.
std::vector<uint8_t> makeDib(int32_t width, int32_t height, uint32_t colorsUsed,
                             const std::function<uint8_t(int x, int y)>& pixel, uint8_t fill = 0);
// The pixel pattern of the test library's bitmap: (x + 10 * y) for a 3 x 2 image.
inline uint8_t testPixel(int x, int y) {
    return static_cast<uint8_t>(x + 10 * y);
}

// A library "test.gau", preferred base 0x10000000, image size 0x6000, in five sections:
//   .text  0x1000: A1 00 20 00 10 C3  (mov eax, [0x10002000]; ret), fixup at 0x1001
//   .data  0x2000: 0x10002008 (fixup), 0x12345678, 0x0F; exports Linkage = 0x2000 and
//                  ImportTable = 0x2008 (ordinals 2 and 1, base 1)
//   .edata 0x3000: the export directory
//   .rsrc  0x4000: bitmap 2/4096/1033 (3 x 2, testPixel) and version 16/1/1033
//   .reloc 0x5000: pages 0x1000 and 0x2000, one fixup each
struct TestDll {
    std::vector<uint8_t> bytes;

    static constexpr uint32_t kBase = 0x10000000;
    static constexpr uint32_t kImageSize = 0x6000;
    // File offsets.
    static constexpr size_t kPeHeader = 0x40;
    static constexpr size_t kCoffHeader = kPeHeader + 4;
    static constexpr size_t kOptionalHeader = kCoffHeader + 20;
    static constexpr size_t kSectionTable = kOptionalHeader + 224;
    static constexpr size_t directory(int index) { return kOptionalHeader + 96 + 8 * index; }
    static constexpr size_t sectionHeader(int index) { return kSectionTable + 40 * index; }
    static constexpr size_t kText = 0x200, kData = 0x400, kExports = 0x600, kResources = 0x800;
    size_t relocations = 0; // after the resources, whose size varies
    // Offsets within the resource section.
    static constexpr size_t kRootTable = 0x00, kBitmapTypeTable = 0x20, kVersionTypeTable = 0x38,
                            kBitmapLanguageTable = 0x50, kVersionLanguageTable = 0x68,
                            kBitmapDataEntry = 0x80, kVersionDataEntry = 0x90;
    // Offsets within the export section.
    static constexpr size_t kExportAddresses = 0x28, kExportNames = 0x30,
                            kExportNameOrdinals = 0x38, kExportLibraryName = 0x3C;

    static TestDll build();
};

} // namespace panelhost::fixtures
