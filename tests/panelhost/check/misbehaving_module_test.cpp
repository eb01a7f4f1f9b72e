// Modules that break the host's rules, made from a real module by overwriting one routine with
// a few instructions: panelhost must stop them, name what they did and report the broken rule.
#include "check/check.h"
#include "gauge/gauge_description.h"
#include "host/gauge_host.h"
#include "host/layout.h"
#include "image/pe_image.h"
#include "module_builds.h"
#include "patched_module.h"
#include "rules/rule_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace panelhost {
namespace {

// The dial bitmap our gauges' dial elements name.
constexpr uint32_t DialBitmap = 4096;

using fixtures::ModuleBuild;

using fixtures::code;
using fixtures::fileBytes;
using fixtures::le32;

// Addresses a replacement routine needs, for a module loaded at some base.
struct Addresses {
    uint32_t importTable, dial, table;
};

// Replacement bodies for GaugeDraw (no arguments); each fits the smallest build's 14 bytes but
// the endless update, whose last byte lands on the next routine (never reached).
struct Misdeed {
    const char* what;
    std::vector<uint8_t> (*body)(const Addresses&);
    const char* problem; // what the routine's run reports, or "" when it returns cleanly
    RuleId rule;         // the conformance rule that fails
};

const Misdeed misdeeds[] = {
    {"loops",
     [](const Addresses&) {
         return code({{0xEB, 0xFE}});
     }, // jmp $
     "ran away", RuleId::RoutinesReturnCleanly},
    {"writes ImportTable",
     [](const Addresses& a) {
         return code({{0xC7, 0x05},
                      le32(a.importTable + 4),
                      le32(0),  // mov dword [table], 0
                      {0xC3}}); // ret
     },
     "", RuleId::NoSelfWrites},
    {"calls an unknown service",
     [](const Addresses& a) {
         return code({{0xA1},
                      le32(a.importTable + 4), // mov eax, [ImportTable + 4]
                      {0xFF, 0x50, 0x78},      // call [eax + 4 * 30]
                      {0xC3}});                // ret
     },
     "word 30 (byte offset 120) of PanelServices", RuleId::RoutinesReturnCleanly},
    {"keeps the table address",
     [](const Addresses& a) {
         return code({{0xB8},
                      le32(a.table), // mov eax, table as it was when "kept"
                      {0x68},
                      le32(a.dial),       // push dial
                      {0xFF, 0x50, 0x74}, // call [eax + 4 * 29], element_list_plot
                      {0xC3}});           // ret
     },
     "", RuleId::ServicesTableReread},
    {"reads unmapped memory",
     [](const Addresses&) {
         return code({{0xA1}, le32(0x00000010), {0xC3}}); // mov eax, [0x10]; ret
     },
     "memory fault: read of 4 bytes at 0x00000010 (unmapped)", RuleId::RoutinesReturnCleanly},
    {"leaves a value on the x87 stack",
     [](const Addresses&) {
         return code({{0xD9, 0xE8, 0xC3}});
     },
     "left 1 value(s) on the x87 stack", RuleId::RoutinesReturnCleanly}, // fld1; ret
    {"clobbers ebx",
     [](const Addresses&) {
         return code({{0x31, 0xDB, 0xC3}});
     }, // xor ebx, ebx
     "did not preserve ebx", RuleId::RoutinesReturnCleanly},
    {"removes an argument it was not given",
     [](const Addresses&) {
         return code({{0xC2, 0x04, 0x00}});
     }, // ret 4
     "removed 4 bytes of arguments on return, not 0", RuleId::RoutinesReturnCleanly},
    // CPU exceptions and hlt, each an outcome naming the instruction.
    {"int3",
     [](const Addresses&) {
         return code({{0xCC, 0xC3}});
     },
     "CPU exception: breakpoint (#BP, vector 3) raised by the instruction at",
     RuleId::RoutinesReturnCleanly},
    {"ud2",
     [](const Addresses&) {
         return code({{0x0F, 0x0B}});
     },
     "CPU exception: invalid opcode (#UD, vector 6)", RuleId::RoutinesReturnCleanly},
    {"divides by zero",
     [](const Addresses&) {
         return code({{0x31, 0xC9, 0xF7, 0xF1, 0xC3}}); // xor ecx, ecx; div ecx; ret
     },
     "CPU exception: divide error (#DE, vector 0)", RuleId::RoutinesReturnCleanly},
    {"loads a null selector into ss",
     [](const Addresses&) {
         return code({{0x31, 0xC0, 0x8E, 0xD0, 0xC3}}); // xor eax, eax; mov ss, ax; ret
     },
     "CPU exception: general protection (#GP, vector 13)", RuleId::RoutinesReturnCleanly},
    {"halts",
     [](const Addresses&) {
         return code({{0xF4, 0xC3}});
     },
     "hlt: the instruction at", RuleId::RoutinesReturnCleanly},
    {"reaches a service with a junk stack pointer",
     [](const Addresses& a) {
         return code({{0xA1},
                      le32(a.importTable + 4), // mov eax, [ImportTable + 4]
                      {0xBC},
                      le32(0x12345678),     // mov esp, 0x12345678
                      {0xFF, 0x60, 0x74}}); // jmp [eax + 4 * 29], element_list_plot
     },
     "with its stack pointer at 0x12345678", RuleId::RoutinesReturnCleanly},
    // element_list_update over and over: the host's value routines run each time, until the
    // call's cap on service calls stops it.
    {"updates endlessly",
     [](const Addresses& a) {
         return code({{0x68},
                      le32(a.dial), // push dial
                      {0xA1},
                      le32(a.importTable + 4), // mov eax, [ImportTable + 4]
                      {0xFF, 0x50, 0x6C},      // call [eax + 4 * 27], element_list_update
                      {0xEB, 0xF1}});          // jmp back to the push
     },
     "service calls in one call from the host", RuleId::RoutinesReturnCleanly},
    {"writes the services table",
     [](const Addresses& a) {
         return code({{0xA1},
                      le32(a.importTable + 4),              // mov eax, [ImportTable + 4]
                      {0xC7, 0x00, 0x00, 0x00, 0x00, 0x00}, // mov dword [eax], 0
                      {0xC3}});
     },
     "", RuleId::NoHostMemoryWrites},
};

class MisbehavingModule : public ::testing::TestWithParam<ModuleBuild> {
protected:
    const PeImage& image() const { return fixtures::moduleImage(GetParam()); }

    // Writes what `misdeed` does over the installed gauge's draw routine.
    static void drawDoes(GaugeHost& host, const Misdeed& misdeed) {
        const uint32_t draw =
            host.cpu().readWord(host.gaugeHeader() + layout::gaugeHeader::drawRoutine);
        const Addresses at{host.importTable(), host.dial(), host.services().tableAddress()};
        host.cpu().write(draw, misdeed.body(at));
    }
};

TEST_P(MisbehavingModule, HostStopsAndNamesWhatTheRoutineDid) {
    for (const Misdeed& misdeed : misdeeds) {
        GaugeHost host(image());
        host.connectServices();
        ASSERT_TRUE(host.install(0).ok());
        drawDoes(host, misdeed);

        const RoutineRun run = host.draw();
        if (std::string(misdeed.problem).empty()) {
            EXPECT_TRUE(run.ok()) << misdeed.what << ": " << run.problems.front();
        } else {
            ASSERT_FALSE(run.ok()) << misdeed.what;
            EXPECT_NE(run.problems.front().find(misdeed.problem), std::string::npos)
                << misdeed.what << ": " << run.problems.front();
        }
        // The host goes on: the next routine runs normally.
        EXPECT_TRUE(host.query().ok()) << misdeed.what;
    }
}

// A routine that calls element_list_update without end: the host's work for it, value
// routines included, stops at the cap on service calls of one call, and what the host keeps of
// it is a few counters.
TEST_P(MisbehavingModule, EndlessUpdatesAreCutAtTheServiceCallCap) {
    GaugeHost host(image());
    host.connectServices();
    ASSERT_TRUE(host.install(0).ok());
    const auto endless =
        std::find_if(std::begin(misdeeds), std::end(misdeeds),
                     [](const Misdeed& m) { return std::string(m.what) == "updates endlessly"; });
    drawDoes(host, *endless);
    const RoutineRun run = host.draw();
    const uint32_t cap = host.options().maxServiceCalls;
    ASSERT_EQ(run.result.end, CallEnd::Stopped);
    // The refused call, and the value routines' lookups refused within the last update.
    EXPECT_GT(run.result.traps, cap);
    EXPECT_LE(run.result.traps, cap + 1 + host.needles().size());
    EXPECT_LE(host.valueReadingCount(), cap * host.needles().size());
    EXPECT_LE(run.calls.size(), cap);
    EXPECT_TRUE(host.services().calls().empty()) << "the log keeps only running routines' calls";
    EXPECT_TRUE(host.query().ok());
}

TEST_P(MisbehavingModule, WatchersNameTheRoutineAndTheRecord) {
    GaugeHost host(image());
    host.connectServices();
    ASSERT_TRUE(host.install(0).ok());

    drawDoes(host, misdeeds[1]); // writes ImportTable
    ASSERT_TRUE(host.draw().ok());
    ASSERT_EQ(host.violations().size(), 1u);
    EXPECT_EQ(host.violations()[0].kind, ViolationKind::WriteToOwnImage);
    EXPECT_EQ(host.violations()[0].routine, "GaugeDraw");
    EXPECT_NE(host.violations()[0].detail.find("ImportTable+4"), std::string::npos)
        << host.violations()[0].detail;

    drawDoes(host, misdeeds[3]); // keeps the table
    ASSERT_TRUE(host.draw().ok());
    ASSERT_EQ(host.violations().size(), 2u);
    EXPECT_EQ(host.violations()[1].kind, ViolationKind::CallThroughReplacedTable);
    EXPECT_EQ(host.violations()[1].routine, "GaugeDraw");
}

// A value routine that clears the value it was handed: a write into the module's own record.
TEST_P(MisbehavingModule, ValueRoutineWritingItsRecordIsCaught) {
    GaugeHost host(image());
    host.connectServices();
    const ElementRecord needle = host.needles().front();
    host.cpu().write(needle.needle->valueRoutine, code({
                                                      {0x8B, 0x44, 0x24, 0x04}, // mov eax, [esp+4]
                                                      {0xC7, 0x40, 0x0C},       // mov dword
                                                      le32(0),                  //   [eax+12], 0
                                                      {0xD9, 0xE8},             // fld1
                                                      {0xC2, 0x04, 0x00},       // ret 4
                                                  }));
    const ValueReading reading = host.readNeedle(needle, 1234.0);
    EXPECT_TRUE(reading.run.ok());
    EXPECT_EQ(reading.value, std::optional<double>(1.0));
    ASSERT_EQ(host.violations().size(), 1u);
    EXPECT_EQ(host.violations()[0].kind, ViolationKind::WriteToOwnImage);
    EXPECT_NE(host.violations()[0].detail.find(hexWord(needle.variableAddress() + 12)),
              std::string::npos)
        << host.violations()[0].detail;
}

// The same misdeeds written into the module file: the conformance check fails the right rule.
TEST_P(MisbehavingModule, ConformanceCheckFailsTheBrokenRule) {
    // Loaded where the file prefers, the addresses written into the code need no fixups.
    const uint32_t base = image().preferredBase();
    GaugeHost probe(image(), fixtures::atPreferredBase(image()));
    const Addresses at{probe.importTable(), probe.dial(), hostmemory::TableSlots};

    for (const Misdeed& misdeed : misdeeds) {
        const std::vector<uint8_t> bytes = fixtures::withGaugeRoutine(
            GetParam(), layout::gaugeHeader::drawRoutine, misdeed.body(at));
        const PeImage patched = PeImage::fromBytes(bytes, GetParam().file.string());
        const ConformanceReport report = checkModule(patched, {base});
        const auto rule = std::find_if(report.rules.begin(), report.rules.end(),
                                       [&](const RuleResult& r) { return r.id == misdeed.rule; });
        ASSERT_NE(rule, report.rules.end())
            << misdeed.what << ": no rule " << ruleName(misdeed.rule);
        EXPECT_FALSE(rule->passed()) << misdeed.what << ": " << rule->detail;
        EXPECT_FALSE(report.passed());
    }
}

// Records the host cannot follow or that break its rules, one word changed in the file each.
TEST_P(MisbehavingModule, BrokenRecordsFailTheirRuleWithoutStoppingTheCheck) {
    const std::vector<uint8_t> original = fileBytes(GetParam().file);
    const uint32_t base = image().preferredBase();
    GaugeHost probe(image(), fixtures::atPreferredBase(image()));
    probe.connectServices();
    ASSERT_TRUE(probe.install(0).ok());
    const uint32_t dial = probe.dial();
    const ElementRecord needle = probe.needles().front();
    const uint32_t dialChildren = probe.elements().front().childList;
    const uint32_t peHeader = probe.cpu().readWord(base + 0x3C);
    const uint32_t importDirectory = base + peHeader + 24 + 96 + 8; // data directory 1
    const Resource* version = image().findResource(16, 1);
    ASSERT_NE(version, nullptr);
    const auto signature = le32(0xFEEF04BD);
    const auto fixedInfo =
        std::search(version->data.begin(), version->data.end(), signature.begin(), signature.end());
    ASSERT_NE(fixedInfo, version->data.end());
    const uint32_t versionFileType =
        base + version->rva + static_cast<uint32_t>(fixedInfo - version->data.begin()) + 36;
    const auto& mouseRecords = probe.services().mouse()->parsed.records;
    const auto lastClose = static_cast<uint32_t>(mouseRecords.size() - 2);
    const uint32_t tooltipRecord =
        std::find_if(mouseRecords.begin(), mouseRecords.end(), [](const MouseRectRecord& r) {
            return r.tooltipId != 0;
        })->address;

    const struct {
        const char* what;
        uint32_t address;
        uint32_t word;
        RuleId rule;
        const char* detail;
    } cases[] = {
        {"Linkage lists no gauge", probe.linkage() + layout::linkage::gaugeList, 0,
         RuleId::ModuleCanBeDriven, "gauge header headerVersion at 0x00000000"},
        {"the dial is its own child", dialChildren, dial, RuleId::ModuleCanBeDriven, "cycle"},
        {"an element of unknown kind", needle.address + layout::element::kind, 7,
         RuleId::ModuleCanBeDriven, "kind 7"},
        {"ImportTable's entry", probe.importTable(), 0x10, RuleId::ImportTableRecord, "0x0F"},
        {"header version", probe.gaugeHeader(), 611, RuleId::GaugeHeader, "611"},
        {"needle flags", needle.address + layout::element::drawFlags, 0x4001, RuleId::ElementTree,
         "0x4003"},
        // The second point mirrored about the pivot's column: the table turns back.
        {"calibration point mirrored", needle.needle->calibrationTable + 24,
         static_cast<uint32_t>(2 * needle.anchor.x - needle.needle->calibration[1].point.x),
         RuleId::CalibrationOrder, "entries 1 to 2 do not turn clockwise"},
        // A pivot at the far end of the coordinates, nowhere on the dial.
        {"pivot at the most negative x", needle.address + layout::element::anchorX, 0x80000000,
         RuleId::CalibrationOrder, "lies outside the dial bitmap"},
        // The last closing record opens instead.
        {"mouse list left open", probe.mouseList() + lastClose * layout::mouseRect::size, 1,
         RuleId::MouseList, "should close"},
        // No tooltip over the dial, or another gauge's.
        {"tooltip removed", tooltipRecord + layout::mouseRect::tooltipId, 0, RuleId::MouseList,
         "shows no tooltip"},
        {"another gauge's tooltip", tooltipRecord + layout::mouseRect::tooltipId, 0xA022,
         RuleId::MouseList, "shows tooltip 0x0000a022"},
        // The outermost rectangle placed off the dial, or given a negative width.
        {"outermost box moved away", probe.mouseList() + layout::mouseRect::boxX, 0x7FFFFFFF,
         RuleId::MouseList, "not (0, 0, 0, 0)"},
        {"outermost box of width -5", probe.mouseList() + layout::mouseRect::boxWidth,
         static_cast<uint32_t>(-5), RuleId::MouseList, "not (0, 0, 0, 0)"},
        // Elements naming bitmaps the gauge does not draw with.
        {"dial names a missing bitmap", dial + layout::element::bitmapId, 4097, RuleId::ElementTree,
         "bitmapId is 4097, not 4096"},
        {"needle names a missing bitmap", needle.address + layout::element::bitmapId, 1234,
         RuleId::ElementTree, "bitmapId is 1234, not 8192"},
        // An import directory of size 0 still lists descriptors, up to a null one.
        {"an import directory of size 0", importDirectory, image().headerSize() - 20,
         RuleId::NoImports, "an import directory"},
        // The version resource of a library rather than an application.
        {"version resource of a library", versionFileType, 2, RuleId::VersionResource,
         "the file type is 0x00000002, not 0x00000001"},
        // The gauge renamed: its library name no longer follows.
        {"gauge renamed", probe.header().nameAddress, 0x6C617578, RuleId::Exports, "not \"xual"},
        // The dial drawn with the needle's bitmap: the mouse list gets the needle's size.
        {"dial names the needle bitmap", dial + layout::element::bitmapId, 8192,
         RuleId::DialSizeForMouseList, "90 x 13, not bitmap 4096's 302 x 302"},
    };
    const ConformanceReport goodReport = checkModule(image(), {base});
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes = original;
        fixtures::patchWordAt(bytes, image(), c.address, c.word);
        const ConformanceReport report =
            checkModule(PeImage::fromBytes(bytes, GetParam().file.string()), {base});
        const auto rule = std::find_if(report.rules.begin(), report.rules.end(),
                                       [&](const RuleResult& r) { return r.id == c.rule; });
        ASSERT_NE(rule, report.rules.end()) << c.what << ": no rule " << ruleName(c.rule);
        EXPECT_FALSE(rule->passed()) << c.what;
        EXPECT_NE(rule->detail.find(c.detail), std::string::npos) << c.what << ": " << rule->detail;
        // No rule goes missing without a failing rule in its place: what could not run is
        // listed as not run. The value routines are named by their needles (one entry when the
        // needles are unreadable); an unknown gauge has no size limit for them; without the
        // module's tables one failing entry stands for the line-up, and one for the house style
        // (not applicable to an unknown gauge); a dial that cannot be measured, one entry for the
        // line-up and one for the house style's dial rules.
        const auto has = [&](RuleId id, std::optional<uint32_t> variable = {}) {
            return std::any_of(report.rules.begin(), report.rules.end(), [&](const RuleResult& r) {
                return r.id == id && r.variable == variable;
            });
        };
        const bool sameGauge = report.gaugeName == goodReport.gaugeName;
        for (const RuleResult& kept : goodReport.rules) {
            const bool valueRoutine =
                kept.id == RuleId::ValueRoutine || kept.id == RuleId::ValueRoutineSize;
            const bool standIn =
                (valueRoutine && has(RuleId::ValueRoutines)) ||
                (kept.id == RuleId::ValueRoutineSize && !sameGauge) ||
                (kept.group() == RuleGroup::Gauge && has(RuleId::GaugeRules)) ||
                (kept.group() == RuleGroup::LineUp && has(RuleId::LineUp)) ||
                (kept.group() == RuleGroup::LineUp && has(RuleId::DialCanBeMeasured)) ||
                (kept.group() == RuleGroup::HouseStyle && has(RuleId::DialArtwork)) ||
                (kept.group() == RuleGroup::HouseStyle && has(RuleId::HouseStyle));
            EXPECT_TRUE(has(kept.id, kept.variable) || standIn)
                << c.what << ": rule " << kept.name() << " is not reported";
        }
    }
}

// The module's file with its one stored copy of `value` (a double in code or read-only data)
// changed in its low bits; empty when there is not exactly one.
std::vector<uint8_t> withConstantNudged(const ModuleBuild& build, const PeImage& image,
                                        double value) {
    std::vector<uint8_t> bytes = fileBytes(build.file);
    const auto pattern = std::bit_cast<std::array<uint8_t, 8>>(value);
    std::vector<size_t> found;
    for (const Section& section : image.sections()) {
        if (section.writable()) {
            continue;
        }
        const auto begin = bytes.begin() + section.rawOffset;
        const auto end = begin + std::min<uint32_t>(section.rawSize, section.virtualSize);
        for (auto it = begin; (it = std::search(it, end, pattern.begin(), pattern.end())) != end;
             ++it) {
            found.push_back(static_cast<size_t>(it - bytes.begin()));
        }
    }
    if (found.size() != 1) {
        return {};
    }
    bytes[found[0] + 3] ^= 0x40; // 2^30 units in the last place: 1040 becomes 1040.00024
    return bytes;
}

// One class of mutant each, a byte or a few changed: what a gauge's description states, the
// format's reserved fields, and a loader feature the host does not run. Each fails `check` with
// a message naming the value, table point, field or callback.
TEST_P(MisbehavingModule, EveryMutantClassFailsNamingWhatChanged) {
    const uint32_t base = image().preferredBase();
    const GaugeDescription* gauge = GaugeCatalogue::builtIn().find(GetParam().gauge);
    ASSERT_NE(gauge, nullptr);
    GaugeHost probe(image(), fixtures::atPreferredBase(image()));
    const ElementRecord needle = probe.needles().front();

    // The value routine's divisor, as stored or as its reciprocal.
    std::vector<uint8_t> divisor = withConstantNudged(GetParam(), image(), gauge->value.rawDivisor);
    if (divisor.empty()) {
        divisor = withConstantNudged(GetParam(), image(), 1 / gauge->value.rawDivisor);
    }
    ASSERT_FALSE(divisor.empty()) << "the raw divisor is not stored once in read-only data";

    // The first needle's last calibration point, 4096 units in the last place higher (3500
    // becomes 3500.0000000018626).
    std::vector<uint8_t> tableValue = fileBytes(GetParam().file);
    const size_t last = needle.needle->calibration.size() - 1;
    const double stretched = std::bit_cast<double>(
        std::bit_cast<uint64_t>(needle.needle->calibration[last].dialValue) + 4096);
    const auto stretchedBytes = std::bit_cast<std::array<uint8_t, 8>>(stretched);
    fixtures::patchAt(tableValue, image(),
                      needle.needle->calibrationTable +
                          static_cast<uint32_t>(last) * layout::calibrationEntry::size +
                          layout::calibrationEntry::dialValue,
                      stretchedBytes);

    // Colour-table entry 17 of the dial, its reserved byte 1.
    std::vector<uint8_t> reserved = fileBytes(GetParam().file);
    const Resource* dial = image().findResource(recordFormat::BitmapResourceType, DialBitmap);
    ASSERT_NE(dial, nullptr);
    const uint8_t one[] = {1};
    fixtures::patchAt(reserved, image(), base + dial->rva + 40 + 4 * 17 + 3, one);

    const uint8_t loop[] = {0xEB, 0xFE};          // jmp $
    const uint8_t abortsLibrary[] = {0xFF, 0xE8}; // far jmp through a register
    const std::string callback = hexWord(base + image().headerSize() - 16);

    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        RuleId rule;
        std::vector<std::string> named;
    } cases[] = {
        {"value constant",
         divisor,
         RuleId::ValueRoutine,
         {"raw ", "returned ", ", the gauge's formula gives "}},
        {"table value",
         tableValue,
         RuleId::RecordsAsDescribed,
         {"calibration table, point " + std::to_string(last + 1),
          "has dial value " + exactNumber(stretched),
          "the description gives " + exactNumber(needle.needle->calibration[last].dialValue)}},
        {"reserved byte",
         reserved,
         RuleId::DialBitmapFormat,
         {"colour-table entry 17's reserved byte (rgbReserved) is 1, not 0"}},
        {"TLS callback that loops",
         fixtures::withTlsCallback(GetParam(), image(), loop),
         RuleId::NoTlsDirectory,
         {"1 callback(s) at " + callback}},
        {"TLS callback that aborts",
         fixtures::withTlsCallback(GetParam(), image(), abortsLibrary),
         RuleId::NoTlsDirectory,
         {"1 callback(s) at " + callback}},
    };
    for (const auto& c : cases) {
        const ConformanceReport report =
            checkModule(PeImage::fromBytes(c.bytes, GetParam().file.string()), {base});
        EXPECT_FALSE(report.passed()) << c.what;
        const auto rule = std::find_if(report.rules.begin(), report.rules.end(),
                                       [&](const RuleResult& r) { return r.id == c.rule; });
        ASSERT_NE(rule, report.rules.end()) << c.what << ": no rule " << ruleName(c.rule);
        EXPECT_TRUE(rule->failed()) << c.what << ": " << rule->detail;
        for (const std::string& words : c.named) {
            EXPECT_NE(rule->detail.find(words), std::string::npos)
                << c.what << ": \"" << words << "\" not in: " << rule->detail;
        }
    }
}

// The export directory names the library after its gauge, so a copy under another file name
// keeps every rule.
TEST_P(MisbehavingModule, RenamedCopyKeepsTheExportsRule) {
    const PeImage renamed =
        PeImage::fromBytes(fileBytes(GetParam().file), "/elsewhere/renamed-copy.gau");
    const ConformanceReport report = checkModule(renamed);
    const auto rule = std::find_if(report.rules.begin(), report.rules.end(),
                                   [](const RuleResult& r) { return r.id == RuleId::Exports; });
    ASSERT_NE(rule, report.rules.end());
    EXPECT_TRUE(rule->passed()) << rule->detail;
}

// An image whose header claims the largest size the image layer accepts: loading it maps and
// protects the whole size, in a few calls rather than one per page.
TEST_P(MisbehavingModule, ImageAtTheSizeLimitLoadsInAFewProtections) {
    std::vector<uint8_t> bytes = fileBytes(GetParam().file);
    const uint32_t peHeader = bytes[0x3C] | bytes[0x3D] << 8;
    const auto size = le32(PeImage::MaxImageSize);
    std::copy(size.begin(), size.end(), bytes.begin() + peHeader + 24 + 56);
    const PeImage large = PeImage::fromBytes(bytes, GetParam().file.string());
    ASSERT_EQ(large.imageSize(), PeImage::MaxImageSize);

    const std::vector<ProtectedRun> runs = imageProtections(large);
    EXPECT_LE(runs.size(), 2 * large.sections().size() + 1);
    uint32_t covered = 0;
    for (const ProtectedRun& run : runs) {
        EXPECT_EQ(run.rva, covered);
        covered += run.size;
    }
    EXPECT_EQ(covered, PeImage::MaxImageSize);

    GaugeHost host(large);
    EXPECT_TRUE(host.cpu().isMapped(host.base(), PeImage::MaxImageSize));
    for (const RoutineRun& run : host.runLifecycle()) {
        EXPECT_TRUE(run.ok()) << run.name << ": " << run.problems.front();
    }
}

// Value routines that return something else than the gauge's published result while keeping
// to the stops: only a comparison with the formula, and with the variable asked for, sees it.
class MisbehavingTachometer : public MisbehavingModule {};

TEST_P(MisbehavingTachometer, WrongValueRoutineResultsFailTheirRule) {
    const std::vector<uint8_t> original = fileBytes(GetParam().file);
    const uint32_t base = image().preferredBase();
    HostOptions options;
    options.base = base;
    GaugeHost probe(image(), options);
    probe.connectServices();
    const std::vector<ElementRecord> needles = probe.needles();
    ASSERT_EQ(needles.size(), 2u);
    std::vector<uint32_t> scalers;
    for (const ElementRecord& needle : needles) {
        const ValueReading reading = probe.readNeedle(needle, 16384);
        ASSERT_EQ(reading.run.calls.size(), 1u);
        scalers.push_back(reading.run.calls[0].arguments.at(0));
    }

    // The first needle's routine hands lookup_var the other engine's scaler record.
    std::vector<uint8_t> swapped = original;
    const uint32_t routine = image().fileOffsetOf(needles[0].needle->valueRoutine - base).value();
    const auto own = le32(scalers[0]), other = le32(scalers[1]);
    const auto at = std::search(swapped.begin() + routine, swapped.begin() + routine + 64,
                                own.begin(), own.end());
    ASSERT_NE(at, swapped.begin() + routine + 64) << "no scaler address in the routine's code";
    std::copy(other.begin(), other.end(), at);

    // The scaler's divisor 4 becomes 8.
    std::vector<uint8_t> wrongDivisor = original;
    const auto four = le32(0), fourHigh = le32(0x40100000);
    std::vector<uint8_t> pattern(four.begin(), four.end());
    pattern.insert(pattern.end(), fourHigh.begin(), fourHigh.end());
    std::vector<size_t> found;
    for (const Section& section : image().sections()) {
        if (!section.executable()) {
            continue;
        }
        const auto begin = wrongDivisor.begin() + section.rawOffset;
        for (auto it = begin; (it = std::search(it, begin + section.rawSize, pattern.begin(),
                                                pattern.end())) != begin + section.rawSize;
             ++it) {
            found.push_back(static_cast<size_t>(it - wrongDivisor.begin()));
        }
    }
    ASSERT_EQ(found.size(), 1u) << "the constant 4.0 is not in the code once";
    wrongDivisor[found[0] + 6] = 0x20; // 0x4020000000000000 is 8.0
    fixtures::restampChecksum(swapped);
    fixtures::restampChecksum(wrongDivisor);

    const struct {
        const char* what;
        const std::vector<uint8_t>& bytes;
        const char* detail;
    } cases[] = {
        {"swapped scaler", swapped, "asked lookup_var for variable 189, not 154"},
        {"wrong constant", wrongDivisor, "the gauge's formula gives"},
    };
    for (const auto& c : cases) {
        const ConformanceReport report =
            checkModule(PeImage::fromBytes(c.bytes, GetParam().file.string()), {base});
        const auto failed = std::find_if(report.rules.begin(), report.rules.end(),
                                         [](const RuleResult& r) { return r.failed(); });
        ASSERT_NE(failed, report.rules.end()) << c.what << ": every rule passed";
        EXPECT_EQ(failed->id, RuleId::ValueRoutine) << c.what << ": " << failed->name();
        EXPECT_EQ(failed->variable, needles[0].needle->variableId) << c.what;
        EXPECT_NE(failed->detail.find(c.detail), std::string::npos)
            << c.what << ": " << failed->detail;
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, MisbehavingTachometer,
                         ::testing::ValuesIn(fixtures::moduleBuilds({"dualtach"})),
                         fixtures::buildName);

INSTANTIATE_TEST_SUITE_P(Modules, MisbehavingModule, ::testing::ValuesIn(fixtures::moduleBuilds()),
                         fixtures::buildName);

} // namespace
} // namespace panelhost
