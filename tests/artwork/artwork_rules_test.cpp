// The bitmaps as both toolchains built them into the modules, measured through the image layer:
// every artwork rule holds, the needle is one image in all modules, and a broken bitmap fails
// the rule that it breaks.
#include "artwork/artwork_rules.h"
#include "image/pe_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace panelhost {
namespace {

namespace fs = std::filesystem;

// "toolchain=folder" pairs joined by commas: the build's GAUGE_MODULE_DIRS, compiled in so that
// test discovery sees the same modules as the test run; the environment variable may name others.
std::map<std::string, fs::path> moduleDirs() {
    std::map<std::string, fs::path> dirs;
    const char* env = std::getenv("GAUGE_MODULE_DIRS");
    std::stringstream list(env ? env : GAUGE_MODULE_DIRS_BUILT);
    std::string pair;
    while (std::getline(list, pair, ',')) {
        const auto eq = pair.find('=');
        if (eq != std::string::npos) {
            dirs[pair.substr(0, eq)] = pair.substr(eq + 1);
        }
    }
    return dirs;
}

struct Module {
    std::string toolchain;
    std::string gauge;
    fs::path path;
};

void PrintTo(const Module& m, std::ostream* out) {
    *out << m.path;
}

std::vector<Module> builtModules() {
    std::vector<Module> modules;
    for (const auto& [toolchain, dir] : moduleDirs()) {
        for (const char* gauge : {"dualtach", "dualpres"}) {
            modules.push_back({toolchain, gauge, dir / (std::string(gauge) + ".gau")});
        }
    }
    return modules;
}

std::vector<uint8_t> readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const ArtworkFinding* findingFor(const std::vector<ArtworkFinding>& findings,
                                 const std::string& rule) {
    const auto it = std::find_if(findings.begin(), findings.end(),
                                 [&](const ArtworkFinding& f) { return f.rule == rule; });
    return it == findings.end() ? nullptr : &*it;
}

class BuiltModule : public testing::TestWithParam<Module> {};

// Every rule, measured from the module as built; the details (line-up per mark among them) go
// to the test output for the record.
TEST_P(BuiltModule, KeepsEveryArtworkRule) {
    const Module& m = GetParam();
    ASSERT_TRUE(fs::exists(m.path)) << m.path << " is not built";
    const PeImage image = PeImage::fromFile(m.path);
    const std::vector<ArtworkFinding> findings = checkArtwork(image, m.gauge);
    ASSERT_GE(findings.size(), 20u);
    for (const ArtworkFinding& f : findings) {
        std::cout << "    [" << (f.passed ? "pass" : "FAIL") << "] " << f.rule << ": " << f.detail
                  << "\n";
        EXPECT_TRUE(f.passed) << f.rule << ": " << f.detail;
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, BuiltModule, testing::ValuesIn(builtModules()),
                         [](const testing::TestParamInfo<Module>& info) {
                             return info.param.toolchain + "_" + info.param.gauge;
                         });

// The needle is one image, byte for byte, in every module; each gauge has its own dial, the same
// from both toolchains.
TEST(BuiltModules, ShareOneNeedleAndDifferInTheirDials) {
    const std::vector<Module> modules = builtModules();
    ASSERT_FALSE(modules.empty()) << "GAUGE_MODULE_DIRS names no module folder";
    std::map<std::string, std::vector<uint8_t>> dials;
    std::vector<uint8_t> needle;
    for (const Module& m : modules) {
        const PeImage image = PeImage::fromFile(m.path);
        const Resource* n = image.findResource(2, 8192);
        const Resource* d = image.findResource(2, 4096);
        ASSERT_TRUE(n && d) << m.path;
        if (needle.empty()) {
            needle = n->data;
        }
        EXPECT_EQ(n->data, needle) << m.path << ": needle differs";
        auto [it, inserted] = dials.emplace(m.gauge, d->data);
        EXPECT_TRUE(inserted || it->second == d->data) << m.path << ": dial differs by toolchain";
    }
    ASSERT_EQ(dials.size(), 2u);
    EXPECT_NE(dials["dualtach"], dials["dualpres"]);
}

// Built with the default configuration, every module carries the committed bitmaps: the
// resource is the file less its 14-byte file header.
TEST(BuiltModules, CarryTheCommittedBitmaps) {
    const fs::path source = ARTWORK_SOURCE_DIR;
    const std::vector<Module> modules = builtModules();
    ASSERT_FALSE(modules.empty()) << "GAUGE_MODULE_DIRS names no module folder";
    for (const Module& m : modules) {
        const PeImage image = PeImage::fromFile(m.path);
        for (const auto& [id, file] : {std::pair{4096u, source / m.gauge / "dial.bmp"},
                                       std::pair{8192u, source / "frame" / "needle.bmp"}}) {
            const std::vector<uint8_t> bytes = readBytes(file);
            ASSERT_GT(bytes.size(), 14u) << file;
            const Resource* resource = image.findResource(2, id);
            ASSERT_NE(resource, nullptr) << m.path << " has no bitmap " << id;
            EXPECT_TRUE(std::equal(resource->data.begin(), resource->data.end(), bytes.begin() + 14,
                                   bytes.end()))
                << m.path << ": bitmap " << id << " is not " << file
                << " (configured with a bitmap of its own?)";
        }
    }
}

// A module whose bitmap was altered after the build: `edit` changes the bytes of one resource.
struct Breakage {
    std::string name;
    std::string gauge;
    uint32_t resource;
    std::function<void(uint8_t* dib)> edit;
    std::string brokenRule;
};

void PrintTo(const Breakage& b, std::ostream* out) {
    *out << b.name;
}

void setPixel(uint8_t* dib, int width, int height, int x, int y, uint8_t index) {
    const int stride = (width + 3) & ~3;
    dib[40 + 1024 + static_cast<std::size_t>(height - 1 - y) * stride + x] = index;
}

void setDialPixel(uint8_t* dib, int x, int y, uint8_t index) {
    setPixel(dib, 302, 302, x, y, index);
}

const std::vector<Breakage>& breakages() {
    static const std::vector<Breakage> all = {
        // Entry 10 is black in the manifold dial's table: drawn black where nothing should be.
        {"BlackThroughEntry10InTheFace", "dualpres", 4096,
         [](uint8_t* d) { setDialPixel(d, 90, 60, 10); }, "pure black only where transparent"},
        {"TransparentPixelInTheFace", "dualtach", 4096,
         [](uint8_t* d) { setDialPixel(d, 100, 60, 0); }, "dial surround"},
        {"DrawnCornerPixel", "dualtach", 4096, [](uint8_t* d) { setDialPixel(d, 0, 0, 33); },
         "dial surround"},
        {"ColumnThreeHundredOneTooLong", "dualpres", 4096,
         [](uint8_t* d) { setDialPixel(d, 301, 133, 100); }, "dial surround"},
        {"DialNarrowerThanTheGauge", "dualtach", 4096, [](uint8_t* d) { d[4] = 44; },
         "dial bitmap format"}, // width 300
        {"WrongResolution", "dualpres", 4096, [](uint8_t* d) { d[24] = 0; }, "dial bitmap format"},
        {"ShankDrawn", "dualtach", 8192, [](uint8_t* d) { setPixel(d, 90, 13, 30, 6, 200); },
         "needle shape"},
        {"TipNotWhite", "dualpres", 8192, [](uint8_t* d) { setPixel(d, 90, 13, 89, 6, 100); },
         "needle shape"},
        {"NeedleTableChanged", "dualtach", 8192, [](uint8_t* d) { d[40 + 4 * 100] = 7; },
         "needle colour table"},
        {"SystemColourReplaced", "dualpres", 4096, [](uint8_t* d) { d[40 + 4 * 7] = 1; },
         "dial colour table"},
        // The mark at 600 rpm (bearing about 222 degrees) painted over with the face grey.
        {"MarkMissing", "dualtach", 4096,
         [](uint8_t* d) {
             for (int y = 200; y <= 225; ++y) {
                 for (int x = 75; x <= 95; ++x) {
                     setDialPixel(d, x, y, 33);
                 }
             }
         },
         "scale marks"},
        {"RedMarkShort", "dualtach", 4096, [](uint8_t* d) { setDialPixel(d, 62, 108, 255); },
         "red mark"},
    };
    return all;
}

class BrokenBitmap : public testing::TestWithParam<Breakage> {};

TEST_P(BrokenBitmap, FailsTheRuleItBreaks) {
    const Breakage& b = GetParam();
    const auto dirs = moduleDirs();
    ASSERT_FALSE(dirs.empty()) << "GAUGE_MODULE_DIRS names no module folder";
    const fs::path path = dirs.begin()->second / (b.gauge + ".gau");
    std::vector<uint8_t> bytes = readBytes(path);
    const PeImage original = PeImage::fromBytes(bytes, path.string());
    const Resource* resource = original.findResource(2, b.resource);
    ASSERT_NE(resource, nullptr);
    const auto offset = original.fileOffsetOf(resource->rva);
    ASSERT_TRUE(offset.has_value());
    ASSERT_TRUE(findingFor(checkArtwork(original, b.gauge), b.brokenRule)->passed);

    b.edit(bytes.data() + *offset);
    const PeImage broken = PeImage::fromBytes(bytes, path.string());
    const std::vector<ArtworkFinding> findings = checkArtwork(broken, b.gauge);
    const ArtworkFinding* finding = findingFor(findings, b.brokenRule);
    ASSERT_NE(finding, nullptr) << "no finding for " << b.brokenRule;
    EXPECT_FALSE(finding->passed) << b.brokenRule << " still passes: " << finding->detail;
    std::cout << "    " << b.brokenRule << ": " << finding->detail << "\n";
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenBitmap, testing::ValuesIn(breakages()),
                         [](const testing::TestParamInfo<Breakage>& info) {
                             return info.param.name;
                         });

// A module whose gauge has no published artwork still gets the general rules, and is told
// that its dial cannot be judged.
TEST(UnknownGauge, GetsTheGeneralRulesOnly) {
    const auto dirs = moduleDirs();
    ASSERT_FALSE(dirs.empty());
    const PeImage image = PeImage::fromFile(dirs.begin()->second / "dualtach.gau");
    const std::vector<ArtworkFinding> findings = checkArtwork(image, "twinfuel");
    const ArtworkFinding* known = findingFor(findings, "gauge artwork known");
    ASSERT_NE(known, nullptr);
    EXPECT_FALSE(known->passed);
    EXPECT_TRUE(findingFor(findings, "needle shape")->passed);
    EXPECT_EQ(findingFor(findings, "scale marks"), nullptr);
}

} // namespace
} // namespace panelhost
