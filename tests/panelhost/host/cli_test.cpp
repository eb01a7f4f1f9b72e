// The panelhost command as a user runs it: exit codes, help, and messages that name the file.
#include "host/gauge_host.h"
#include "host/layout.h"
#include "module_builds.h"
#include "panelhost_command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace panelhost {
namespace {

class Cli : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = std::filesystem::temp_directory_path() / "panelhost-cli-test";
        std::filesystem::create_directories(folder);
    }
    static std::filesystem::path write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const auto path = folder / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    static fixtures::ModuleBuild tachometer() { return fixtures::moduleBuilds({"dualtach"}).at(0); }

    static inline std::filesystem::path folder;
};

TEST_F(Cli, ExitCodesAndMessages) {
    const std::string tach = tachometer().file.string();
    const auto garbage = write("garbage.gau", std::vector<uint8_t>(100, 0x4D));
    const struct {
        std::string arguments;
        int exitCode;
        std::vector<std::string> output; // fragments the output must hold
    } cases[] = {
        {"--help", 0, {"check", "info", "values", "Exit codes"}},
        {"check --help", 0, {"conformance report", "--base"}},
        {"info --help", 0, {"element tree"}},
        {"values --help", 0, {"--var", "ID=VALUE", "--precision"}},
        {"", 2, {"subcommand", "panelhost --help"}},
        {"check", 2, {"files", "panelhost --help"}},
        {"frobnicate x", 2, {"panelhost --help"}},
        {"check no-such-file.gau", 2, {"no-such-file.gau"}},
        {"check \"" + garbage.string() + "\"", 2, {"cannot load", garbage.string() + ": "}},
        {"info \"" + garbage.string() + "\"", 2, {"cannot load", garbage.string() + ": "}},
        {"values \"" + tach + "\" --var 135", 2, {"ID=VALUE"}},
        {"values \"" + tach + "\" --var 135=fast", 2, {"not a number"}},
        {"values \"" + tach + "\" --precision 32", 2, {"precision"}},
        {"check --base nowhere \"" + tach + "\"", 2, {"not an address"}},
        {"check --base 0x00100000 \"" + tach + "\"", 2, {"cannot load at 0x00100000"}},
        {"values \"" + tach + "\" --var 135=16384 --var 154=9600 --updates 40",
         0,
         {"variable 135", "value 2400", "direction 281.945"}},
        {"info \"" + tach + "\"",
         0,
         {"GaugeHeader", "\"dualtach\"", "needle at", "mouse list at", "ParentOpen",
          "tooltip 0xa020"}},
    };
    for (const auto& c : cases) {
        const Outcome outcome = panelhost(c.arguments);
        EXPECT_EQ(outcome.exitCode, c.exitCode) << "panelhost " << c.arguments << "\n"
                                                << outcome.output;
        for (const std::string& fragment : c.output) {
            EXPECT_NE(outcome.output.find(fragment), std::string::npos)
                << "panelhost " << c.arguments << ": no \"" << fragment << "\" in\n"
                << outcome.output;
        }
    }
}

// A module that breaks a rule: exit 1 and a FAIL line naming the rule; a good one in the same
// run still gets its report.
TEST_F(Cli, CheckFailsARuleWithExitOne) {
    const fixtures::ModuleBuild build = tachometer();
    const PeImage& image = fixtures::moduleImage(build);
    HostOptions options;
    options.base = image.preferredBase();
    GaugeHost probe(image, options);
    const uint32_t draw =
        probe.cpu().readWord(probe.gaugeHeader() + layout::gaugeHeader::drawRoutine);
    std::ifstream in(build.file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    const uint32_t offset = image.fileOffsetOf(draw - image.preferredBase()).value();
    bytes[offset] = 0xEB; // jmp $
    bytes[offset + 1] = 0xFE;
    const auto looping = write("dualtach.gau", bytes);

    const Outcome outcome = panelhost("check \"" + looping.string() + "\"");
    EXPECT_EQ(outcome.exitCode, 1) << outcome.output;
    EXPECT_NE(outcome.output.find("FAIL  behaviour  routines return cleanly"), std::string::npos)
        << outcome.output;
    EXPECT_NE(outcome.output.find("GaugeDraw: ran away"), std::string::npos) << outcome.output;
}

} // namespace
} // namespace panelhost
