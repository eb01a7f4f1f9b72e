// The built gauge modules of every toolchain, read as the host reads them. The module folders
// come in GAUGE_MODULE_DIRS as "toolchain=folder" pairs separated by commas.

#include "image/pe_image.h"
#include "test_dll.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

namespace panelhost {
namespace {

// One module file to read: the toolchain label and folder from GAUGE_MODULE_DIRS, one of the two
// gauge names, and the path of that gauge's .gau file in the folder.
struct Module {
    std::string toolchain, gauge;
    std::filesystem::path path;
};

// Each comma-separated piece that holds an '=' yields two modules, one per gauge name. For example
// "a=out/x,b=out/y" gives four paths, out/x/dualtach.gau through out/y/dualpres.gau. A piece
// without '=' is skipped. An unset or empty variable gives an empty list.
std::vector<Module> builtModules() {
    const char* dirs = std::getenv("GAUGE_MODULE_DIRS");
    std::vector<Module> modules;
    std::string list = dirs ? dirs : "";
    for (size_t start = 0; start < list.size();) {
        size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        const std::string pair = list.substr(start, end - start);
        const size_t equals = pair.find('=');
        if (equals != std::string::npos)
            for (const char* gauge : {"dualtach", "dualpres"})
                modules.push_back({pair.substr(0, equals), gauge,
                                   std::filesystem::path(pair.substr(equals + 1)) /
                                       (std::string(gauge) + ".gau")});
        // end + 1 steps over the comma. After the last piece, end is list.size(), so start passes
        // the end and the loop stops.
        start = end + 1;
    }
    return modules;
}

class BuiltModules : public testing::Test {
protected:
    // Every test here loops over the modules, so an empty list would pass without reading
    // anything. The assertion makes an unset or malformed variable fail instead.
    void SetUp() override {
        modules = builtModules();
        ASSERT_FALSE(modules.empty()) << "GAUGE_MODULE_DIRS names no module folder";
    }
    std::vector<Module> modules;
};

// Each module must be a DLL naming itself after its gauge and exporting exactly ImportTable as
// ordinal 1 and Linkage as ordinal 2, both in writable sections. It must also import nothing and
// have its entry point in an executable section.
TEST_F(BuiltModules, ExportTwoWritableRecordsAndImportNothing) {
    for (const Module& m : modules) {
        SCOPED_TRACE(m.path.string());
        const PeImage image = PeImage::fromFile(m.path);
        EXPECT_TRUE(image.isDll());
        EXPECT_EQ(image.exportLibraryName(), m.gauge + ".gau");
        ASSERT_EQ(image.exports().size(), 2u);
        const auto importTable = image.exportByOrdinal(1);
        const auto linkage = image.exportByOrdinal(2);
        ASSERT_TRUE(importTable && linkage);
        EXPECT_EQ(importTable->name, "ImportTable");
        EXPECT_EQ(linkage->name, "Linkage");
        // The name lookup and the ordinal lookup must reach the same address.
        EXPECT_EQ(image.exportByName("Linkage")->rva, linkage->rva);
        for (const Export& e : image.exports()) {
            const Section* section = image.sectionAt(e.rva);
            ASSERT_NE(section, nullptr) << e.name;
            EXPECT_TRUE(section->writable()) << e.name << " in " << section->name;
        }
        EXPECT_FALSE(image.hasImportDirectory());
        EXPECT_TRUE(image.importedLibraries().empty());
        const Section* entry = image.sectionAt(image.entryPointRva());
        ASSERT_NE(entry, nullptr);
        EXPECT_TRUE(entry->executable());
    }
}

// Lays each module out at its preferred base and at 0x00500000. The two results may differ only in
// the four-byte words listed as relocations, and each of those must move by exactly the base
// difference.
TEST_F(BuiltModules, LayOutElsewhereMovesExactlyTheRelocatedWords) {
    constexpr uint32_t kOtherBase = 0x00500000;
    for (const Module& m : modules) {
        SCOPED_TRACE(m.path.string());
        const PeImage image = PeImage::fromFile(m.path);
        ASSERT_FALSE(image.relocations().empty());
        ASSERT_NE(image.preferredBase(), kOtherBase);
        const std::vector<uint8_t> here = image.layOut(image.preferredBase());
        const std::vector<uint8_t> there = image.layOut(kOtherBase);
        ASSERT_EQ(here.size(), image.imageSize());
        ASSERT_EQ(there.size(), image.imageSize());
        // Unsigned arithmetic: if the preferred base lies above kOtherBase, delta wraps modulo
        // 2^32. The uint32_t sum in the expectation wraps the same way, so the check holds in
        // either direction.
        const uint32_t delta = kOtherBase - image.preferredBase();
        // Marks every byte covered by a relocated word, so the next loop can require all other
        // bytes to be identical in both layouts.
        std::vector<bool> relocated(here.size());
        for (uint32_t rva : image.relocations()) {
            EXPECT_EQ(fixtures::get32(there, rva), fixtures::get32(here, rva) + delta) << rva;
            for (uint32_t i = 0; i < 4; ++i)
                relocated[rva + i] = true;
        }
        for (size_t i = 0; i < here.size(); ++i)
            if (!relocated[i] && here[i] != there[i])
                ADD_FAILURE() << "unrelocated byte at " << i << " differs";

        // Linkage: module id 0x13, then the two module routines, which must be relocated
        // addresses inside the image.
        const uint32_t linkage = image.exportByName("Linkage")->rva;
        EXPECT_EQ(fixtures::get32(here, linkage), 0x13u);
        const std::set<uint32_t> fixups(image.relocations().begin(), image.relocations().end());
        // The words at offsets 4, 8 and 24 of the Linkage record must each be relocated and, less
        // the preferred base, fall inside the image. A value below the base wraps to a huge number
        // and fails the bound.
        for (uint32_t field : {linkage + 4, linkage + 8, linkage + 24}) {
            EXPECT_TRUE(fixups.count(field)) << "field at " << field;
            const uint32_t target = fixtures::get32(here, field) - image.preferredBase();
            EXPECT_LT(target, image.imageSize());
        }
    }
}

// The version resource (type 16, id 1) must have language 0x0409 and the fixed fields below. It
// must also have one string table keyed 040904b0 holding a non-empty CompanyName and a ProductName
// equal to the gauge name, then one translation pair.
TEST_F(BuiltModules, CarryTheVersionResource) {
    for (const Module& m : modules) {
        SCOPED_TRACE(m.path.string());
        const PeImage image = PeImage::fromFile(m.path);
        const Resource* resource = image.findResource(16, 1);
        ASSERT_NE(resource, nullptr);
        EXPECT_EQ(resource->language, 0x0409u);
        const VersionInfo v = parseVersionInfo(*resource, image.name());
        EXPECT_EQ(v.fileVersionMS, 0x00010000u);
        EXPECT_EQ(v.fileVersionLS, 0u);
        EXPECT_EQ(v.productVersionMS, 0x00010000u);
        EXPECT_EQ(v.productVersionLS, 0u);
        EXPECT_EQ(v.fileFlagsMask, 0x3Fu);
        EXPECT_EQ(v.fileFlags, 0u);
        EXPECT_EQ(v.fileOS, 0x00010004u);
        EXPECT_EQ(v.fileType, 1u);
        EXPECT_EQ(v.fileSubtype, 0u);
        EXPECT_EQ(v.fileDateMS, 0u);
        EXPECT_EQ(v.fileDateLS, 0u);
        EXPECT_EQ(v.stringTableKeys, std::vector<std::string>{"040904b0"});
        ASSERT_EQ(v.strings.size(), 2u);
        EXPECT_EQ(v.strings[0].first, "CompanyName");
        EXPECT_FALSE(v.strings[0].second.empty());
        EXPECT_EQ(v.strings[1], (std::pair<std::string, std::string>{"ProductName", m.gauge}));
        EXPECT_EQ(v.translations, (std::vector<std::pair<uint16_t, uint16_t>>{{0x0409, 0x04B0}}));
    }
}

// The bitmaps arrive separately; whatever bitmap a module carries must parse and be English.
TEST_F(BuiltModules, BitmapsTheyCarryParse) {
    for (const Module& m : modules) {
        SCOPED_TRACE(m.path.string());
        const PeImage image = PeImage::fromFile(m.path);
        // Only type-2 resources are checked, so a module carrying no bitmap passes.
        for (const Resource& r : image.resources())
            if (r.type == 2) {
                EXPECT_EQ(r.language, 1033u) << r.id;
                EXPECT_NO_THROW(parseDib(r.data, m.gauge + " bitmap " + std::to_string(r.id)));
            }
    }
}

} // namespace
} // namespace panelhost
