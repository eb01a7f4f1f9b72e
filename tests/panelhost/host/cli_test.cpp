// The panelhost command as a user runs it: exit codes, help, and messages that name the file.
#include "host/gauge_host.h"
#include "host/layout.h"
#include "module_builds.h"
#include "panelhost_command.h"
#include "patched_module.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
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
        // Page-aligned is not enough: libraries load on 64 KiB boundaries.
        {"check --base 0x00301000 \"" + tach + "\"", 2, {"0x00301000", "multiple of 64 KiB"}},
        {"check --base 0x31400000x \"" + tach + "\"", 2, {"not an address"}},
        // Below the lowest base the message names, though clear of the host's memory.
        {"check --base 0x00010000 \"" + tach + "\"",
         2,
         {"cannot load at 0x00010000", "from 0x00300000"}},
        {"check --base 0x00300000 \"" + tach + "\"", 0, {"loaded at 0x00300000"}},
        // Variable numbers and values are read whole: decimal or 0x ids, any double.
        {"values \"" + tach + "\" --var 0x87=16384 --var 0x9A=9600 --updates 40",
         0,
         {"variable 135  raw 16384", "value 2400"}},
        {"values \"" + tach + "\" --var 135x=16384", 2, {"'135x' is not a variable number"}},
        {"values \"" + tach + "\" --var 135=16384abc", 2, {"'16384abc' is not a number"}},
        {"values \"" + tach + "\" --var 135=4.9e-324", 0, {"raw 4.94066e-324", "value 500"}},
        {"values \"" + tach + "\" --var 135=1 --var 135=16384 --var 999=1",
         0,
         {"variable 135 is set more than once", "never reads variable 999"}},
        {"values \"" + tach + "\" --var 135=16384 --var 154=9600 --updates 40",
         0,
         {"variable 135", "value 2400", "direction 281.945"}},
        {"info \"" + tach + "\"",
         0,
         {"GaugeHeader", "\"dualtach\"", "needle at", "mouse list at", "ParentOpen",
          "tooltip 0xa020", "version (language 0x0409): file 1.0.0.0, product 1.0.0.0", "type 1,",
          "ProductName \"dualtach\"", "translation 0x0409, code page 1200"}},
    };
    for (const auto& c : cases) {
        expectPanelhost(c.arguments, c.exitCode, c.output);
    }
}

// A module that breaks a rule: exit 1 and a FAIL line naming the rule; a good one in the same
// run still gets its report.
TEST_F(Cli, CheckFailsARuleWithExitOne) {
    const auto looping = write("dualtach.gau", fixtures::withLoopingDraw(tachometer()));

    const Outcome outcome = panelhost("check \"" + looping.string() + "\"");
    EXPECT_EQ(outcome.exitCode, 1) << outcome.output;
    EXPECT_NE(outcome.output.find("FAIL  behaviour  routines return cleanly"), std::string::npos)
        << outcome.output;
    EXPECT_NE(outcome.output.find("GaugeDraw: ran away"), std::string::npos) << outcome.output;
}

// A copy of the tachometer with words changed at addresses of the module loaded where it
// prefers, written under the module's own file name.
std::filesystem::path patchedTachometer(
    const std::string& folderName,
    const std::function<std::vector<std::pair<uint32_t, uint32_t>>(GaugeHost&)>& words) {
    const fixtures::ModuleBuild build = fixtures::moduleBuilds({"dualtach"}).at(0);
    const PeImage& image = fixtures::moduleImage(build);
    GaugeHost probe(image, fixtures::atPreferredBase(image));
    std::vector<uint8_t> bytes = fixtures::fileBytes(build.file);
    for (const auto& [address, word] : words(probe)) {
        fixtures::patchWordAt(bytes, image, address, word);
    }
    return fixtures::writeFile(std::filesystem::temp_directory_path() / "panelhost-cli-test" /
                                   folderName / "dualtach.gau",
                               bytes);
}

// values reports what went wrong in a value routine instead of printing zeros, and says so
// when a needle has no value or no direction to show.
TEST_F(Cli, ValuesReportsWhatTheNeedlesCannotShow) {
    const auto unmapped = patchedTachometer("unmapped-routine", [](GaugeHost& probe) {
        return std::vector<std::pair<uint32_t, uint32_t>>{
            {probe.needles().front().address + layout::needle::valueRoutine, 0x60000000}};
    });
    const auto uncalibrated = patchedTachometer("uncalibrated", [](GaugeHost& probe) {
        std::vector<std::pair<uint32_t, uint32_t>> words;
        for (const ElementRecord& needle : probe.needles()) {
            words.push_back({needle.address + layout::needle::calibrationCount, 0});
        }
        return words;
    });
    const auto unreadable = patchedTachometer("unreadable-table", [](GaugeHost& probe) {
        return std::vector<std::pair<uint32_t, uint32_t>>{
            {probe.needles().front().address + layout::needle::calibrationTable, 0x60000000}};
    });
    // The pivot and a calibration point at opposite ends of the coordinates, on one row.
    const auto extreme = patchedTachometer("extreme-coordinates", [](GaugeHost& probe) {
        const ElementRecord needle = probe.needles().front();
        const uint32_t point = needle.needle->calibrationTable;
        return std::vector<std::pair<uint32_t, uint32_t>>{
            {needle.address + layout::element::anchorX, 0x80000000},
            {point + layout::calibrationEntry::pointX, 0x7FFFFFFF},
            {point + layout::calibrationEntry::pointY, static_cast<uint32_t>(needle.anchor.y)}};
    });
    const struct {
        std::string arguments;
        int exitCode;
        std::vector<std::string> output;
    } cases[] = {
        {"info \"" + extreme.string() + "\"", 0, {"(2147483647, ", "4294967295.0 px"}},
        {"values \"" + unmapped.string() + "\" --var 135=16384",
         1,
         {"value routine of the needle", "memory fault: fetch"}},
        {"values \"" + uncalibrated.string() + "\" --var 135=16384 --var 154=9600",
         0,
         {"value 2400", "no direction"}},
        // Records the host cannot follow: exit 2 from values as from info, naming the needle
        // and the field that leads outside the module.
        {"values \"" + unreadable.string() + "\"",
         2,
         {"element at", "calibrationTable entry 1 at", "lies outside the module's memory"}},
        {"info \"" + unreadable.string() + "\"",
         2,
         {"element at", "calibrationTable entry 1 at", "lies outside the module's memory"}},
    };
    for (const auto& c : cases) {
        const Outcome outcome = expectPanelhost(c.arguments, c.exitCode, c.output);
        EXPECT_EQ(outcome.output.find("value 0 "), std::string::npos) << outcome.output;
    }
}

} // namespace
} // namespace panelhost
