// The PE reader over a small library built in the test: what it reads from a well-formed file,
// and the error it gives for each kind of damage.

#include "image/pe_image.h"
#include "test_dll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace panelhost {
namespace {

using fixtures::get32;
using fixtures::put16;
using fixtures::put32;
using fixtures::TestDll;

// Every load uses the name "test.gau", which the Damaged test expects as the error's file and as
// the prefix of what().
PeImage load(std::vector<uint8_t> bytes) {
    return PeImage::fromBytes(std::move(bytes), "test.gau");
}

// Checks each header field, section, export, relocation and resource that the reader takes from
// the fixture produced by TestDll::build.
TEST(PeImage, ReadsTheTestLibrary) {
    const PeImage image = load(TestDll::build().bytes);
    EXPECT_TRUE(image.isDll());
    EXPECT_EQ(image.preferredBase(), TestDll::kBase);
    EXPECT_EQ(image.imageSize(), TestDll::kImageSize);
    EXPECT_EQ(image.headerSize(), 0x200u);
    EXPECT_EQ(image.entryPointRva(), 0x1000u);
    EXPECT_EQ(image.timeDateStamp(), 0x5EEDu);
    EXPECT_EQ(image.dllCharacteristics(), 0x0140);

    ASSERT_EQ(image.sections().size(), 5u);
    const Section& data = image.sections()[1];
    EXPECT_EQ(data.name, ".data");
    EXPECT_EQ(data.virtualAddress, 0x2000u);
    EXPECT_EQ(data.rawOffset, TestDll::kData);
    EXPECT_TRUE(data.readable() && data.writable() && !data.executable());
    EXPECT_TRUE(image.sections()[0].executable() && !image.sections()[0].writable());
    // .data starts at 0x2000 with virtual size 0x100, so 0x20FF is its last mapped byte.
    EXPECT_EQ(image.sectionAt(0x20FF), &data);
    EXPECT_EQ(image.sectionAt(0x2100), nullptr); // past the virtual size, before the next
    // The file offset is the section's raw offset plus the distance into the section: 0x2004 is 4
    // bytes into .data.
    EXPECT_EQ(image.fileOffsetOf(0x2004), TestDll::kData + 4);
    EXPECT_EQ(image.fileOffsetOf(0x2100), std::nullopt);

    EXPECT_EQ(image.exportLibraryName(), "test.gau");
    EXPECT_EQ(image.exportOrdinalBase(), 1u);
    ASSERT_EQ(image.exports().size(), 2u);
    EXPECT_EQ(image.exportByOrdinal(1)->name, "ImportTable");
    EXPECT_EQ(image.exportByOrdinal(1)->rva, 0x2008u);
    EXPECT_EQ(image.exportByName("Linkage")->ordinal, 2u);
    EXPECT_EQ(image.exportByName("Linkage")->rva, 0x2000u);
    // Name lookup is case-sensitive. Ordinal 3 lies past the two addresses counted from ordinal
    // base 1.
    EXPECT_FALSE(image.exportByName("linkage"));
    EXPECT_FALSE(image.exportByOrdinal(3));

    EXPECT_FALSE(image.hasImportDirectory());
    EXPECT_TRUE(image.importedLibraries().empty());
    // One entry from each of build's two blocks: page 0x1000 with offset 1, and page 0x2000 with
    // offset 0.
    EXPECT_EQ(image.relocations(), (std::vector<uint32_t>{0x1001, 0x2000}));

    ASSERT_EQ(image.resources().size(), 2u);
    const Resource* bitmap = image.findResource(2, 4096);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(bitmap->language, 1033u);
    EXPECT_EQ(bitmap->data, fixtures::makeDib(3, 2, 0, fixtures::testPixel));
    const Resource* version = image.findResource(16, 1);
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->data, fixtures::testVersionResource());
    EXPECT_EQ(image.findResource(2, 8192), nullptr);
}

// Each relocated word must equal its value at the preferred base plus (base − kBase). For example,
// at 0x00400000 the code operand 0x10002000 becomes 0x00402000, and the pointer 0x10002008 becomes
// 0x00402008.
TEST(PeImage, LayOutPlacesSectionsAndMovesEveryFixup) {
    const TestDll dll = TestDll::build();
    const PeImage image = load(dll.bytes);
    struct Case {
        uint32_t base;
        uint32_t code, pointer; // the relocated words at 0x1001 and 0x2000
    };
    for (const Case& c :
         {Case{TestDll::kBase, 0x10002000, 0x10002008}, Case{0x00400000, 0x00402000, 0x00402008},
          Case{0xFFFF0000 - 0x10000, 0xFFFE2000, 0xFFFE2008}}) {
        SCOPED_TRACE(c.base);
        const std::vector<uint8_t> mem = image.layOut(c.base);
        ASSERT_EQ(mem.size(), TestDll::kImageSize);
        EXPECT_EQ(get32(mem, 0x1001), c.code);
        EXPECT_EQ(get32(mem, 0x2000), c.pointer);
        EXPECT_EQ(get32(mem, 0x2004), 0x12345678u); // no fixup: unchanged
        EXPECT_EQ(mem[0x1005], 0xC3);
        EXPECT_EQ(mem[0x1010], 0); // past the virtual size: zero, though the file has bytes
        // The 0x200 header bytes are copied from the file unchanged, so the stored preferred base
        // is not rewritten.
        EXPECT_TRUE(std::equal(mem.begin(), mem.begin() + 0x200, dll.bytes.begin()));
    }
}

TEST(PeImage, LayOutRefusesBasesItCannotUse) {
    const TestDll dll = TestDll::build();
    std::vector<uint8_t> stripped = dll.bytes;
    // 0x2103 is build's 0x2102 with bit 0 set, which the expected message calls relocations
    // stripped.
    put16(stripped, TestDll::kCoffHeader + 18, 0x2103); // relocations stripped
    std::vector<uint8_t> large = dll.bytes;
    // With an image size of 0x20000, base 0xFFFF0000 would end past 4 GiB, since only 0x10000
    // bytes remain.
    put32(large, TestDll::kOptionalHeader + 56, 0x20000); // more than the last 64 KiB
    struct Case {
        std::vector<uint8_t> bytes;
        uint32_t base;
        const char* message;
    };
    const Case cases[] = {
        {large, 0xFFFF0000, "past 4 GiB"},
        {dll.bytes, 0x10001000, "not 64 KiB aligned"},
        {stripped, 0x20000000, "relocations stripped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const PeImage image = load(c.bytes);
        try {
            image.layOut(c.base);
            ADD_FAILURE() << "no error";
        } catch (const ImageError& error) {
            EXPECT_NE(error.reason().find(c.message), std::string::npos) << error.what();
        }
    }
    // A stripped image still lays out at its own preferred base, where no word has to move.
    EXPECT_NO_THROW(load(stripped).layOut(TestDll::kBase));
}

TEST(PeImage, ReadsImportDirectory) {
    TestDll dll = TestDll::build();
    // A descriptor at 0x2010 naming "HOST.DLL" at 0x2040, then an empty descriptor.
    put32(dll.bytes, TestDll::kData + 0x10 + 12, 0x2040);
    std::copy_n("HOST.DLL", 9, dll.bytes.begin() + TestDll::kData + 0x40);
    put32(dll.bytes, TestDll::directory(1), 0x2010);
    // directory(1) is the import entry; 40 bytes spans both 20-byte descriptors.
    put32(dll.bytes, TestDll::directory(1) + 4, 40);
    const PeImage withOne = load(dll.bytes);
    EXPECT_TRUE(withOne.hasImportDirectory());
    EXPECT_EQ(withOne.importedLibraries(), std::vector<std::string>{"HOST.DLL"});

    // The size does not bound the descriptors: they run to the null one.
    for (const uint32_t size : {0u, 20u}) {
        put32(dll.bytes, TestDll::directory(1) + 4, size);
        EXPECT_EQ(load(dll.bytes).importedLibraries(), std::vector<std::string>{"HOST.DLL"})
            << "directory size " << size;
    }

    // 0x2024 is where the zero descriptor begins, so the directory exists but names no library.
    put32(dll.bytes, TestDll::directory(1), 0x2024); // only the empty descriptor
    put32(dll.bytes, TestDll::directory(1) + 4, 20);
    const PeImage empty = load(dll.bytes);
    EXPECT_TRUE(empty.hasImportDirectory());
    EXPECT_TRUE(empty.importedLibraries().empty());
}

// The TLS directory and its callbacks, which the loader would run at load: read as addresses up to
// the null one; a list that runs off the image is an error.
TEST(PeImage, ReadsTheTlsDirectoryAndItsCallbacks) {
    TestDll dll = TestDll::build();
    EXPECT_FALSE(load(dll.bytes).tls());

    // The directory at 0x2010, its callback list at 0x2040: two callbacks, then null.
    put32(dll.bytes, TestDll::kData + 0x10 + 12, TestDll::kBase + 0x2040);
    put32(dll.bytes, TestDll::kData + 0x40, TestDll::kBase + 0x1000);
    put32(dll.bytes, TestDll::kData + 0x44, TestDll::kBase + 0x1003);
    put32(dll.bytes, TestDll::directory(9), 0x2010);
    put32(dll.bytes, TestDll::directory(9) + 4, 24);
    const PeImage image = load(dll.bytes);
    ASSERT_TRUE(image.tls());
    EXPECT_EQ(image.tls()->rva, 0x2010u);
    EXPECT_EQ(image.tls()->callbacks,
              (std::vector<uint32_t>{TestDll::kBase + 0x1000, TestDll::kBase + 0x1003}));

    // A list beyond the image, or below its base.
    for (const uint32_t list : {TestDll::kBase + TestDll::kImageSize, TestDll::kBase - 4}) {
        put32(dll.bytes, TestDll::kData + 0x10 + 12, list);
        EXPECT_THROW(load(dll.bytes), ImageError) << list;
    }
}

// Descriptors that never reach the null one end with the image, as an error.
TEST(PeImage, ImportDescriptorsWithoutANullEndAreAnError) {
    TestDll dll = TestDll::build();
    // The last bytes of the image: a descriptor whose name pointer has no room left.
    put32(dll.bytes, TestDll::directory(1), TestDll::kImageSize - 8);
    // With size 0 the directory size cannot be what rejects it. The error must come from walking
    // the descriptors to the end of the image.
    put32(dll.bytes, TestDll::directory(1) + 4, 0);
    EXPECT_THROW(load(dll.bytes), ImageError);
}

// One kind of damage: how to make it, what the error says and, where it is certain, where.
struct Damage {
    const char* name;
    std::function<void(TestDll&)> apply;
    const char* message;
    // Left empty where the place is uncertain; the test then checks only file and reason.
    std::optional<uint64_t> offset = {};
    // Lets gtest print a failing parameter by its name rather than as raw bytes.
    friend void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }
};

// File offsets of parts of the resource and relocation sections.
size_t rsrc(size_t offset) {
    // rsrc and exports turn an offset inside the .rsrc or .edata raw data into a file offset.
    return TestDll::kResources + offset;
}
size_t exports(size_t offset) {
    return TestDll::kExports + offset;
}

// Each entry damages a freshly built TestDll. The message is matched as a substring of reason(),
// so several entries give only its start, and the offset is the file offset of the field at fault.
const Damage kDamage[] = {
    // Truncation at each layer of the headers, and inside the section data.
    // Truncation at each layer of the headers, and inside the section data: the file is said
    // to be cut short, with the size the cut part needs.
    {"empty file", [](TestDll& d) { d.bytes.clear(); },
     "truncated: the DOS header needs 64 bytes, the file has 0", 0},
    {"cut in DOS header", [](TestDll& d) { d.bytes.resize(0x30); },
     "truncated: the DOS header needs 64 bytes, the file has 48"},
    {"cut in COFF header", [](TestDll& d) { d.bytes.resize(0x50); },
     "truncated: the PE header at 0x40 needs 88 bytes, the file has 80", 0x3C},
    {"cut in optional header", [](TestDll& d) { d.bytes.resize(0x100); },
     "truncated: the optional header needs 312 bytes, the file has 256", TestDll::kOptionalHeader},
    {"cut in section table", [](TestDll& d) { d.bytes.resize(0x180); },
     "truncated: the section table needs 512 bytes, the file has 384", TestDll::kSectionTable},
    {"cut in headers",
     [](TestDll& d) {
         // A header size of 0x400 (1024) with the file cut at 0x300 (768) leaves the header area
         // short. The error is reported at the header-size field itself.
         put32(d.bytes, TestDll::kOptionalHeader + 60, 0x400);
         d.bytes.resize(0x300);
     },
     "truncated: the header area needs 1024 bytes, the file has 768",
     TestDll::kOptionalHeader + 60},
    {"cut in first section", [](TestDll& d) { d.bytes.resize(0x300); },
     "truncated: section 1 (.text) needs 1024 bytes, the file has 768 (raw data 0x200 + 0x200)",
     TestDll::sectionHeader(0) + 16},
    {"last byte missing", [](TestDll& d) { d.bytes.pop_back(); }, "truncated: section 5 (.reloc)",
     TestDll::sectionHeader(4) + 16},
    // Headers.
    {"bad DOS signature", [](TestDll& d) { d.bytes[1] = 'X'; }, "no DOS signature", 0},
    {"PE offset out of range", [](TestDll& d) { put32(d.bytes, 0x3C, 0x10000); },
     "truncated: the PE header at 0x10000 needs 65560 bytes", 0x3C},
    {"bad PE signature", [](TestDll& d) { d.bytes[TestDll::kPeHeader + 1] = 'X'; },
     "no PE signature", TestDll::kPeHeader},
    {"64-bit machine", [](TestDll& d) { put16(d.bytes, TestDll::kCoffHeader, 0x8664); },
     "machine 0x8664 is not 32-bit x86"},
    {"no sections", [](TestDll& d) { put16(d.bytes, TestDll::kCoffHeader + 2, 0); },
     "0 sections; expected 1 to 96"},
    {"too many sections", [](TestDll& d) { put16(d.bytes, TestDll::kCoffHeader + 2, 0xFFFF); },
     "65535 sections"},
    {"PE32+ optional header", [](TestDll& d) { put16(d.bytes, TestDll::kOptionalHeader, 0x20B); },
     "optional header magic 0x20B is not PE32", TestDll::kOptionalHeader},
    {"optional header too small", [](TestDll& d) { put16(d.bytes, TestDll::kCoffHeader + 16, 64); },
     "optional header size 64 is too small"},
    {"too many directories", [](TestDll& d) { put32(d.bytes, TestDll::kOptionalHeader + 92, 17); },
     "17 data directories do not fit"},
    {"odd file alignment", [](TestDll& d) { put32(d.bytes, TestDll::kOptionalHeader + 36, 0x300); },
     "file alignment 0x300 is not a power of two"},
    {"huge image size",
     [](TestDll& d) { put32(d.bytes, TestDll::kOptionalHeader + 56, 0xFFFFF000); },
     "image size 0xFFFFF000 is 0 or exceeds the limit"},
    {"header size short of section table",
     [](TestDll& d) { put32(d.bytes, TestDll::kOptionalHeader + 60, 0x100); },
     "header size 0x100 does not cover the section table, which ends at 0x200"},
    {"header size beyond image",
     [](TestDll& d) { put32(d.bytes, TestDll::kOptionalHeader + 60, 0x7000); },
     "header size 0x7000 exceeds the image size 0x6000"},
    {"entry point outside image",
     [](TestDll& d) { put32(d.bytes, TestDll::kOptionalHeader + 16, 0x6000); },
     "entry point RVA 0x6000 lies outside the image"},
    // Sections.
    {"raw data past end of file",
     [](TestDll& d) { put32(d.bytes, TestDll::sectionHeader(1) + 20, 0x100000); },
     "truncated: section 2 (.data) needs 1049088 bytes, the file has 4608 (raw data 0x100000 + "
     "0x200)",
     TestDll::sectionHeader(1) + 16},
    {"raw size wraps around",
     [](TestDll& d) { put32(d.bytes, TestDll::sectionHeader(1) + 16, 0xFFFFFF00); },
     "truncated: section 2 (.data) needs 4294968064 bytes"},
    {"overlapping sections",
     [](TestDll& d) { put32(d.bytes, TestDll::sectionHeader(1) + 12, 0x1000); },
     "section 2 (.data) at 0x1000 overlaps section 1 (.text)", TestDll::sectionHeader(1) + 12},
    {"section over the headers",
     [](TestDll& d) { put32(d.bytes, TestDll::sectionHeader(0) + 12, 0); }, "overlaps the headers"},
    {"oversized section", [](TestDll& d) { put32(d.bytes, TestDll::sectionHeader(4) + 8, 0x1001); },
     "section 5 (.reloc) of size 0x1001 at 0x5000 is empty or ends beyond the image size"},
    {"unaligned section",
     [](TestDll& d) { put32(d.bytes, TestDll::sectionHeader(2) + 12, 0x3200); },
     "section 3 (.edata) address 0x3200 is not aligned"},
    // Exports.
    {"export directory out of range",
     [](TestDll& d) { put32(d.bytes, TestDll::directory(0), 0x5FF0); },
     "export directory (RVA 0x5FF0, 0x60 bytes) lies outside the image", TestDll::directory(0)},
    {"export directory too small",
     [](TestDll& d) { put32(d.bytes, TestDll::directory(0) + 4, 39); },
     "export directory of 39 bytes is smaller than its 40-byte header"},
    {"export count beyond directory", [](TestDll& d) { put32(d.bytes, exports(20), 0x40000000); },
     "export directory lists 1073741824 addresses and 2 names, more than its 96 bytes",
     exports(20)},
    {"more names than addresses", [](TestDll& d) { put32(d.bytes, exports(24), 3); },
     "names 3 exports but has 2 addresses"},
    {"name pointer out of range",
     [](TestDll& d) { put32(d.bytes, exports(TestDll::kExportNames + 4), 0x7FFFFFFF); },
     "export name 1 RVA 0x7FFFFFFF lies outside the image", exports(TestDll::kExportNames + 4)},
    {"name table out of range", [](TestDll& d) { put32(d.bytes, exports(32), 0x5FFE); },
     "export name 0 pointer lies outside the image"},
    {"library name unterminated",
     [](TestDll& d) {
         // Widening .data's virtual size to 0x200 and filling 0x1C0 bytes from RVA 0x2040 with 'A'
         // leaves no terminator. The reader gives up at 256 bytes, well inside the fill.
         put32(d.bytes, TestDll::sectionHeader(1) + 8, 0x200);
         std::fill_n(d.bytes.begin() + TestDll::kData + 0x40, 0x1C0, 'A');
         // exports(12) is the export directory's library-name RVA field.
         put32(d.bytes, exports(12), 0x2040);
     },
     "export library name at RVA 0x2040 is not terminated within 256 bytes", exports(12)},
    {"name ordinal past the addresses",
     [](TestDll& d) { put16(d.bytes, exports(TestDll::kExportNameOrdinals), 5); },
     "export name 0 \"ImportTable\" refers to address slot 5 of 2"},
    {"export address out of range",
     [](TestDll& d) { put32(d.bytes, exports(TestDll::kExportAddresses), 0x100000); },
     "export ordinal 1 address 0x100000 lies outside the image",
     exports(TestDll::kExportAddresses)},
    {"ordinals past 65535", [](TestDll& d) { put32(d.bytes, exports(16), 0xFFFF); },
     "export ordinals from 65535 for 2 addresses exceed 65535"},
    // Relocations.
    {"relocation block too small", [](TestDll& d) { put32(d.bytes, d.relocations + 4, 6); },
     "relocation block size 6 is not an even size from 8"},
    {"relocation block past directory",
     [](TestDll& d) { put32(d.bytes, d.relocations + 16, 0x1000); },
     "relocation block size 4096 is not an even size from 8 to the 12 bytes left"},
    {"odd relocation block", [](TestDll& d) { put32(d.bytes, d.relocations + 4, 11); },
     "relocation block size 11"},
    {"partial relocation block", [](TestDll& d) { put32(d.bytes, TestDll::directory(5) + 4, 28); },
     "relocation directory ends in a partial block of 4 bytes"},
    {"relocation page outside image", [](TestDll& d) { put32(d.bytes, d.relocations, 0x80000000); },
     "relocation block page 0x80000000 lies outside the image"},
    {"relocation past image end",
     [](TestDll& d) {
         // Page 0x5000 plus the offset 0xFFE in entry 0x3FFE puts the word at 0x5FFE, so its last
         // two bytes fall past the 0x6000-byte image.
         put32(d.bytes, d.relocations, 0x5000);
         put16(d.bytes, d.relocations + 8, 0x3FFE);
     },
     "relocation at 0x5FFE runs past the end of the image"},
    {"64-bit relocation", [](TestDll& d) { put16(d.bytes, d.relocations + 8, 0xA001); },
     "relocation type 10 at 0x1001 is not supported"},
    {"relocation listed twice",
     [](TestDll& d) {
         // The second block is moved to page 0x1000 with entry 0x3001, so it repeats the first
         // block's word at 0x1001.
         put32(d.bytes, d.relocations + 12, 0x1000);
         put16(d.bytes, d.relocations + 20, 0x3001);
     },
     "relocation at 0x1001 is listed twice"},
    {"overlapping relocations", [](TestDll& d) { put16(d.bytes, d.relocations + 10, 0x3003); },
     "relocations at 0x1001 and 0x1003 overlap"},
    // Resources.
    {"resource directory loop",
     [](TestDll& d) { put32(d.bytes, rsrc(TestDll::kRootTable + 20), 0x80000000); },
     "resource directory loop: the table at resource offset 0x0 is reached twice",
     rsrc(TestDll::kRootTable + 20)},
    {"resource tree too deep",
     [](TestDll& d) {
         // The bitmap's language entry now leads, top bit set, to the version language table,
         // adding a level below the language level.
         put32(d.bytes, rsrc(TestDll::kBitmapLanguageTable + 20),
               0x80000000 | TestDll::kVersionLanguageTable);
     },
     "resource entry 1033 at the language level leads to another table",
     rsrc(TestDll::kBitmapLanguageTable + 20)},
    {"resource tree too shallow",
     [](TestDll& d) { put32(d.bytes, rsrc(TestDll::kRootTable + 20), TestDll::kBitmapDataEntry); },
     "resource entry 2 at level 1 leads to data"},
    {"resource table out of range",
     [](TestDll& d) { put32(d.bytes, rsrc(TestDll::kRootTable + 28), 0xFFFFFFF0); },
     "resource table at resource offset 0x7FFFFFF0 lies outside the resource directory",
     rsrc(TestDll::kRootTable + 28)},
    {"resource entry count too large",
     [](TestDll& d) { put16(d.bytes, rsrc(TestDll::kRootTable + 14), 0xFFFF); },
     "resource table lists 65535 entries, past the end of the resource directory"},
    {"resource data entry out of range",
     [](TestDll& d) { put32(d.bytes, rsrc(TestDll::kVersionLanguageTable + 20), 0x7FFFFFFF); },
     "resource data entry at resource offset 0x7FFFFFFF lies outside"},
    {"resource data out of range",
     [](TestDll& d) { put32(d.bytes, rsrc(TestDll::kBitmapDataEntry + 4), 0x10000); },
     "resource 2/4096/1033 data (RVA 0x40A0, 0x10000 bytes) lies outside the image",
     rsrc(TestDll::kBitmapDataEntry)},
    {"resource directory out of range",
     [](TestDll& d) { put32(d.bytes, TestDll::directory(2) + 4, 0x7FFFFFFF); },
     "resource directory (RVA 0x4000, 0x7FFFFFFF bytes) lies outside the image"},
};

class Damaged : public testing::TestWithParam<Damage> {};

// For each damage, loading must throw ImageError naming test.gau, with a reason containing the
// message and, where given, the exact offset.
TEST_P(Damaged, GivesAnErrorNamingFileFaultAndPlace) {
    const Damage& damage = GetParam();
    TestDll dll = TestDll::build();
    damage.apply(dll);
    try {
        load(dll.bytes);
        FAIL() << "no error for: " << damage.name;
    } catch (const ImageError& error) {
        EXPECT_EQ(error.file(), "test.gau");
        EXPECT_NE(error.reason().find(damage.message), std::string::npos) << error.what();
        if (damage.offset) {
            EXPECT_EQ(error.offset(), damage.offset) << error.what();
        }
        // rfind at position 0 succeeds only if what() starts with "test.gau: ".
        EXPECT_EQ(std::string(error.what()).rfind("test.gau: ", 0), 0u);
    }
}

// Test names come from damage names through testName; for example "cut in DOS header" becomes
// cut_in_DOS_header.
INSTANTIATE_TEST_SUITE_P(PeImage, Damaged, testing::ValuesIn(kDamage),
                         [](const testing::TestParamInfo<Damage>& param) {
                             return fixtures::testName(param.param.name);
                         });

TEST(ImageError, WritesFileReasonAndOffset) {
    // The offset is written in hex with uppercase digits. Without an offset, no parenthesis is
    // added.
    EXPECT_STREQ(ImageError("a.gau", "bad thing", 0x1A4).what(), "a.gau: bad thing (offset 0x1A4)");
    EXPECT_STREQ(ImageError("a.gau", "bad thing").what(), "a.gau: bad thing");
}

// The path does not exist, so fromFile must fail with that path as the error's file.
TEST(PeImage, FromFileReportsAMissingFile) {
    try {
        PeImage::fromFile("/nonexistent/missing.gau");
        FAIL() << "no error";
    } catch (const ImageError& error) {
        EXPECT_EQ(error.file(), "/nonexistent/missing.gau");
        EXPECT_NE(error.reason().find("cannot read the file"), std::string::npos);
    }
}

} // namespace
} // namespace panelhost
