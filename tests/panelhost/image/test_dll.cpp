/*
 * Builds byte fixtures for the image tests and the seed corpus: little-endian put/get helpers, a
 * UTF-16 version-resource encoder with a sample version tree, an 8-bit palette DIB maker, and
 * TestDll::build. build assembles a five-section 32-bit library with two exports, two relocations
 * and a resource tree. It embeds the outputs of makeDib and testVersionResource, so tests can
 * compare the resources the reader finds with fresh calls to those functions. The helpers index
 * with at(), so writing past the vector throws out_of_range instead of growing it, and tests
 * damage a built TestDll through them.
 */
#include "test_dll.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace panelhost::fixtures {

// Any character other than a letter or digit becomes '_', because gtest parameter names allow only
// alphanumerics and underscores.
std::string testName(std::string description) {
    for (char& c : description)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return description;
}

void put16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value) {
    bytes.at(offset) = static_cast<uint8_t>(value);
    bytes.at(offset + 1) = static_cast<uint8_t>(value >> 8);
}

void put32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
    put16(bytes, offset, static_cast<uint16_t>(value));
    put16(bytes, offset + 2, static_cast<uint16_t>(value >> 16));
}

uint32_t get32(const std::vector<uint8_t>& bytes, size_t offset) {
    // The top byte is widened to uint32_t before its 24-bit shift so the promoted int never shifts
    // into its sign bit; the three lower shifts fit in int.
    return bytes.at(offset) | bytes.at(offset + 1) << 8 | bytes.at(offset + 2) << 16 |
           static_cast<uint32_t>(bytes.at(offset + 3)) << 24;
}

namespace {

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) {
    out.insert(out.end(), more.begin(), more.end());
}
void append32(std::vector<uint8_t>& out, uint32_t value) {
    out.resize(out.size() + 4);
    put32(out, out.size() - 4, value);
}
void padTo4(std::vector<uint8_t>& out) {
    // Rounds the size up to a multiple of 4: 6 becomes 8, and 8 stays 8.
    out.resize((out.size() + 3) & ~size_t{3});
}

VersionNode text(const std::u16string& key, const std::u16string& value) {
    // A string node has type 1, and its value length counts UTF-16 units including the terminator:
    // "Test Works" has 10 characters, so 11.
    return {key, 1, static_cast<uint16_t>(value.size() + 1), utf16(value), {}};
}

} // namespace

// Little-endian UTF-16 with a terminating zero unit, so an empty string gives two zero bytes.
std::vector<uint8_t> utf16(const std::u16string& text) {
    std::vector<uint8_t> out;
    for (char16_t c : text) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// Writes the six-byte header (length, value length, type), the key, padding, the value, and then
// each child after padding to 4. The total length is patched in last, so it covers all children
// but not the padding a parent adds before the next sibling.
std::vector<uint8_t> encodeVersion(const VersionNode& node) {
    std::vector<uint8_t> out(6);
    put16(out, 2, node.valueLength);
    put16(out, 4, node.type);
    append(out, utf16(node.key));
    padTo4(out);
    append(out, node.value);
    for (const VersionNode& child : node.children) {
        padTo4(out);
        append(out, encodeVersion(child));
    }
    put16(out, 0, static_cast<uint16_t>(out.size()));
    return out;
}

std::vector<uint8_t> testVersionResource() {
    std::vector<uint8_t> fixed;
    for (uint32_t word : {0xFEEF04BDu, 0x00010000u, 0x00010002u, 0x00030004u, 0x00050006u,
                          0x00070008u, 0x3Fu, 0x1u, 0x40004u, 0x2u, 0x3u, 0x11u, 0x22u})
        append32(fixed, word);
    std::vector<uint8_t> translations;
    append32(translations, 0x04B00409);
    append32(translations, 0x04E40407);
    // 52 is the 13 words of the fixed part times 4 bytes.
    VersionNode root{u"VS_VERSION_INFO", 0, 52, fixed, {}};
    root.children.push_back(
        {u"StringFileInfo",
         1,
         0,
         {},
         {{u"040904b0",
           1,
           0,
           {},
           {text(u"CompanyName", u"Test Works"), text(u"ProductName", u"Z\u00fcrich \u2708")}}}});
    root.children.push_back({u"VarFileInfo", 1, 0, {}, {{u"Translation", 0, 8, translations, {}}}});
    return encodeVersion(root);
}

size_t versionBlockOffset(const std::vector<uint8_t>& data, const std::u16string& key) {
    std::vector<uint8_t> pattern = utf16(key);
    auto found = std::search(data.begin(), data.end(), pattern.begin(), pattern.end());
    if (found == data.end())
        throw std::logic_error("no such version block");
    // Subtracting 6 steps back over the three 16-bit header fields to the start of the block that
    // holds the key.
    return static_cast<size_t>(found - data.begin()) - 6;
}

// Writes a 40-byte header for an 8-bit image, then a palette of colorsUsed entries (256 when it is
// 0), then pixel rows padded to a multiple of 4 with fill. Width 3 gives stride 4, one fill byte
// per row.
std::vector<uint8_t> makeDib(int32_t width, int32_t height, uint32_t colorsUsed,
                             const std::function<uint8_t(int x, int y)>& pixel, uint8_t fill) {
    std::vector<uint8_t> out(40);
    put32(out, 0, 40);
    put32(out, 4, static_cast<uint32_t>(width));
    put32(out, 8, static_cast<uint32_t>(height));
    put16(out, 12, 1);
    put16(out, 14, 8);
    const int rows = height < 0 ? -height : height;
    const int stride = (width + 3) & ~3;
    put32(out, 20, static_cast<uint32_t>(stride * rows));
    put32(out, 24, 2834);
    put32(out, 28, 11810);
    put32(out, 32, colorsUsed);
    put32(out, 36, colorsUsed);
    const uint32_t entries = colorsUsed ? colorsUsed : 256;
    for (uint32_t i = 0; i < entries; ++i) // blue, green, red, reserved
        append(out, {static_cast<uint8_t>(i / 2), static_cast<uint8_t>(255 - i),
                     static_cast<uint8_t>(i), 0});
    for (int stored = 0; stored < rows; ++stored) {
        // A positive height stores the bottom row first: with 2 rows, stored row 0 holds y = 1.
        const int y = height > 0 ? rows - 1 - stored : stored;
        for (int x = 0; x < stride; ++x)
            out.push_back(x < width ? pixel(x, y) : fill);
    }
    return out;
}

TestDll TestDll::build() {
    TestDll dll;
    // The first 0xA0 bytes hold the tables and data entries at the k offsets; resource contents
    // are appended after them.
    std::vector<uint8_t> rsrc(0xA0);
    // Resource tree: root -> type -> identifier -> language -> data entry. Offsets with the
    // top bit set lead to another table.
    auto table = [&](size_t at, std::vector<std::pair<uint32_t, uint32_t>> entries) {
        put16(rsrc, at + 14, static_cast<uint16_t>(entries.size()));
        for (size_t i = 0; i < entries.size(); ++i) {
            put32(rsrc, at + 16 + 8 * i, entries[i].first);
            put32(rsrc, at + 20 + 8 * i, entries[i].second);
        }
    };
    table(kRootTable, {{2, 0x80000000 | kBitmapTypeTable}, {16, 0x80000000 | kVersionTypeTable}});
    table(kBitmapTypeTable, {{4096, 0x80000000 | kBitmapLanguageTable}});
    table(kVersionTypeTable, {{1, 0x80000000 | kVersionLanguageTable}});
    table(kBitmapLanguageTable, {{1033, kBitmapDataEntry}});
    table(kVersionLanguageTable, {{1033, kVersionDataEntry}});
    const std::vector<uint8_t> bitmap = makeDib(3, 2, 0, testPixel);
    const std::vector<uint8_t> version = testVersionResource();
    auto data = [&](size_t entry, const std::vector<uint8_t>& content) {
        padTo4(rsrc);
        // A data entry's RVA is the section RVA 0x4000 plus the content's offset after padding, so
        // each content starts 4-aligned.
        put32(rsrc, entry, static_cast<uint32_t>(0x4000 + rsrc.size()));
        put32(rsrc, entry + 4, static_cast<uint32_t>(content.size()));
        append(rsrc, content);
    };
    data(kBitmapDataEntry, bitmap);
    data(kVersionDataEntry, version);
    const uint32_t rsrcSize = static_cast<uint32_t>(rsrc.size());
    // .reloc sits at RVA 0x5000, so the resources must fit in the 0x1000 bytes from 0x4000.
    if (rsrcSize > 0x1000)
        throw std::logic_error("test resources outgrew their section");
    // The raw size is rounded up to the 0x200 file alignment, and the .reloc raw data follows
    // directly.
    const uint32_t rsrcRaw = (rsrcSize + 0x1FF) & ~0x1FFu;
    dll.relocations = kResources + rsrcRaw;

    std::vector<uint8_t>& b = dll.bytes;
    // The file ends 0x200 bytes after the relocation data, which is the .reloc raw size.
    b.assign(dll.relocations + 0x200, 0);
    // DOS header: signature and the offset of the PE header.
    b[0] = 'M';
    b[1] = 'Z';
    put32(b, 0x3C, kPeHeader);
    put32(b, kPeHeader, 0x00004550);
    put16(b, kCoffHeader, 0x14C);
    put16(b, kCoffHeader + 2, 5);
    put32(b, kCoffHeader + 4, 0x5EED);
    put16(b, kCoffHeader + 16, 224);
    put16(b, kCoffHeader + 18, 0x2102); // executable, 32-bit, library
    const size_t o = kOptionalHeader;
    put16(b, o, 0x10B);
    put32(b, o + 16, 0x1000); // entry point
    put32(b, o + 28, kBase);
    put32(b, o + 32, 0x1000); // section alignment
    put32(b, o + 36, 0x200);  // file alignment
    put32(b, o + 56, kImageSize);
    put32(b, o + 60, 0x200); // header size
    put16(b, o + 70, 0x0140);
    put32(b, o + 92, 16);
    put32(b, directory(0), 0x3000);
    put32(b, directory(0) + 4, 0x60);
    put32(b, directory(2), 0x4000);
    put32(b, directory(2) + 4, rsrcSize);
    put32(b, directory(5), 0x5000);
    // 24 bytes are the two 12-byte relocation blocks written at the end.
    put32(b, directory(5) + 4, 24);

    struct SectionRow {
        const char* name;
        uint32_t virtualAddress, virtualSize, rawOffset, rawSize, characteristics;
    };
    const SectionRow sections[] = {
        {".text", 0x1000, 0x10, kText, 0x200, 0x60000020},
        {".data", 0x2000, 0x100, kData, 0x200, 0xC0000040},
        {".edata", 0x3000, 0x60, kExports, 0x200, 0x40000040},
        {".rsrc", 0x4000, rsrcSize, kResources, rsrcRaw, 0x40000040},
        {".reloc", 0x5000, 24, static_cast<uint32_t>(dll.relocations), 0x200, 0x42000040},
    };
    for (int i = 0; i < 5; ++i) {
        const size_t at = sectionHeader(i);
        std::copy_n(sections[i].name, std::char_traits<char>::length(sections[i].name),
                    b.begin() + static_cast<long>(at));
        put32(b, at + 8, sections[i].virtualSize);
        put32(b, at + 12, sections[i].virtualAddress);
        put32(b, at + 16, sections[i].rawSize);
        put32(b, at + 20, sections[i].rawOffset);
        put32(b, at + 36, sections[i].characteristics);
    }

    // Bytes 1 to 4 after the A1 opcode are the absolute address 0x10002000, the word the
    // relocation at 0x1001 moves. With virtual size 0x10, anything past 0x1010 is zero once laid
    // out.
    const uint8_t code[] = {0xA1, 0x00, 0x20, 0x00, 0x10, 0xC3};
    std::copy(std::begin(code), std::end(code), b.begin() + kText);
    // The relocation at 0x2000 moves this pointer to 0x2008, the address exported as ImportTable.
    put32(b, kData, kBase + 0x2008);
    put32(b, kData + 4, 0x12345678);
    put32(b, kData + 8, 0x0F);

    const size_t e = kExports;
    put32(b, e + 12, 0x3000 + kExportLibraryName);
    put32(b, e + 16, 1);
    put32(b, e + 20, 2);
    put32(b, e + 24, 2);
    put32(b, e + 28, 0x3000 + kExportAddresses);
    put32(b, e + 32, 0x3000 + kExportNames);
    put32(b, e + 36, 0x3000 + kExportNameOrdinals);
    put32(b, e + kExportAddresses, 0x2008);     // ordinal 1: ImportTable
    put32(b, e + kExportAddresses + 4, 0x2000); // ordinal 2: Linkage
    // The name RVAs point 9 and 21 bytes past the library name, at ImportTable and Linkage in the
    // string copied below.
    put32(b, e + kExportNames, 0x3045);
    put32(b, e + kExportNames + 4, 0x3051);
    // Name ordinals index the address table from 0: name 0 uses slot 0 (ordinal 1), and name 1
    // uses slot 1.
    put16(b, e + kExportNameOrdinals, 0);
    put16(b, e + kExportNameOrdinals + 2, 1);
    const char names[] = "test.gau\0ImportTable\0Linkage";
    std::copy(std::begin(names), std::end(names), b.begin() + e + kExportLibraryName);

    std::copy(rsrc.begin(), rsrc.end(), b.begin() + kResources);

    const size_t r = dll.relocations;
    // Each block is page RVA, size 12 (an 8-byte header, one 2-byte entry, 2 padding bytes), then
    // an entry whose top four bits are type 3 and whose low twelve bits are the offset in the
    // page.
    put32(b, r, 0x1000);
    put32(b, r + 4, 12);
    put16(b, r + 8, 0x3001);
    put32(b, r + 12, 0x2000);
    put32(b, r + 16, 12);
    put16(b, r + 20, 0x3000);
    return dll;
}

} // namespace panelhost::fixtures
