// The panelhost command as a user runs it: exit codes, help, and messages that name the file.
#include "gauge/gauge_description.h"
#include "host/gauge_host.h"
#include "host/layout.h"
#include "module_builds.h"
#include "panelhost_command.h"
#include "patched_module.h"
#include "rules/rule_text.h"
#include "test_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace panelhost {
namespace {

class Cli : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = fixtures::processFolder() / "panelhost-cli-test";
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
    const std::string pres = fixtures::moduleBuilds({"dualpres"}).at(0).file.string();
    const auto garbage = write("garbage.gau", std::vector<uint8_t>(100, 0x4D));
    std::ifstream whole(tach, std::ios::binary);
    std::vector<uint8_t> start(1000);
    whole.read(reinterpret_cast<char*>(start.data()), 1000);
    const auto truncated = write("truncated.gau", start);
    const std::string commands = "check, info, values, render, animate";
    const struct {
        std::string arguments;
        int exitCode;
        std::vector<std::string> output; // fragments the output must hold
    } cases[] = {
        {"--help", 0, {"check", "info", "values", "Exit codes"}},
        {"check --help", 0, {"conformance report", "--base"}},
        {"info --help", 0, {"element tree"}},
        {"values --help", 0, {"--var", "ID=VALUE", "--precision"}},
        {"--version", 0, {std::string("panelhost ") + PANELHOST_VERSION}},
        {"", 2, {"no command given; the commands are " + commands, "panelhost --help"}},
        {"check", 2, {"files", "panelhost --help"}},
        {"frobnicate x", 2, {"unknown command 'frobnicate'; the commands are " + commands}},
        {"--frobnicate", 2, {"unknown option '--frobnicate'", commands}},
        {"check no-such-file.gau", 2, {"no-such-file.gau"}},
        {"check \"" + garbage.string() + "\"", 2, {"cannot load", garbage.string() + ": "}},
        {"info \"" + garbage.string() + "\"", 2, {"cannot load", garbage.string() + ": "}},
        {"check \"" + truncated.string() + "\"",
         2,
         {"cannot load " + truncated.string() + ": truncated: ", "the file has 1000"}},
        {"values \"" + tach + "\" --var 135", 2, {"ID=VALUE"}},
        {"values \"" + tach + "\" --var 135=fast", 2, {"not a number"}},
        {"values \"" + tach + "\" --precision 32", 2, {"precision"}},
        // A fraction and a number out of range are told apart, and 010 is ten, not eight.
        {"values \"" + tach + "\" --updates 2.5", 2, {"--updates: '2.5' must be a whole number"}},
        {"values \"" + tach + "\" --updates 0", 2, {"--updates: '0' must be from 1 to 100000"}},
        {"values \"" + tach + "\" --updates 010", 0, {"after 10 update(s)"}},
        {"values \"" + tach + "\" --var 135=1e999", 2, {"'1e999' is too large for a 64-bit float"}},
        // Read as a scenario's raw line reads one: never silently 0, nor infinite.
        {"values \"" + tach + "\" --var 135=1e-400",
         2,
         {"--var 135=1e-400: '1e-400' is too small for a 64-bit float", "it would be read as 0"}},
        {"values \"" + tach + "\" --var 135=inf",
         2,
         {"--var 135=inf: 'inf' is not a finite number"}},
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
        // Groups of rules asked for; the others left out of the report.
        {"check --rules host,lineup \"" + tach + "\"",
         0,
         {"rules asked for: host, lineup", "structure", "line-up", "PASSED"}},
        {"check --rules host,looks \"" + tach + "\"", 2, {"--rules", "looks"}},
        // Variable numbers and values are read whole: decimal or 0x ids, any double.
        {"values \"" + tach + "\" --var 0x87=16384 --var 0x9A=9600 --updates 40",
         0,
         {"variable 135  Eng1Tachometer  raw 16384", "value 2400"}},
        {"values \"" + tach + "\" --var 135x=16384", 2, {"'135x' is not a variable number"}},
        // A number too large for a variable is said to be one, not taken for a mistyped symbol.
        {"values \"" + tach + "\" --show 4294967431=2400",
         2,
         {"'4294967431' does not fit in 32 bits, as a variable number must"}},
        {"values \"" + tach + "\" --var 135=16384abc", 2, {"'16384abc' is not a number"}},
        {"values \"" + tach + "\" --var 135=4.9e-324", 0, {"raw 4.94066e-324", "value 500"}},
        {"values \"" + tach + "\" --var 135=1 --var 135=16384 --var 999=1",
         0,
         {"variable 135 is set more than once", "never reads variable 999"}},
        {"values \"" + tach + "\" --var 135=16384 --var 154=9600 --updates 40",
         0,
         {"variable 135", "value 2400", "direction 281.945"}},
        // values settles by default; --updates N runs exactly N, and says the needles still turn.
        {"values \"" + tach + "\" --var 135=16384 --var 154=9600",
         0,
         {"settled after 4 update(s)", "direction 281.945 deg  shown 281.945 deg",
          "value: the value routine's result, in the dial's unit",
          "bearing: degrees clockwise from straight up, seen from the needle's pivot"}},
        {"values \"" + tach + "\" --var 135=16384 --var 154=9600 --updates 1",
         0,
         {"after 1 update(s)", "needles still turning", "direction 281.945 deg  shown 239.036"}},
        // --show: dial values in, raw readings found by the gauge's own routine out.
        // Variables by number or by their description's names, in any case; each printed with
        // its name and meaning, a value with the dial's unit whether written or not.
        {"values \"" + tach + "\" --show 135=2400rpm --var 154=9600 --show 0xAA=2600",
         0,
         {"variable 135 Eng1Tachometer (engine 1 tachometer) shows 2400 rpm: raw 16384 (154 "
          "Eng1RpmScaler at 9600)",
          "variable 170 Eng2Tachometer (engine 2 tachometer) shows 2600 rpm: raw 170393600 (189 "
          "Eng2RpmScaler held at 1, not set with --var)",
          "value 2400 ", "value 2600 "}},
        {"values \"" + tach + "\" --show eng1TACHOMETER=2400RPM --var Eng1RpmScaler=9600",
         0,
         {"variable 135 Eng1Tachometer (engine 1 tachometer) shows 2400 rpm: raw 16384 (154 "
          "Eng1RpmScaler at 9600)"}},
        {"values \"" + pres + "\" --show 152=25inHg --show \"Eng2ManifoldPressure=27.5 inhg\"",
         0,
         {"variable 152 Eng1ManifoldPressure (engine 1 manifold pressure) shows 25 inHg: raw 26000",
          "variable 187 Eng2ManifoldPressure (engine 2 manifold pressure) shows 27.5 inHg: raw "
          "28600"}},
        // A unit word must be the dial's; a name must be one of the gauge's own.
        {"values \"" + tach + "\" --show Eng1Tachometer=25inHg --var 154=9600",
         2,
         {"--show Eng1Tachometer=25inHg: dualtach's dial is in rpm, not inHg"}},
        {"values \"" + pres + "\" --show 152=2400rpm", 2, {"dualpres's dial is in inHg, not rpm"}},
        {"values \"" + tach + "\" --show Eng1ManifoldPressure=25",
         2,
         {"--show Eng1ManifoldPressure=25: 'Eng1ManifoldPressure' is not a variable number, nor "
          "the name of one; dualtach reads Eng1Tachometer (135), Eng1RpmScaler (154), "
          "Eng2Tachometer (170), Eng2RpmScaler (189)"}},
        {"values \"" + tach + "\" --var Eng1Scaler=9600",
         2,
         {"--var Eng1Scaler=9600: 'Eng1Scaler' is not a variable number, nor the name of one"}},
        {"values --help",
         0,
         {"Variables by name",
          "dualtach, dial in rpm:", "  135 Eng1Tachometer: engine 1 tachometer, raw reading",
          "  187 Eng2ManifoldPressure: engine 2 manifold pressure, 1/1040 inHg",
          "'panelhost info FILE.gau' names the variables of the module's own gauge"}},
        {"values \"" + tach + "\" --show 135=4000rpm --var 154=9600",
         2,
         {"--show 135=4000rpm: 4000 is outside the dial, 500 to 3500"}},
        {"values \"" + pres + "\" --show 152=4.9", 2, {"4.9 is outside the dial, 5 to 40"}},
        {"values \"" + tach + "\" --show 135=2400 --var 154=0",
         2,
         {"no raw reading of variable 135 gives 2400: the value routine returns only 500 "
          "(variable 154 at 0; --var sets it)"}},
        // No raw reading gives the value exactly: the nearer neighbour is taken, and the line
        // says what the needle then shows.
        {"values \"" + tach + "\" --show 135=777.77 --var 154=196611",
         0,
         {"shows 777.77 rpm: raw 259.2527107842389 (154 Eng1RpmScaler at 196611); no raw reading "
          "gives exactly 777.77, the nearest makes the needle show 777.7699999999999"}},
        {"values \"" + tach + "\" --show 135=759rpm --var 154=9600",
         0,
         {"no raw reading gives exactly 759, the nearest makes the needle show "
          "758.9999999999999"}},
        {"values \"" + tach + "\" --show 154=2400",
         2,
         {"is driven by variable 154; its needles are driven by 135, 170"}},
        {"values \"" + tach + "\" --show 135=2400 --var 135=1",
         2,
         {"variable 135 is given both with --var and with --show"}},
        {"values \"" + tach + "\" --show 135", 2, {"--show 135: write it as VARIABLE=VALUE"}},
        {"values \"" + tach + "\" --show 135=fast", 2, {"'fast' is not a dial value"}},
        {"values \"" + tach + "\" --show 135=inf", 2, {"'inf' is not a finite number"}},
        {"values \"" + tach + "\" --show \"135=2400 r/min\"", 2, {"'r/min' is not a unit word"}},
        {"info \"" + tach + "\"",
         0,
         {"GaugeHeader", "\"dualtach\"", "needle at", "mouse list at",
          "ParentOpen  box (0, 0, 0, 0) = the whole dial, 302 x 302, cursor -1, tooltip 0xa020 "
          "(40992)",
          "(bearing: degrees clockwise from straight up, seen from the needle's pivot)",
          "a tooltip is a string number of the panel system's own",
          "version (language 0x0409): file 1.0.0.0, product 1.0.0.0", "type 1,",
          "ProductName \"dualtach\"", "translation 0x0409, code page 1200", "dial in rpm",
          "variable 135 Eng1Tachometer: engine 1 tachometer, raw reading\n",
          "scaler 154 Eng1RpmScaler: engine 1 rpm scaler, raw scaler\n",
          "variable 170 Eng2Tachometer: engine 2 tachometer, raw reading\n",
          "scaler 189 Eng2RpmScaler: engine 2 rpm scaler, raw scaler\n", "value in rpm\n"}},
        {"info \"" + pres + "\"",
         0,
         {"box (0, 0, 0, 0) = the whole dial, 302 x 302, cursor -1, no tooltip",
          "box (0, 0, 302, 302) = the whole dial, 302 x 302, cursor -1, tooltip 0xa021 (40993)",
          "variable 187 Eng2ManifoldPressure: engine 2 manifold pressure, 1/1040 inHg\n",
          "value in inHg\n"}},
    };
    for (const auto& c : cases) {
        expectPanelhost(c.arguments, c.exitCode, c.output);
    }
}

// A TLS directory whose callback would loop at load: info names the callback, check fails,
// values warns.
TEST_F(Cli, ATlsDirectoryIsShownByInfoAndFailsTheCheck) {
    const PeImage& image = fixtures::moduleImage(tachometer());
    const uint8_t loop[] = {0xEB, 0xFE};
    const auto tls = write("with-tls.gau", fixtures::withTlsCallback(tachometer(), image, loop));
    const std::string callback = hexWord(image.preferredBase() + image.headerSize() - 16);
    expectPanelhost("info \"" + tls.string() + "\"", 0,
                    {"TLS directory at RVA ", "callback " + callback,
                     "the loader runs callbacks at load, panelhost does not"});
    expectPanelhost("check \"" + tls.string() + "\"", 1,
                    {"FAIL  structure   no TLS directory", "1 callback(s) at " + callback});
    // The commands that show the gauge say what they leave out.
    expectPanelhost("values \"" + tls.string() + "\"", 0,
                    {"panelhost values: warning: " + tls.string() +
                     " has a TLS directory with 1 callback(s), which the loader would run at "
                     "load; panelhost does not run them"});
}

// A description that cannot be read is blamed on its file, in a sentence, with exit 2: not on
// the module, and without the JSON library's or the file system's own words.
TEST_F(Cli, ABrokenDescriptionIsBlamedOnItsFile) {
    const auto pres = fixtures::moduleBuilds({"dualpres"}).at(0).file.string();
    const auto described = GaugeCatalogue::builtIn().find("dualpres")->file;
    const std::string good{std::istreambuf_iterator<char>(std::ifstream(described).rdbuf()), {}};
    const std::filesystem::path data = folder / "broken-descriptions";
    const struct {
        const char* what;
        std::function<void()> make;
        std::string message;
    } cases[] = {
        {"a number beyond a double",
         [&] {
             std::string text = good;
             const auto at = text.find("1040", text.find("\"rawDivisor\""));
             std::ofstream(data / "dualpres.json") << text.replace(at, 4, "1e400");
         },
         "dualpres.json: not JSON: at line "},
        {"a loop of symbolic links",
         [&] {
             std::ofstream(data / "dualpres.json") << good;
             std::filesystem::create_symlink("b.json", data / "a.json");
             std::filesystem::create_symlink("a.json", data / "b.json");
         },
         "a.json: cannot be read: its symbolic links form a loop"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(data);
        std::filesystem::create_directories(data);
        c.make();
        const Outcome outcome =
            expectPanelhost("check \"" + pres + "\" --gauge-data \"" + data.string() + "\"", 2,
                            {"panelhost: --gauge-data: " + (data / c.message).string()});
        EXPECT_EQ(outcome.output.find("dualpres.gau"), std::string::npos) << c.what;
        EXPECT_EQ(outcome.output.find("json.exception"), std::string::npos) << c.what;
        EXPECT_EQ(outcome.output.find("filesystem error"), std::string::npos) << c.what;
    }
}

// A module that breaks a rule: exit 1 and a FAIL line naming the rule; a good one in the same
// run still gets its report.
TEST_F(Cli, CheckFailsARuleWithExitOne) {
    const auto looping = write("dualtach.gau", fixtures::withLoopingDraw(tachometer()));

    const Outcome outcome = panelhost("check \"" + looping.string() + "\"");
    EXPECT_EQ(outcome.exitCode, 1) << outcome.output;
    EXPECT_NE(outcome.output.find("FAIL  behaviour   routines return cleanly"), std::string::npos)
        << outcome.output;
    EXPECT_NE(outcome.output.find("GaugeDraw: ran away"), std::string::npos) << outcome.output;
}

// A report that cannot be written is a failure, whatever the report says: standard output on a
// device that fails every write (the kernel's full device, made here) gives exit 2 and says why,
// where the same command writing to a device that takes everything succeeds.
TEST_F(Cli, StandardOutputThatCannotBeWrittenFailsTheCommand) {
    const auto full = folder / "full-device";
    const auto null = folder / "null-device";
    for (const auto& [node, minor] : {std::pair{full, 7}, std::pair{null, 3}}) {
        std::filesystem::remove(node);
        ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(1, minor)), 0) << node;
    }
    const std::string tach = "\"" + tachometer().file.string() + "\"";
    const auto looping = write("looping.gau", fixtures::withLoopingDraw(tachometer()));
    const struct {
        std::string arguments;
        int exitCode; // when standard output takes everything
    } cases[] = {
        {"check " + tach, 0}, {"check \"" + looping.string() + "\"", 1},
        {"info " + tach, 0},  {"values " + tach + " --var 135=16384 --var 154=9600", 0},
        {"--help", 0},
    };
    for (const auto& c : cases) {
        // Standard error stays on the pipe, standard output goes to the device.
        const Outcome toNull =
            runShell(panelhostCommand(c.arguments) + " 2>&1 >\"" + null.string() + "\"");
        EXPECT_EQ(toNull.exitCode, c.exitCode) << c.arguments << "\n" << toNull.output;
        const Outcome toFull =
            runShell(panelhostCommand(c.arguments) + " 2>&1 >\"" + full.string() + "\"");
        EXPECT_EQ(toFull.exitCode, 2) << c.arguments << "\n" << toFull.output;
        EXPECT_NE(toFull.output.find("panelhost: cannot write to standard output: "),
                  std::string::npos)
            << c.arguments << "\n"
            << toFull.output;
    }
    EXPECT_TRUE(std::filesystem::is_character_file(full));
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
    return fixtures::writeFile(
        fixtures::processFolder() / "panelhost-cli-test" / folderName / "dualtach.gau", bytes);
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

// A gauge no description names takes variables by number only, says so when given a name, and
// echoes a unit word it cannot check.
TEST_F(Cli, AGaugeWithoutADescriptionTakesNumbersOnly) {
    std::ifstream in(tachometer().file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    fixtures::renameGauge(bytes, "dualtach", "zzaltach");
    const std::string renamed = "\"" + write("zzaltach.gau", bytes).string() + "\"";
    const std::string png = " -o \"" + (folder / "zzaltach.png").string() + "\"";
    const std::string noDescription = "gauge \"zzaltach\" has no description (none in ";
    const struct {
        std::string arguments;
        int exitCode;
        std::vector<std::string> output;
    } cases[] = {
        {"values " + renamed + " --show 135=2400inHg --var 154=9600",
         0,
         {"variable 135 shows 2400 inHg: raw 16384 (variable 154 at 9600)",
          "note: --show 135=2400inHg: the unit 'inHg' is not checked: " + noDescription,
          "variable 135  raw 16384"}},
        {"values " + renamed + " --show Eng1Tachometer=2400",
         2,
         {"'Eng1Tachometer' is not a variable number, nor the name of one; " + noDescription,
          "to name its variables; give the number, in decimal (135) or hexadecimal (0x87)"}},
        {"values " + renamed + " --var eng1rpmscaler=9600", 2, {noDescription}},
        {"render " + renamed + " --show Eng1Tachometer=2400" + png, 2, {noDescription}},
        {"info " + renamed,
         0,
         {"no description of \"zzaltach\" in ", ": variables go by number only"}},
    };
    for (const auto& c : cases) {
        const Outcome outcome = expectPanelhost(c.arguments, c.exitCode, c.output);
        EXPECT_EQ(outcome.output.find("Eng1Tachometer ("), std::string::npos) << outcome.output;
    }
}

// --gauge-data names the descriptions for every command that names variables: the renamed
// module, described under its new name in a folder of its own, goes by its symbols and its dial
// unit there; a folder that cannot be read stops each command before it starts.
TEST_F(Cli, EveryCommandTakesItsDescriptionsFromGaugeData) {
    std::ifstream in(tachometer().file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    fixtures::renameGauge(bytes, "dualtach", "zzaltach");
    const std::string renamed = "\"" + write("zzdescribed.gau", bytes).string() + "\"";
    const auto data = folder / "gauge-data";
    std::filesystem::create_directories(data);
    const auto* own = GaugeCatalogue::builtIn().find("dualtach");
    ASSERT_NE(own, nullptr);
    std::string json{std::istreambuf_iterator<char>(std::ifstream(own->file).rdbuf()), {}};
    json.replace(json.find("\"dualtach\""), 10, "\"zzaltach\"");
    std::ofstream(data / "zzaltach.json") << json;
    const auto scenario = folder / "symbols.scenario";
    std::ofstream(scenario) << "0 Eng1RpmScaler 9600\n0 show Eng1Tachometer 2400rpm\n";
    const std::string given = " --gauge-data \"" + data.string() + "\"";
    const std::string shows = "variable 135 Eng1Tachometer (engine 1 tachometer) shows 2400 rpm";
    const auto out = [&](const std::string& name) {
        return " -o \"" + (folder / name).string() + "\"";
    };
    const struct {
        std::string arguments;
        std::vector<std::string> output;
    } cases[] = {
        {"check " + renamed, {"described by " + (data / "zzaltach.json").string(), "PASSED"}},
        {"info " + renamed, {"description " + (data / "zzaltach.json").string() + ": dial in rpm"}},
        {"values " + renamed + " --show Eng1Tachometer=2400rpm --var Eng1RpmScaler=9600", {shows}},
        {"render " + renamed + " --show Eng1Tachometer=2400rpm --var Eng1RpmScaler=9600" +
             out("zz.png"),
         {shows}},
        {"animate " + renamed + " --script \"" + scenario.string() + "\"" + out("zz.gif"),
         {"Eng1Tachometer (engine 1 tachometer) shows 2400 rpm from 0 s"}},
        {"values --help", {"the gauge descriptions, " + data.string(), "zzaltach, dial in rpm"}},
    };
    for (const auto& c : cases) {
        expectPanelhost(c.arguments + given, 0, c.output);
    }
    const std::string missing = " --gauge-data \"" + (folder / "no-such-folder").string() + "\"";
    for (const std::string command : {"check", "info", "values", "render", "animate", "serve"}) {
        const std::string extra = command == "render" ? out("never.png")
                                  : command == "animate"
                                      ? " --script \"" + scenario.string() + "\"" + out("never.gif")
                                      : "";
        expectPanelhost(command + " " + renamed + extra + missing, 2,
                        {"--gauge-data: " + (folder / "no-such-folder").string() +
                         ": not a folder of gauge descriptions"});
    }
}

} // namespace
} // namespace panelhost
