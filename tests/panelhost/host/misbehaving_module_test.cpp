// Modules that break the host's rules, made from a real module by overwriting one routine with
// a few instructions: panelhost must stop them, name what they did and report the broken rule.
#include "host/conformance.h"
#include "host/gauge_host.h"
#include "host/layout.h"
#include "image/pe_image.h"
#include "module_builds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace panelhost {
namespace {

using fixtures::ModuleBuild;

std::vector<uint8_t> le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

std::vector<uint8_t> code(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Addresses a replacement routine needs, for a module loaded at some base.
struct Addresses {
    uint32_t importTable, dial, table;
};

// Replacement bodies for GaugeDraw (no arguments); each fits the smallest build's 14 bytes.
struct Misdeed {
    const char* what;
    std::vector<uint8_t> (*body)(const Addresses&);
    const char* problem; // what the routine's run reports, or "" when it returns cleanly
    const char* rule;    // the conformance rule that fails
};

const Misdeed misdeeds[] = {
    {"loops",
     [](const Addresses&) {
         return code({{0xEB, 0xFE}});
     }, // jmp $
     "ran away", "routines return cleanly"},
    {"writes ImportTable",
     [](const Addresses& a) {
         return code({{0xC7, 0x05},
                      le32(a.importTable + 4),
                      le32(0),  // mov dword [table], 0
                      {0xC3}}); // ret
     },
     "", "no self-writes"},
    {"calls an unknown service",
     [](const Addresses& a) {
         return code({{0xA1},
                      le32(a.importTable + 4), // mov eax, [ImportTable + 4]
                      {0xFF, 0x50, 0x78},      // call [eax + 4 * 30]
                      {0xC3}});                // ret
     },
     "word 30 (byte offset 120) of PanelServices", "routines return cleanly"},
    {"keeps the table address",
     [](const Addresses& a) {
         return code({{0xB8},
                      le32(a.table), // mov eax, table as it was when "kept"
                      {0x68},
                      le32(a.dial),       // push dial
                      {0xFF, 0x50, 0x74}, // call [eax + 4 * 29], element_list_plot
                      {0xC3}});           // ret
     },
     "", "services table re-read"},
    {"reads unmapped memory",
     [](const Addresses&) {
         return code({{0xA1}, le32(0x00000010), {0xC3}}); // mov eax, [0x10]; ret
     },
     "memory fault: read of 4 bytes at 0x00000010 (unmapped)", "routines return cleanly"},
    {"leaves a value on the x87 stack",
     [](const Addresses&) {
         return code({{0xD9, 0xE8, 0xC3}});
     },
     "left 1 value(s) on the x87 stack", "routines return cleanly"}, // fld1; ret
    {"clobbers ebx",
     [](const Addresses&) {
         return code({{0x31, 0xDB, 0xC3}});
     }, // xor ebx, ebx
     "did not preserve ebx", "routines return cleanly"},
    {"removes an argument it was not given",
     [](const Addresses&) {
         return code({{0xC2, 0x04, 0x00}});
     }, // ret 4
     "removed 4 bytes of arguments on return, not 0", "routines return cleanly"},
};

class MisbehavingModule : public ::testing::TestWithParam<ModuleBuild> {
protected:
    const PeImage& image() const { return fixtures::moduleImage(GetParam()); }
};

TEST_P(MisbehavingModule, HostStopsAndNamesWhatTheRoutineDid) {
    for (const Misdeed& misdeed : misdeeds) {
        GaugeHost host(image());
        host.connectServices();
        ASSERT_TRUE(host.install(0).ok());
        const uint32_t draw =
            host.cpu().readWord(host.gaugeHeader() + layout::gaugeHeader::drawRoutine);
        const Addresses at{host.importTable(), host.dial(), host.services().tableAddress()};
        host.cpu().write(draw, misdeed.body(at));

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

TEST_P(MisbehavingModule, WatchersNameTheRoutineAndTheRecord) {
    GaugeHost host(image());
    host.connectServices();
    ASSERT_TRUE(host.install(0).ok());
    const uint32_t draw =
        host.cpu().readWord(host.gaugeHeader() + layout::gaugeHeader::drawRoutine);
    const Addresses at{host.importTable(), host.dial(), host.services().tableAddress()};

    host.cpu().write(draw, misdeeds[1].body(at)); // writes ImportTable
    ASSERT_TRUE(host.draw().ok());
    ASSERT_EQ(host.violations().size(), 1u);
    EXPECT_EQ(host.violations()[0].rule, "self-write");
    EXPECT_EQ(host.violations()[0].routine, "GaugeDraw");
    EXPECT_NE(host.violations()[0].detail.find("ImportTable+4"), std::string::npos)
        << host.violations()[0].detail;

    host.cpu().write(draw, misdeeds[3].body(at)); // keeps the table
    ASSERT_TRUE(host.draw().ok());
    ASSERT_EQ(host.violations().size(), 2u);
    EXPECT_EQ(host.violations()[1].rule, "stale services table");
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
    EXPECT_EQ(host.violations()[0].rule, "self-write");
    EXPECT_NE(host.violations()[0].detail.find(hexWord(needle.variableAddress() + 12)),
              std::string::npos)
        << host.violations()[0].detail;
}

// The same misdeeds written into the module file: the conformance check fails the right rule.
TEST_P(MisbehavingModule, ConformanceCheckFailsTheBrokenRule) {
    std::ifstream in(GetParam().file, std::ios::binary);
    const std::vector<uint8_t> original((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
    // Loaded where the file prefers, the addresses written into the code need no fixups.
    const uint32_t base = image().preferredBase();
    HostOptions options;
    options.base = base;
    GaugeHost probe(image(), options);
    const uint32_t draw =
        probe.cpu().readWord(probe.gaugeHeader() + layout::gaugeHeader::drawRoutine);
    const Addresses at{probe.importTable(), probe.dial(), hostmemory::TableSlots};
    const uint32_t offset = image().fileOffsetOf(draw - base).value();

    for (const Misdeed& misdeed : misdeeds) {
        std::vector<uint8_t> bytes = original;
        const auto body = misdeed.body(at);
        std::copy(body.begin(), body.end(), bytes.begin() + offset);
        const PeImage patched = PeImage::fromBytes(bytes, GetParam().file.string());
        const ConformanceReport report = checkModule(patched, {base});
        const auto rule = std::find_if(report.rules.begin(), report.rules.end(),
                                       [&](const RuleResult& r) { return r.rule == misdeed.rule; });
        ASSERT_NE(rule, report.rules.end()) << misdeed.what << ": no rule " << misdeed.rule;
        EXPECT_FALSE(rule->passed) << misdeed.what << ": " << rule->detail;
        EXPECT_FALSE(report.passed());
    }
}

// Records the host cannot follow or that break its rules, one word changed in the file each.
TEST_P(MisbehavingModule, BrokenRecordsFailTheirRuleWithoutStoppingTheCheck) {
    std::ifstream in(GetParam().file, std::ios::binary);
    const std::vector<uint8_t> original((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
    const uint32_t base = image().preferredBase();
    HostOptions options;
    options.base = base;
    GaugeHost probe(image(), options);
    probe.connectServices();
    ASSERT_TRUE(probe.install(0).ok());
    const uint32_t dial = probe.dial();
    const ElementRecord needle = probe.needles().front();
    const uint32_t dialChildren = probe.elements().front().childList;
    const auto lastClose =
        static_cast<uint32_t>(probe.services().mouse()->parsed.records.size() - 2);

    const struct {
        const char* what;
        uint32_t address;
        uint32_t word;
        const char* rule;
        const char* detail;
    } cases[] = {
        {"Linkage lists no gauge", probe.linkage() + layout::linkage::gaugeList, 0,
         "module can be driven", "gauge header at 0x00000000"},
        {"the dial is its own child", dialChildren, dial, "module can be driven", "cycle"},
        {"an element of unknown kind", needle.address + layout::element::kind, 7,
         "module can be driven", "kind 7"},
        {"ImportTable's entry", probe.importTable(), 0x10, "ImportTable record", "0x0F"},
        {"header version", probe.gaugeHeader(), 611, "gauge header", "611"},
        {"needle flags", needle.address + layout::element::drawFlags, 0x4001, "element tree",
         "0x4003"},
        // The second point mirrored about the pivot's column: the table turns back.
        {"calibration point mirrored", needle.needle->calibrationTable + 24,
         static_cast<uint32_t>(2 * needle.anchor.x - needle.needle->calibration[1].point.x),
         "calibration order", "entries 1 to 2 do not turn clockwise"},
        // The last closing record opens instead.
        {"mouse list left open", probe.mouseList() + lastClose * layout::mouseRect::size, 1,
         "mouse list", "should close"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes = original;
        const uint32_t offset = image().fileOffsetOf(c.address - base).value();
        const auto word = le32(c.word);
        std::copy(word.begin(), word.end(), bytes.begin() + offset);
        const ConformanceReport report =
            checkModule(PeImage::fromBytes(bytes, GetParam().file.string()), {base});
        const auto rule = std::find_if(report.rules.begin(), report.rules.end(),
                                       [&](const RuleResult& r) { return r.rule == c.rule; });
        ASSERT_NE(rule, report.rules.end()) << c.what << ": no rule " << c.rule;
        EXPECT_FALSE(rule->passed) << c.what;
        EXPECT_NE(rule->detail.find(c.detail), std::string::npos) << c.what << ": " << rule->detail;
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, MisbehavingModule, ::testing::ValuesIn(fixtures::moduleBuilds()),
                         fixtures::buildName);

} // namespace
} // namespace panelhost
