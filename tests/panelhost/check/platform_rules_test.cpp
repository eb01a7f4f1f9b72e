// The platform's rules on modules made to break them (copies of the SSE2 value routines the
// modules had before, a routine that forgets to give the host its control word back, headers
// that ask for a newer system or carry a wrong checksum) and on the built modules, which keep
// them.
#include "check/check.h"
#include "check/cpu_rules.h"
#include "check/structure_rules.h"
#include "gauge/gauge_description.h"
#include "host/gauge_host.h"
#include "image/pe_image.h"
#include "module_builds.h"
#include "patched_module.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <vector>

namespace panelhost {
namespace {

namespace fs = std::filesystem;
using fixtures::ModuleBuild;

const fs::path Sse2Fixtures = fs::path(FIXTURE_DIR) / "sse2";

const RuleResult& ruleOf(const ConformanceReport& report, RuleId id) {
    for (const RuleResult& rule : report.rules) {
        if (rule.id == id) {
            return rule;
        }
    }
    throw std::runtime_error(std::string("no rule ") + ruleKey(id));
}

// Copies of the modules as they were with SSE2 value routines, of both toolchains.
const char* const Sse2Modules[] = {"dualtach.gau", "msvc/dualpres.gau"};

TEST(PlatformRules, Sse2RoutinesFailTheBaselineNamingMovsdAndTheFpuStateNamingTheMxcsr) {
    for (const char* name : Sse2Modules) {
        SCOPED_TRACE(name);
        const PeImage image = PeImage::fromFile(Sse2Fixtures / name);
        const ConformanceReport report = checkModule(image);
        const RuleResult& cpu = ruleOf(report, RuleId::CpuBaseline);
        EXPECT_EQ(cpu.status, RuleStatus::Failed);
        EXPECT_TRUE(std::regex_search(
            cpu.detail,
            std::regex("^Eng1(Rpm|Manifold)Value \\(value routine of variable 1(35|52)\\): "
                       "movsd xmm[01], qword ptr \\[[^\\]]+\\] at 0x[0-9a-f]{8} \\(RVA "
                       "0x[0-9a-f]{8}\\) needs SSE2, which platform p6 \\(Pentium Pro class")))
            << cpu.detail;
        const RuleResult& fpu = ruleOf(report, RuleId::HostFpuState);
        EXPECT_EQ(fpu.status, RuleStatus::Failed);
        EXPECT_TRUE(std::regex_search(
            fpu.detail,
            std::regex("raw [0-9.e+-]+, scaler 9600: under MXCSR 0x[357]F[8C]0 \\(round "
                       "(down|up|toward zero)[^)]*\\) it returns [0-9.]+, under x87 "
                       "control word 0x027F and MXCSR 0x1F80 [0-9.]+")))
            << fpu.detail;
        // Everything else about them still holds, but what the platform's loader asks of the
        // MSVC-style headers (version 6.0).
        for (const RuleResult& rule : report.rules) {
            const bool platformRule =
                rule.id == RuleId::CpuBaseline || rule.id == RuleId::HostFpuState ||
                (rule.id == RuleId::SystemVersion && std::string(name).starts_with("msvc/"));
            EXPECT_EQ(rule.failed(), platformRule) << rule.name() << ": " << rule.detail;
        }
    }
}

// Why the host state matters, seen from the host: a subnormal reading with an infinite scaler shows
// the lower stop under denormals-are-zero in SSE2 arithmetic, the upper in the modules' x87
// arithmetic.
TEST(PlatformRules, DenormalsAreZeroMovesTheSse2TachometerToItsLowerStop) {
    const PeImage sse2 = PeImage::fromFile(Sse2Fixtures / "dualtach.gau");
    for (const ModuleBuild& build : fixtures::moduleBuilds({"dualtach"})) {
        for (const PeImage* image : {&sse2, &fixtures::moduleImage(build)}) {
            GaugeHost host(*image);
            host.connectServices();
            host.install(0);
            host.services().setUnsetValue(std::numeric_limits<double>::infinity());
            const ElementRecord needle = host.needles().at(0);
            const double tiny = std::ldexp(1.0, -1030); // subnormal, and so is a 16384th of it
            host.setFpuState(0x027F, DefaultMxcsr);
            EXPECT_EQ(host.readNeedle(needle, tiny).value, 3500.0);
            host.setFpuState(0x027F, DefaultMxcsr | MxcsrDenormalsAreZero);
            EXPECT_EQ(host.readNeedle(needle, tiny).value, image == &sse2 ? 500.0 : 3500.0)
                << image->name();
        }
    }
}

// The SSE2 routines pass the baseline of a platform that has SSE2, and the x87 routines, with
// their fcmov and fucomi, fail the Pentium's.
TEST(PlatformRules, TheGaugesPlatformDecidesTheBaseline) {
    const fs::path folder = fs::temp_directory_path() / "panelhost-platform-test";
    const auto catalogueFor = [&](const char* platform) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const GaugeDescription* described : GaugeCatalogue::builtIn().descriptions()) {
            std::ifstream in(described->file);
            std::string text((std::istreambuf_iterator<char>(in)), {});
            text = std::regex_replace(text, std::regex("\"platform\": \"p6\""),
                                      std::string("\"platform\": \"") + platform + "\"");
            std::ofstream(folder / described->file.filename()) << text;
        }
        return GaugeCatalogue::fromFolder(folder);
    };
    const GaugeCatalogue withSse2 = catalogueFor("p6-sse2");
    const PeImage sse2 = PeImage::fromFile(Sse2Fixtures / "dualtach.gau");
    const ConformanceReport sse2Report = checkModule(sse2, {.gauges = &withSse2});
    const RuleResult& passed = ruleOf(sse2Report, RuleId::CpuBaseline);
    EXPECT_EQ(passed.status, RuleStatus::Passed) << passed.detail;
    EXPECT_TRUE(std::regex_search(passed.detail,
                                  std::regex("^[0-9]+ instructions run .*all in platform p6-sse2")))
        << passed.detail;

    const GaugeCatalogue pentium = catalogueFor("p5");
    for (const ModuleBuild& build : fixtures::moduleBuilds()) {
        SCOPED_TRACE(build.label());
        const ConformanceReport report =
            checkModule(fixtures::moduleImage(build), {.gauges = &pentium});
        const RuleResult& failed = ruleOf(report, RuleId::CpuBaseline);
        EXPECT_EQ(failed.status, RuleStatus::Failed);
        EXPECT_TRUE(std::regex_search(failed.detail,
                                      std::regex("Value \\(value routine of variable [0-9]+\\): "
                                                 "(fucomi|fcmovn?b) .* needs P6 \\(cmov, fcmov, "
                                                 "fcomi\\), which platform p5 \\(Pentium class")))
            << failed.detail;
    }
    fs::remove_all(folder);
}

// Each value routine made to leave its own control word behind: where it saves the host's
// control word (fnstcw) or whole x87 environment (fnstenv) on the stack, the load of what it
// saved (fldcw, fldenv of the same place) becomes four nops. The file's checksum is written
// again, so that only the FPU state shows.
std::vector<uint8_t> forgettingTheControlWord(const ModuleBuild& build, int& patched) {
    std::vector<uint8_t> bytes = fixtures::fileBytes(build.file);
    patched = 0;
    const struct {
        uint8_t save, restore; // the ModRM byte of [esp + disp8] with the instruction's /digit
    } pairs[] = {{0x7C, 0x6C}, {0x74, 0x64}}; // fnstcw/fldcw, fnstenv/fldenv
    for (size_t at = 0; at + 4 <= bytes.size(); ++at) {
        for (const auto& pair : pairs) {
            if (bytes[at] != 0xD9 || bytes[at + 1] != pair.save || bytes[at + 2] != 0x24) {
                continue;
            }
            const uint8_t restore[] = {0xD9, pair.restore, 0x24, bytes[at + 3]};
            const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(at) + 4;
            const auto to =
                bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + 96));
            const auto found = std::search(from, to, std::begin(restore), std::end(restore));
            if (found != to) {
                std::fill(found, found + 4, uint8_t{0x90});
                ++patched;
            }
        }
    }
    fixtures::restampChecksum(bytes);
    return bytes;
}

TEST(PlatformRules, ARoutineThatForgetsTheHostsControlWordFailsTheFpuState) {
    for (const ModuleBuild& build : fixtures::moduleBuilds()) {
        SCOPED_TRACE(build.label());
        int patched = 0;
        const PeImage image =
            PeImage::fromBytes(forgettingTheControlWord(build, patched), build.file.string());
        ASSERT_EQ(patched, 2) << "both value routines restore the word they saved";
        const ConformanceReport report = checkModule(image);
        const RuleResult& fpu = ruleOf(report, RuleId::HostFpuState);
        EXPECT_EQ(fpu.status, RuleStatus::Failed);
        EXPECT_TRUE(std::regex_search(
            fpu.detail, std::regex("under x87 control word 0x[0-9A-F]{4} \\([0-9]+-bit precision, "
                                   "[a-z ]+\\) it left the x87 control word at 0x027F")))
            << fpu.detail;
        EXPECT_EQ(ruleOf(report, RuleId::CpuBaseline).status, RuleStatus::Passed);
    }
}

// The built modules keep all four, and each PASS says what was tried.
TEST(PlatformRules, BuiltModulesKeepThem) {
    for (const ModuleBuild& build : fixtures::moduleBuilds()) {
        SCOPED_TRACE(build.label());
        const ConformanceReport report = checkModule(fixtures::moduleImage(build));
        const struct {
            RuleId id;
            const char* said;
        } kept[] = {
            {RuleId::CpuBaseline,
             "^[0-9]+ instructions run \\(every address module code reached over the lifecycle "
             "and the check's value-routine calls\\), each decoded: all in platform p6 "},
            {RuleId::HostFpuState,
             "^[0-9]+ calls of 2 value routine\\(s\\) under 12 x87 and 8 MXCSR settings \\(the "
             "value rule's 31 special inputs, 2 subnormals and [1-9][0-9]* readings that landed "
             "between the "
             "stops.*flush-to-zero not tried"},
            {RuleId::SystemVersion,
             "^operating system 4.0 and subsystem 4.0, none newer than platform p6's 4.0$"},
            {RuleId::PeChecksum, "^0x[0-9a-f]{8}, as the file's [0-9]+ bytes give it$"},
        };
        for (const auto& rule : kept) {
            const RuleResult& result = ruleOf(report, rule.id);
            EXPECT_EQ(result.status, RuleStatus::Passed) << result.detail;
            EXPECT_TRUE(std::regex_search(result.detail, std::regex(rule.said))) << result.detail;
        }
    }
}

// The optional header's versions and checksum, each written over a built module's header.
TEST(PlatformRules, HeadersAskForNoNewerSystemAndCarryTheirChecksumOrNone) {
    constexpr uint32_t SystemVersion = 40, SubsystemVersion = 48, Checksum = 64;
    const struct {
        const char* what;
        uint32_t field;
        int delta; // added to the field's word (the checksum) or the major version
        RuleId rule;
        bool passes;
        const char* said;
    } cases[] = {
        {"as built", Checksum, 0, RuleId::PeChecksum, true, "^0x[0-9a-f]{8}, as the file's"},
        {"operating system 6.0", SystemVersion, 2, RuleId::SystemVersion, false,
         "^the headers ask for operating system 6.0, newer than the 4.0 of platform p6 "
         "\\(Pentium Pro class.*\\): a loader of that system refuses the module$"},
        {"subsystem 5.0", SubsystemVersion, 1, RuleId::SystemVersion, false,
         "^the headers ask for subsystem 5.0, newer than the 4.0 of platform p6"},
        {"checksum off by one", Checksum, 1, RuleId::PeChecksum, false,
         "^the header states 0x[0-9a-f]{8}, the file's [0-9]+ bytes give 0x[0-9a-f]{8}$"},
        {"no checksum", Checksum, -1, RuleId::PeChecksum, true,
         "^0: the file carries no checksum, so there is nothing to hold it to"},
    };
    for (const ModuleBuild& build : fixtures::moduleBuilds()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(build.label() + ", " + c.what);
            std::vector<uint8_t> bytes = fixtures::fileBytes(build.file);
            const uint32_t optional = bytes[0x3C] | bytes[0x3D] << 8 | bytes[0x3E] << 16;
            const uint32_t at = optional + 24 + c.field;
            if (c.field == Checksum) {
                uint32_t word = bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                static_cast<uint32_t>(bytes[at + 3]) << 24;
                word = c.delta < 0 ? 0 : word + static_cast<uint32_t>(c.delta);
                const auto le = fixtures::le32(word);
                std::copy(le.begin(), le.end(), bytes.begin() + at);
            } else {
                bytes[at] = static_cast<uint8_t>(bytes[at] + c.delta);
            }
            const PeImage image = PeImage::fromBytes(bytes, build.file.string());
            RuleLog log;
            checkSystemVersion(image, defaultPlatform(), log);
            checkPeChecksum(image, log);
            const RuleResult* result = log.find(c.rule);
            ASSERT_TRUE(result);
            EXPECT_EQ(result->passed(), c.passes) << result->detail;
            EXPECT_TRUE(std::regex_search(result->detail, std::regex(c.said))) << result->detail;
        }
    }
}

} // namespace
} // namespace panelhost
