// The version resource reader over a resource encoded in the test.

#include "damage_case.h"
#include "image/pe_image.h"
#include "test_dll.h"

#include <gtest/gtest.h>

#include <functional>

namespace panelhost {
namespace {

using fixtures::put16;
using fixtures::put32;
using fixtures::versionBlockOffset;

// Type 16, name 1 and language 1033, as the test library lists its version resource.
Resource versionResource(std::vector<uint8_t> data) {
    return {16, 1, 1033, 0x4000, std::move(data)};
}

TEST(VersionInfo, ReadsFixedInfoStringsAndTranslations) {
    const VersionInfo v =
        parseVersionInfo(versionResource(fixtures::testVersionResource()), "test.gau");
    EXPECT_EQ(v.fileVersionMS, 0x00010002u);
    EXPECT_EQ(v.fileVersionLS, 0x00030004u);
    EXPECT_EQ(v.productVersionMS, 0x00050006u);
    EXPECT_EQ(v.productVersionLS, 0x00070008u);
    EXPECT_EQ(v.fileFlagsMask, 0x3Fu);
    EXPECT_EQ(v.fileFlags, 1u);
    EXPECT_EQ(v.fileOS, 0x40004u);
    EXPECT_EQ(v.fileType, 2u);
    EXPECT_EQ(v.fileSubtype, 3u);
    EXPECT_EQ(v.fileDateMS, 0x11u);
    EXPECT_EQ(v.fileDateLS, 0x22u);
    EXPECT_EQ(v.stringTableKeys, std::vector<std::string>{"040904b0"});
    const std::vector<std::pair<std::string, std::string>> strings = {
        {"CompanyName", "Test Works"}, {"ProductName", "Z\xC3\xBCrich \xE2\x9C\x88"}};
    EXPECT_EQ(v.strings, strings);
    const std::vector<std::pair<uint16_t, uint16_t>> translations = {{0x0409, 1200},
                                                                     {0x0407, 1252}};
    EXPECT_EQ(v.translations, translations);
}

using fixtures::Damage;

// Each case mutates a fresh encoding of the fixture and expects the parse to fail with its text.
// Offsets follow the block header of three 16-bit words (length, value length, type): byte 2 is
// the value length and byte 6 starts the key. The root key "VS_VERSION_INFO" ends at 6 + 16 × 2 =
// 38 bytes, padded to 40, where the fixed info's signature lies. The translation case's 6 bytes
// are one and a half 4-byte pairs.
const Damage kDamage[] = {
    {"empty", [](std::vector<uint8_t>& d) { d.clear(); },
     "version block length runs past the end of the data", 0},
    {"root longer than resource",
     [](std::vector<uint8_t>& d) { put16(d, 0, static_cast<uint16_t>(d.size() + 4)); },
     "runs past its parent", 0},
    {"root shorter than its header", [](std::vector<uint8_t>& d) { put16(d, 0, 4); },
     "version block length 4 is too short", 0},
    {"root key", [](std::vector<uint8_t>& d) { d[6] = 'X'; },
     "starts with key \"XS_VERSION_INFO\""},
    {"fixed info length", [](std::vector<uint8_t>& d) { put16(d, 2, 48); },
     "fixed file information is 48 bytes, not 52"},
    {"fixed info signature", [](std::vector<uint8_t>& d) { put32(d, 40, 0xFEEF04BC); },
     "signature 0xFEEF04BC", 40},
    {"child past its parent",
     [](std::vector<uint8_t>& d) { put16(d, versionBlockOffset(d, u"StringFileInfo"), 0x7000); },
     "version block length 28672 runs past its parent"},
    {"child too short",
     [](std::vector<uint8_t>& d) { put16(d, versionBlockOffset(d, u"VarFileInfo"), 2); },
     "too short for its own header"},
    {"key not terminated",
     [](std::vector<uint8_t>& d) {
         // Length 10 leaves 10 − 6 = 4 bytes of key, two characters of "Translation", so no
         // terminator fits.
         const size_t at = versionBlockOffset(d, u"Translation");
         put16(d, at, 10); // the block ends inside its key
     },
     "version block key is not terminated within its block"},
    {"string value too long",
     [](std::vector<uint8_t>& d) { put16(d, versionBlockOffset(d, u"CompanyName") + 2, 200); },
     "version string \"CompanyName\" value of 200 characters runs past its block"},
    {"translation not whole pairs",
     [](std::vector<uint8_t>& d) { put16(d, versionBlockOffset(d, u"Translation") + 2, 6); },
     "translation value of 6 bytes is not whole (language, code page) pairs"},
    {"unknown block",
     [](std::vector<uint8_t>& d) { d[versionBlockOffset(d, u"VarFileInfo") + 6] = 'W'; },
     "unknown block \"WarFileInfo\""},
};

class DamagedVersion : public testing::TestWithParam<Damage> {};

// Each run copies the fixture anew, so no case sees another's mutation.
TEST_P(DamagedVersion, GivesAnErrorNamingTheFault) {
    const Damage& damage = GetParam();
    std::vector<uint8_t> data = fixtures::testVersionResource();
    damage.apply(data);
    fixtures::expectDamageNamed(damage, "test.gau",
                                [&] { parseVersionInfo(versionResource(data), "test.gau"); });
}

// Case names become test names via testName, so "root key" runs as "root_key" and names must stay
// distinct after that mapping.
INSTANTIATE_TEST_SUITE_P(VersionInfo, DamagedVersion, testing::ValuesIn(kDamage),
                         [](const testing::TestParamInfo<Damage>& param) {
                             return fixtures::testName(param.param.name);
                         });

} // namespace
} // namespace panelhost
