// The bitmaps as both toolchains built them into the modules, measured through the image layer:
// every artwork rule holds, the needle is one image in all modules, and a broken bitmap fails
// the rule that it breaks.
#include "check/artwork_rules.h"
#include "gauge/gauge_description.h"
#include "image/pe_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace panelhost {
namespace {

namespace fs = std::filesystem;

// The bitmaps our gauges' elements name: the dial's and the needles'.
constexpr uint32_t DialBitmap = 4096, NeedleBitmap = 8192;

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

const RuleResult* findingFor(const std::vector<RuleResult>& findings, RuleId rule) {
    const auto it = std::find_if(findings.begin(), findings.end(),
                                 [&](const RuleResult& f) { return f.id == rule; });
    return it == findings.end() ? nullptr : &*it;
}

// The rules for a gauge as described, with the tables its description gives (the same the
// module is built from), or none at all for a gauge without a description.
std::vector<RuleResult> checkAs(const PeImage& image, const std::string& gaugeName) {
    const GaugeDescription* gauge = GaugeCatalogue::builtIn().find(gaugeName);
    RuleLog log;
    if (!gauge) {
        checkArtwork(image, nullptr, {DialBitmap, NeedleBitmap, {}}, log);
    } else {
        checkArtwork(image, gauge,
                     {DialBitmap,
                      NeedleBitmap,
                      {{0, gauge->pivot, gauge->leftTable}, {0, gauge->pivot, gauge->rightTable}}},
                     log);
    }
    return log.results();
}

class BuiltModule : public testing::TestWithParam<Module> {};

// Every rule, measured from the module as built; the details (line-up per mark among them) go
// to the test output for the record.
TEST_P(BuiltModule, KeepsEveryArtworkRule) {
    const Module& m = GetParam();
    ASSERT_TRUE(fs::exists(m.path)) << m.path << " is not built";
    const PeImage image = PeImage::fromFile(m.path);
    const std::vector<RuleResult> findings = checkAs(image, m.gauge);
    ASSERT_GE(findings.size(), 20u);
    for (const RuleResult& f : findings) {
        std::cout << "    [" << (f.passed() ? "pass" : "FAIL") << "] " << f.name() << ": "
                  << f.detail << "\n";
        EXPECT_TRUE(f.passed()) << f.name() << ": " << f.detail;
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

// A module whose bitmap was altered after the build: `edit` changes the bytes of one resource,
// which then fails `brokenRule`, and besides it exactly the rules in `alsoBroken` (a fault that
// no single rule can see alone).
struct Breakage {
    std::string name;
    std::string gauge;
    uint32_t resource;
    std::function<void(uint8_t* dib)> edit;
    RuleId brokenRule;
    std::set<RuleId> alsoBroken = {};
};

template <typename... Rules> std::set<RuleId> alsoBreaks(Rules... rules) {
    return {rules...};
}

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

// ---- Dial edits: pixels, colours and the marks' geometry, read from the resource itself ----

constexpr int DialSide = 302;

uint8_t& dialIndex(uint8_t* dib, int x, int y) {
    return dib[40 + 1024 + static_cast<std::size_t>(DialSide - 1 - y) * 304 + x];
}

Rgb entryColour(const uint8_t* dib, uint8_t index) {
    const uint8_t* quad = dib + 40 + 4 * index; // blue, green, red, zero
    return {quad[2], quad[1], quad[0]};
}

double dialGrey(uint8_t* dib, int x, int y) {
    const Rgb c = entryColour(dib, dialIndex(dib, x, y));
    return (c.r + c.g + c.b) / 3.0;
}

// The drawn entry nearest to a colour: never entry 0, which is not drawn.
uint8_t nearestEntry(const uint8_t* dib, Rgb wanted) {
    uint8_t best = 1;
    int bestDistance = 1 << 30;
    for (int i = 1; i < 256; ++i) {
        const Rgb c = entryColour(dib, static_cast<uint8_t>(i));
        const int distance = (c.r - wanted.r) * (c.r - wanted.r) +
                             (c.g - wanted.g) * (c.g - wanted.g) +
                             (c.b - wanted.b) * (c.b - wanted.b);
        if (distance < bestDistance) {
            best = static_cast<uint8_t>(i);
            bestDistance = distance;
        }
    }
    return best;
}

Rgb grey(int v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v), static_cast<uint8_t>(v)};
}

void forEachDialPixel(const std::function<void(int x, int y)>& visit) {
    for (int y = 0; y < DialSide; ++y) {
        for (int x = 0; x < DialSide; ++x) {
            visit(x, y);
        }
    }
}

void fillBox(uint8_t* dib, int left, int top, int right, int bottom, Rgb colour) {
    const uint8_t index = nearestEntry(dib, colour);
    for (int y = top; y <= bottom; ++y) {
        for (int x = left; x <= right; ++x) {
            dialIndex(dib, x, y) = index;
        }
    }
}

double fromCentre(int x, int y) {
    return std::hypot(x - 150.5, y - 150.5);
}

// Where a dial's needles turn, and the grey of its face. Bearings are in degrees clockwise from
// straight up.
struct DialGeometry {
    double pivotX, pivotY;
    int faceGrey;
};
constexpr DialGeometry Tachometer = {150, 149, 33};
constexpr double Pi = 3.14159265358979323846;

double bearingOf(const DialGeometry& g, double x, double y) {
    const double b = std::atan2(x - g.pivotX, g.pivotY - y) * 180 / Pi;
    return b < 0 ? b + 360 : b;
}

// The white pixels of the mark nearest `roughBearing`, found from those 85 to 98 pixels out and
// followed to its ends: its centre line (their brightness-weighted mean bearing) and its reach.
struct FoundMark {
    double bearing, inner, outer;
};

FoundMark findMark(uint8_t* dib, const DialGeometry& g, double roughBearing) {
    std::set<std::pair<int, int>> seen;
    std::vector<std::pair<int, int>> stack;
    forEachDialPixel([&](int x, int y) {
        const double d = std::hypot(x - g.pivotX, y - g.pivotY);
        if (d >= 85 && d <= 98 && std::abs(bearingOf(g, x, y) - roughBearing) <= 1.5 &&
            dialGrey(dib, x, y) >= 200) {
            seen.insert({x, y});
            stack.push_back({x, y});
        }
    });
    FoundMark mark{0, 1e9, 0};
    double weight = 0;
    while (!stack.empty()) {
        const auto [x, y] = stack.back();
        stack.pop_back();
        const double grey = dialGrey(dib, x, y);
        const double d = std::hypot(x - g.pivotX, y - g.pivotY);
        weight += grey;
        mark.bearing += grey * bearingOf(g, x, y);
        mark.inner = std::min(mark.inner, d);
        mark.outer = std::max(mark.outer, d);
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                if (dialGrey(dib, x + dx, y + dy) >= 200 && seen.insert({x + dx, y + dy}).second) {
                    stack.push_back({x + dx, y + dy});
                }
            }
        }
    }
    mark.bearing /= weight;
    return mark;
}

// The strip that a mark, its edges and its shadow cover: from 2.2 pixels above its centre line
// to 3.6 below, from just inside its inner end to just beyond its outer end.
std::function<bool(double x, double y)> markStrip(uint8_t* dib, const DialGeometry& g,
                                                  double roughBearing) {
    const FoundMark mark = findMark(dib, g, roughBearing);
    const double radians = mark.bearing * Pi / 180;
    const double ux = std::sin(radians);
    const double uy = -std::cos(radians);
    const double nx = ux > 0 ? -uy : uy; // across, toward the bottom of the dial
    const double ny = std::abs(ux);
    return [=](double x, double y) {
        const double along = (x - g.pivotX) * ux + (y - g.pivotY) * uy;
        const double across = (x - g.pivotX) * nx + (y - g.pivotY) * ny;
        return along >= mark.inner - 2 && along <= mark.outer + 1.5 && across >= -2.2 &&
               across <= 3.6;
    };
}

// Paints a mark over with the face grey.
void eraseMark(uint8_t* dib, const DialGeometry& g, double roughBearing) {
    const auto inStrip = markStrip(dib, g, roughBearing);
    const uint8_t face = nearestEntry(dib, grey(g.faceGrey));
    forEachDialPixel([&](int x, int y) {
        if (inStrip(x, y)) {
            dialIndex(dib, x, y) = face;
        }
    });
}

// Turns a mark by `degrees` clockwise about the pivot; where it was, the face grey shows. Only
// the mark itself moves, not the face around it, which would cover a neighbour's shadow.
void turnMark(uint8_t* dib, const DialGeometry& g, double roughBearing, double degrees) {
    const auto inStrip = markStrip(dib, g, roughBearing);
    const double back = -degrees * Pi / 180; // from where a pixel lands to where it was
    const uint8_t face = nearestEntry(dib, grey(g.faceGrey));
    const uint8_t mottle = nearestEntry(dib, {32, 41, 57});
    std::vector<std::pair<std::pair<int, int>, uint8_t>> changes;
    forEachDialPixel([&](int x, int y) {
        const double dx = x - g.pivotX;
        const double dy = y - g.pivotY;
        const double sx = g.pivotX + dx * std::cos(back) - dy * std::sin(back);
        const double sy = g.pivotY + dx * std::sin(back) + dy * std::cos(back);
        const uint8_t source =
            dialIndex(dib, static_cast<int>(std::lround(sx)), static_cast<int>(std::lround(sy)));
        if (inStrip(sx, sy) && source != face && source != mottle) {
            changes.push_back({{x, y}, source});
        } else if (inStrip(x, y)) {
            changes.push_back({{x, y}, face});
        }
    });
    for (const auto& [p, index] : changes) {
        dialIndex(dib, p.first, p.second) = index;
    }
}

// Mirrors the pixels of a box left to right in place.
void mirrorBox(uint8_t* dib, int left, int top, int right, int bottom) {
    for (int y = top; y <= bottom; ++y) {
        for (int x = left, m = right; x < m; ++x, --m) {
            std::swap(dialIndex(dib, x, y), dialIndex(dib, m, y));
        }
    }
}

// The box of the pixels at least `threshold` bright within a box.
std::array<int, 4> inkBox(uint8_t* dib, int left, int top, int right, int bottom,
                          double threshold) {
    std::array<int, 4> box{right, bottom, left, top};
    for (int y = top; y <= bottom; ++y) {
        for (int x = left; x <= right; ++x) {
            if (dialGrey(dib, x, y) >= threshold) {
                box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x),
                       std::max(box[3], y)};
            }
        }
    }
    return box;
}

// Rough bearings of two tachometer marks on the left scale, from the left table: 700 rpm and
// 2000 rpm (a table point). The right scale's are 360 minus these.
constexpr double Mark700 = 225.8;
constexpr double Mark2000 = 270.0;

const std::vector<Breakage>& breakages() {
    static const std::vector<Breakage> all = {
        // Entry 10 is black in the manifold dial's table: drawn black where nothing should be.
        {"BlackThroughEntry10InTheFace", "dualpres", 4096,
         [](uint8_t* d) { setDialPixel(d, 90, 60, 10); }, RuleId::PureBlackOnlyWhereTransparent,
         alsoBreaks(RuleId::DialColoursUsed, RuleId::Face)},
        {"TransparentPixelInTheFace", "dualtach", 4096,
         [](uint8_t* d) { setDialPixel(d, 100, 60, 0); }, RuleId::DialSurround,
         alsoBreaks(RuleId::Face)},
        {"DrawnCornerPixel", "dualtach", 4096, [](uint8_t* d) { setDialPixel(d, 0, 0, 33); },
         RuleId::DialSurround},
        {"ColumnThreeHundredOneTooLong", "dualpres", 4096,
         [](uint8_t* d) { setDialPixel(d, 301, 133, 100); }, RuleId::DialSurround},
        // Width 300: the dial cannot be measured at all.
        {"DialNarrowerThanTheGauge", "dualtach", 4096, [](uint8_t* d) { d[4] = 44; },
         RuleId::DialBitmapFormat, alsoBreaks(RuleId::DialCanBeMeasured, RuleId::DialArtwork)},
        {"WrongResolution", "dualpres", 4096, [](uint8_t* d) { d[24] = 0; },
         RuleId::BitmapResolutions},
        {"NeedleResolutionChanged", "dualtach", 8192, [](uint8_t* d) { d[24] = 0; },
         RuleId::BitmapResolutions},
        {"ShankDrawn", "dualtach", 8192, [](uint8_t* d) { setPixel(d, 90, 13, 30, 6, 200); },
         RuleId::NeedleShape},
        {"TipNotWhite", "dualpres", 8192, [](uint8_t* d) { setPixel(d, 90, 13, 89, 6, 100); },
         RuleId::NeedleShape},
        {"NeedleTableChanged", "dualtach", 8192, [](uint8_t* d) { d[40 + 4 * 100] = 7; },
         RuleId::NeedleColourTable},
        // Entry 7 is drawn, so its pixels turn yellow.
        {"SystemColourReplaced", "dualpres", 4096, [](uint8_t* d) { d[40 + 4 * 7] = 1; },
         RuleId::DialColourTable, alsoBreaks(RuleId::DialColoursUsed, RuleId::NoColouredMarks)},
        // Out on the bezel, clear of the directions whose greys are measured.
        {"SystemColourUsed", "dualpres", 4096, [](uint8_t* d) { setDialPixel(d, 198, 19, 8); },
         RuleId::DialColoursUsed},
        {"RedOnTheManifoldDial", "dualpres", 4096,
         [](uint8_t* d) { setDialPixel(d, 198, 19, 249); }, RuleId::NoColouredMarks,
         alsoBreaks(RuleId::DialColoursUsed)},
        // Grooves cut deep: every other ring of pixels a third lighter, the others darker. The
        // greys of each direction still centre on its band.
        {"BezelGroovesTooDeep", "dualtach", 4096,
         [](uint8_t* d) {
             forEachDialPixel([&](int x, int y) {
                 const double r = fromCentre(x, y);
                 if (r >= 134 && r <= 148) {
                     const int g = static_cast<int>(dialGrey(d, x, y) *
                                                    (static_cast<int>(r) % 2 ? 1.35 : 0.7));
                     dialIndex(d, x, y) = nearestEntry(d, grey(std::min(g, 255)));
                 }
             });
         },
         RuleId::BezelShading},
        {"BezelFlattened", "dualpres", 4096,
         [](uint8_t* d) {
             const uint8_t flat = nearestEntry(d, grey(70));
             forEachDialPixel([&](int x, int y) {
                 if (fromCentre(x, y) >= 133 && fromCentre(x, y) <= 150) {
                     dialIndex(d, x, y) = flat;
                 }
             });
         },
         RuleId::BezelShading},
        {"GreyBlotchOnTheFace", "dualtach", 4096,
         [](uint8_t* d) { fillBox(d, 196, 256, 204, 264, grey(128)); }, RuleId::Face},
        {"FaceWithoutItsMottle", "dualpres", 4096,
         [](uint8_t* d) {
             const uint8_t face = nearestEntry(d, grey(28));
             forEachDialPixel([&](int x, int y) {
                 if (entryColour(d, dialIndex(d, x, y)) == Rgb{32, 41, 57}) {
                     dialIndex(d, x, y) = face;
                 }
             });
         },
         RuleId::Face},
        {"WhiteSquareInTheBand", "dualtach", 4096,
         [](uint8_t* d) { fillBox(d, 148, 185, 152, 189, grey(255)); }, RuleId::BandAndHub},
        {"GreySquareInTheHub", "dualpres", 4096,
         [](uint8_t* d) { fillBox(d, 120, 170, 123, 173, grey(200)); }, RuleId::BandAndHub},
        // Every legend pixel, whatever is not the hub's near-black or grain, 3 columns right.
        {"LegendMovedRight", "dualtach", 4096,
         [](uint8_t* d) {
             std::vector<std::pair<std::pair<int, int>, uint8_t>> ink;
             for (int y = 141; y <= 158; ++y) {
                 for (int x = 101; x <= 200; ++x) {
                     if (dialIndex(d, x, y) != 5 && dialIndex(d, x, y) != 18) {
                         ink.push_back({{x, y}, dialIndex(d, x, y)});
                         dialIndex(d, x, y) = 5;
                     }
                 }
             }
             for (const auto& [p, index] : ink) {
                 dialIndex(d, p.first + 3, p.second) = index;
             }
         },
         RuleId::Legend},
        // Without one mark per value, the rules that measure marks by value cannot judge them.
        {"MarkMissing", "dualtach", 4096, [](uint8_t* d) { eraseMark(d, Tachometer, Mark700); },
         RuleId::ScaleMarks,
         alsoBreaks(RuleId::MarkRadii, RuleId::ScaleMirrorImage, RuleId::MarkBearings,
                    RuleId::Numerals, RuleId::LeftTableOnMarks, RuleId::RightTableOnMarks)},
        // The 2000 rpm marks of both scales, with their edges and shadows, cut back to about 10
        // pixels at their outer ends.
        {"MarkShortened", "dualtach", 4096,
         [](uint8_t* d) {
             const uint8_t face = nearestEntry(d, grey(Tachometer.faceGrey));
             forEachDialPixel([&](int x, int y) {
                 const double r = std::hypot(x - Tachometer.pivotX, y - Tachometer.pivotY);
                 if (r > 97 && r < 106 && y - Tachometer.pivotY >= -2 &&
                     y - Tachometer.pivotY <= 3) {
                     dialIndex(d, x, y) = face;
                 }
             });
         },
         RuleId::MarkRadii},
        {"LeftMarkTurnedOneDegree", "dualtach", 4096,
         [](uint8_t* d) {
             turnMark(d, Tachometer, Mark700, -1.0);
             turnMark(d, Tachometer, 360 - Mark700, 1.0); // the right scale stays near its mirror
         },
         RuleId::MarkBearings, alsoBreaks(RuleId::ScaleMirrorImage)},
        {"RightMarkTurnedOneDegree", "dualtach", 4096,
         [](uint8_t* d) { turnMark(d, Tachometer, 360 - Mark700, 1.0); }, RuleId::ScaleMirrorImage},
        // About half a degree, a pixel at that distance: within the marks' tolerance of the table,
        // beyond the needle's.
        {"LeftMarkOffItsTablePoint", "dualtach", 4096,
         [](uint8_t* d) {
             turnMark(d, Tachometer, Mark2000, 0.45);
             turnMark(d, Tachometer, 360 - Mark2000, -0.45);
         },
         RuleId::LeftTableOnMarks},
        // The right needle would stand too far from the printed value; the scales are no
        // longer mirror images either.
        {"RightMarkOffItsTablePoint", "dualtach", 4096,
         [](uint8_t* d) { turnMark(d, Tachometer, 360 - Mark2000, 0.45); },
         RuleId::RightTableOnMarks, alsoBreaks(RuleId::ScaleMirrorImage)},
        {"RedMarkShort", "dualtach", 4096, [](uint8_t* d) { setDialPixel(d, 62, 108, 255); },
         RuleId::RedMark},
        // Every pixel darker than the face around the scales takes the face grey.
        {"ShadowsRemoved", "dualtach", 4096,
         [](uint8_t* d) {
             const uint8_t face = nearestEntry(d, grey(Tachometer.faceGrey));
             forEachDialPixel([&](int x, int y) {
                 const double r = std::hypot(x - Tachometer.pivotX, y - Tachometer.pivotY);
                 if (r >= 78 && r <= 112 && (x < 122 || x > 178) && dialGrey(d, x, y) < 29) {
                     dialIndex(d, x, y) = face;
                 }
             });
         },
         RuleId::MarkShadows},
        // The right "20" turned back to front.
        {"RightNumeralMirrored", "dualtach", 4096,
         [](uint8_t* d) {
             const auto box = inkBox(d, 255, 138, 280, 160, 100);
             mirrorBox(d, box[0] - 1, box[1] - 1, box[2] + 1, box[3] + 1);
         },
         RuleId::Numerals},
        // The left "20" printed in a grey instead of white.
        {"NumeralDimmed", "dualtach", 4096,
         [](uint8_t* d) {
             const uint8_t dim = nearestEntry(d, grey(205));
             for (int y = 138; y <= 160; ++y) {
                 for (int x = 19; x <= 45; ++x) {
                     if (dialGrey(d, x, y) > 205) {
                         dialIndex(d, x, y) = dim;
                     }
                 }
             }
         },
         RuleId::Numerals},
    };
    return all;
}

class BrokenBitmap : public testing::TestWithParam<Breakage> {};

std::set<RuleId> failedRules(const std::vector<RuleResult>& findings) {
    std::set<RuleId> failed;
    for (const RuleResult& f : findings) {
        if (!f.passed()) {
            failed.insert(f.id);
        }
    }
    return failed;
}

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
    ASSERT_TRUE(failedRules(checkAs(original, b.gauge)).empty());

    b.edit(bytes.data() + *offset);
    const PeImage broken = PeImage::fromBytes(bytes, path.string());
    const std::vector<RuleResult> findings = checkAs(broken, b.gauge);
    const RuleResult* finding = findingFor(findings, b.brokenRule);
    ASSERT_NE(finding, nullptr) << "no finding for " << ruleName(b.brokenRule);
    EXPECT_FALSE(finding->passed()) << finding->name() << " still passes: " << finding->detail;
    std::cout << "    " << finding->name() << ": " << finding->detail << "\n";
    std::set<RuleId> expected = b.alsoBroken;
    expected.insert(b.brokenRule);
    const std::set<RuleId> failed = failedRules(findings);
    for (const RuleId rule : failed) {
        EXPECT_TRUE(expected.contains(rule))
            << ruleName(rule) << " fails as well: " << findingFor(findings, rule)->detail;
    }
    for (const RuleId rule : expected) {
        EXPECT_TRUE(failed.contains(rule)) << ruleName(rule) << " still passes";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenBitmap, testing::ValuesIn(breakages()),
                         [](const testing::TestParamInfo<Breakage>& info) {
                             return info.param.name;
                         });

// Marks too dim to count as ink (cream: every grey from 150 up turned to a cream below 200 in
// brightness): the scale-marks rule says what brightness it sought and the brightest pixel it
// found, rather than only that the red mark, still a strong colour, is the one mark left.
TEST(DimMarks, TheLineUpSaysWhatBrightnessItSoughtAndFound) {
    const auto dirs = moduleDirs();
    ASSERT_FALSE(dirs.empty()) << "GAUGE_MODULE_DIRS names no module folder";
    const fs::path path = dirs.begin()->second / "dualtach.gau";
    std::vector<uint8_t> bytes = readBytes(path);
    const PeImage original = PeImage::fromBytes(bytes, path.string());
    const Resource* resource = original.findResource(2, 4096);
    ASSERT_NE(resource, nullptr);
    uint8_t* dib = bytes.data() + *original.fileOffsetOf(resource->rva);
    for (int i = 150; i < 256; ++i) {
        if (entryColour(dib, static_cast<uint8_t>(i)) == grey(i)) {
            uint8_t* quad = dib + 40 + 4 * i; // blue, green, red
            quad[0] = static_cast<uint8_t>(i * 59 / 100);
            quad[1] = static_cast<uint8_t>(i * 80 / 100);
            quad[2] = static_cast<uint8_t>(i * 90 / 100);
        }
    }
    const std::vector<RuleResult> findings =
        checkAs(PeImage::fromBytes(bytes, path.string()), "dualtach");
    const RuleResult* marks = findingFor(findings, RuleId::ScaleMarks);
    ASSERT_NE(marks, nullptr);
    EXPECT_FALSE(marks->passed());
    for (const char* side : {"left", "right"}) {
        EXPECT_NE(marks->detail.find(std::string(side) +
                                     " scale has 1 marks, not 31; marks are counted where their "
                                     "ink is at least 200 bright (the mean of red, green and "
                                     "blue) or a strong colour (channels 96 apart), 75.0 to 136.0 "
                                     "pixels from the pivot; the brightest pixel there is (229, "
                                     "204, 150), 194 bright"),
                  std::string::npos)
            << marks->detail;
    }
}

// Each dial as the generator draws it in another style (tests/artwork/other-style.json: a lighter
// face, another grain, 3780 pixels per metre, an orange red line on the tachometer), carried in
// place of the module's own: the marks still line up with the tables, and only house-style rules
// fail.
TEST(OtherStyleDial, KeepsTheLineUpAndFailsOnlyHouseStyle) {
    const auto dirs = moduleDirs();
    ASSERT_FALSE(dirs.empty()) << "GAUGE_MODULE_DIRS names no module folder";
    for (const std::string gauge : {"dualtach", "dualpres"}) {
        const fs::path path = dirs.begin()->second / (gauge + ".gau");
        std::vector<uint8_t> bytes = readBytes(path);
        const std::vector<uint8_t> dial =
            readBytes(fs::path(OTHER_STYLE_DIALS) / (gauge + "-dial.bmp"));
        const PeImage original = PeImage::fromBytes(bytes, path.string());
        const Resource* resource = original.findResource(2, 4096);
        ASSERT_NE(resource, nullptr);
        ASSERT_EQ(dial.size(), resource->data.size() + 14) << gauge;
        std::copy(dial.begin() + 14, dial.end(),
                  bytes.begin() + *original.fileOffsetOf(resource->rva));

        std::set<RuleId> failedHouseStyle;
        int lineUp = 0;
        for (const RuleResult& f : checkAs(PeImage::fromBytes(bytes, path.string()), gauge)) {
            lineUp += f.group() == RuleGroup::LineUp;
            if (f.group() == RuleGroup::HouseStyle && !f.passed()) {
                failedHouseStyle.insert(f.id);
            } else {
                EXPECT_TRUE(f.passed()) << gauge << ": " << f.name() << ": " << f.detail;
            }
        }
        EXPECT_EQ(lineUp, 4) << gauge;
        std::set<RuleId> expected = {RuleId::BitmapResolutions, RuleId::Face, RuleId::BandAndHub};
        if (gauge == "dualtach") {
            expected.insert({RuleId::DialColourTable, RuleId::RedMark}); // the orange of entry 254
        }
        EXPECT_EQ(failedHouseStyle, expected) << gauge;
    }
}

// ---- Sizes from the description and the module, not from our dials ----

void putWord(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint32_t wordAt(const std::vector<uint8_t>& bytes, size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t{bytes[at + 3]} << 24;
}

// Crops bitmap `id` of the module in `bytes` to its `width` x `height` pixels at the bottom right
// (rows kept bottom-up), in place, and makes its resource entry state the shorter size.
void cropBitmap(std::vector<uint8_t>& bytes, const PeImage& image, uint32_t id, int width,
                int height) {
    const Resource* resource = image.findResource(2, id);
    ASSERT_NE(resource, nullptr);
    const size_t at = *image.fileOffsetOf(resource->rva);
    const int oldWidth = static_cast<int>(wordAt(bytes, at + 4));
    const int oldStride = (oldWidth + 3) & ~3, stride = (width + 3) & ~3;
    const std::vector<uint8_t> old(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(at) +
                                       static_cast<std::ptrdiff_t>(resource->data.size()));
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at + 1064),
              bytes.begin() + static_cast<std::ptrdiff_t>(at + resource->data.size()), 0);
    // The bottom rows' right-hand pixels are kept; the colour table stays as it was.
    for (int r = 0; r < height; ++r) {
        for (int x = 0; x < width; ++x) {
            bytes[at + 1064 + static_cast<size_t>(r * stride + x)] =
                old[1064 + static_cast<size_t>(r * oldStride + (oldWidth - width) + x)];
        }
    }
    const auto size = static_cast<uint32_t>(1064 + stride * height);
    putWord(bytes, at + 4, static_cast<uint32_t>(width));
    putWord(bytes, at + 8, static_cast<uint32_t>(height));
    putWord(bytes, at + 20, static_cast<uint32_t>(stride * height));
    // The resource directory's data entry: the RVA, then the size.
    std::vector<uint8_t> entry(8);
    putWord(entry, 0, resource->rva);
    putWord(entry, 4, static_cast<uint32_t>(resource->data.size()));
    const auto found = std::search(bytes.begin(), bytes.end(), entry.begin(), entry.end());
    ASSERT_NE(found, bytes.end()) << "no data entry for bitmap " << id;
    putWord(bytes, static_cast<size_t>(found - bytes.begin()) + 4, size);
}

// A tachometer module whose dial is 300 x 300 and needle 80 x 13: without a description, its
// bitmaps are held to their own sizes; with a description that states these sizes, to those,
// and no rule asks for our dials' 302 x 302 or 90 x 13.
TEST(OtherSizes, AreTakenFromTheModuleAndTheDescription) {
    const auto dirs = moduleDirs();
    ASSERT_FALSE(dirs.empty()) << "GAUGE_MODULE_DIRS names no module folder";
    const fs::path path = dirs.begin()->second / "dualtach.gau";
    std::vector<uint8_t> bytes = readBytes(path);
    const PeImage original = PeImage::fromBytes(bytes, path.string());
    cropBitmap(bytes, original, DialBitmap, 300, 300);
    cropBitmap(bytes, original, NeedleBitmap, 80, 13);
    const PeImage cropped = PeImage::fromBytes(bytes, path.string());

    const GaugeDescription* ours = GaugeCatalogue::builtIn().find("dualtach");
    ASSERT_NE(ours, nullptr);
    GaugeDescription described = *ours;
    described.name = "othersize";
    described.dialSize = {300, 300};
    described.needleSize = {80, 13};
    for (const GaugeDescription* gauge : {static_cast<const GaugeDescription*>(nullptr),
                                          static_cast<const GaugeDescription*>(&described)}) {
        const std::string as = gauge ? "described as 300 x 300" : "without a description";
        RuleLog log;
        checkArtwork(cropped, gauge,
                     {DialBitmap,
                      NeedleBitmap,
                      {{0, ours->pivot, ours->leftTable}, {0, ours->pivot, ours->rightTable}}},
                     log);
        const std::vector<RuleResult> findings = log.results();
        for (const RuleId id : {RuleId::DialBitmapFormat, RuleId::NeedleBitmapFormat}) {
            const RuleResult* format = findingFor(findings, id);
            ASSERT_NE(format, nullptr) << as;
            EXPECT_TRUE(format->passed()) << as << ": " << format->detail;
        }
        EXPECT_NE(findingFor(findings, RuleId::DialBitmapFormat)->detail.find("300 x 300"),
                  std::string::npos)
            << as;
        for (const RuleResult& r : findings) {
            for (const char* ourSize : {"302", "90 x 13"}) {
                EXPECT_EQ(r.detail.find(ourSize), std::string::npos)
                    << as << ": " << r.name() << " names " << ourSize << ": " << r.detail;
            }
        }
    }

    // The description's sizes are the ones asked for: the module's bitmaps held to another.
    described.dialSize = {298, 298};
    RuleLog log;
    checkArtwork(cropped, &described, {DialBitmap, NeedleBitmap, {}}, log);
    const RuleResult* format = findingFor(log.results(), RuleId::DialBitmapFormat);
    ASSERT_NE(format, nullptr);
    EXPECT_FALSE(format->passed());
    EXPECT_NE(format->detail.find("size 300 x 300, not 298 x 298"), std::string::npos)
        << format->detail;
}

} // namespace
} // namespace panelhost
