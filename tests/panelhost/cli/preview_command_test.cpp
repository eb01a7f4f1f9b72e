// panelhost render and animate as a user runs them: the files they write, and the messages and
// exit codes for bad arguments, modules and scenarios.
#include "host/gauge_host.h"
#include "host/layout.h"
#include "module_builds.h"
#include "panelhost_command.h"
#include "patched_module.h"
#include "test_folder.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace panelhost {
namespace {

std::string quoted(const std::filesystem::path& path) {
    return "\"" + path.string() + "\"";
}

class PreviewCommand : public ::testing::Test {
protected:
    // A folder of each test's own: ctest runs the tests side by side.
    void SetUp() override {
        folder = fixtures::processFolder() /
                 (std::string("panelhost-preview-command-test-") +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
    std::filesystem::path write(const std::string& name, const std::string& text) {
        const auto path = folder / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    static std::string module(const std::string& gauge) {
        return quoted(fixtures::moduleBuilds({gauge}).at(0).file);
    }

    std::filesystem::path folder;
};

// Size of a PNG file, or 0 x 0 when it cannot be read.
std::pair<unsigned, unsigned> pngSize(const std::filesystem::path& file) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, file.c_str())) {
        return {0, 0};
    }
    png_image_free(&png);
    return {png.width, png.height};
}

struct GifFacts {
    int frames = 0, width = 0, height = 0;
    int changedLeft = 0, changedRight = 0; // what the frames after the first redraw, across
};
GifFacts gifFacts(const std::filesystem::path& file) {
    int error = 0;
    GifFileType* gif = DGifOpenFileName(file.c_str(), &error);
    if (gif == nullptr) {
        return {};
    }
    GifFacts facts;
    if (DGifSlurp(gif) == GIF_OK) {
        facts = {gif->ImageCount, gif->SWidth, gif->SHeight, gif->SWidth, 0};
        for (int i = 1; i < gif->ImageCount; ++i) {
            const GifImageDesc& frame = gif->SavedImages[i].ImageDesc;
            facts.changedLeft = std::min(facts.changedLeft, frame.Left);
            facts.changedRight = std::max(facts.changedRight, frame.Left + frame.Width);
        }
    }
    DGifCloseFile(gif, &error);
    return facts;
}

TEST_F(PreviewCommand, WritesTheFilesAskedFor) {
    const auto scenario = write("runup.txt", "# engine 1 runs up\n0 154 9600\n0.5 135 16384\n");
    const auto shown = write(
        "shown.txt", "0 Eng1RpmScaler 9600\n0.5 show 135 2400rpm\n1 show eng2tachometer 2600\n");
    const auto panel =
        write("panel.txt", "0 154 9600\n0.5 show 135 2400rpm\n0.5 show Eng1ManifoldPressure 25\n");
    const struct {
        std::string arguments;
        std::filesystem::path output;
        std::vector<std::string> printed;
        int width, height, frames; // frames 0 for a PNG
    } cases[] = {
        {"render " + module("dualtach") + " --var 135=16384 --var 0x9A=9600 -o " +
             quoted(folder / "tach.png"),
         folder / "tach.png",
         {"302 x 302", "settled", "value 2400", "direction 281.945"},
         302,
         302,
         0},
        {"render " + module("dualpres") +
             " --var 152=26000 --at 0.05 --scale 2 --overlay "
             "calibration --overlay mouse -o " +
             quoted(folder / "pres.png"),
         folder / "pres.png",
         {"604 x 604", "0.05 s after", "value 25"},
         604,
         604,
         0},
        // Two gauges side by side, 8 pixels apart at scale 1, 16 at scale 2, from one set of
        // variables: each needle shows its own engine.
        {"render " + module("dualtach") + " " + module("dualpres") +
             " --var 135=16384 --var 154=9600 --var 152=26000 --var 187=28080 --scale 2 -o " +
             quoted(folder / "panel.png"),
         folder / "panel.png",
         {"1224 x 604", "value 2400", "value 500", "value 25 ", "value 27 "},
         1224,
         604,
         0},
        // Dial values on a panel: each --show reaches the gauge whose needle it names, by number
        // or by the name either gauge's description gives it.
        {"render " + module("dualtach") + " " + module("dualpres") +
             " --show 135=2400rpm --var Eng1RpmScaler=9600 --show eng1manifoldpressure=25INHG -o " +
             quoted(folder / "shown-panel.png"),
         folder / "shown-panel.png",
         {"612 x 302",
          "variable 135 Eng1Tachometer (engine 1 tachometer) shows 2400 rpm: raw 16384 (154 "
          "Eng1RpmScaler at 9600)",
          "variable 152 Eng1ManifoldPressure (engine 1 manifold pressure) shows 25 inHg: raw 26000",
          "value 2400 ", "value 25 "},
         612,
         302,
         0},
        // Dial values in; a .gif output gets a one-frame GIF.
        {"render " + module("dualtach") +
             " --show 135=2400rpm --show 170=2600rpm --var 154=9600 --var 189=10400 -o " +
             quoted(folder / "shown.GIF"),
         folder / "shown.GIF",
         {"GIF, ",
          "variable 135 Eng1Tachometer (engine 1 tachometer) shows 2400 rpm: raw 16384 (154 "
          "Eng1RpmScaler at 9600)",
          "variable 170 Eng2Tachometer (engine 2 tachometer) shows 2600 rpm: raw 16384 (189 "
          "Eng2RpmScaler at 10400)",
          "value 2400 ", "value 2600 "},
         302,
         302,
         1},
        {"animate " + module("dualtach") + " --script " + quoted(scenario) + " --fps 20 -o " +
             quoted(folder / "runup.gif"),
         folder / "runup.gif",
         {"30 frames at 20 per second (1.5 s)"},
         302,
         302,
         30},
        // Dial values in a scenario: the raw values found are printed, and a scaler the scenario
        // never sets is held.
        {"animate " + module("dualtach") + " --script " + quoted(shown) + " -o " +
             quoted(folder / "shown.gif"),
         folder / "shown.gif",
         {"shown.txt:2: variable 135 Eng1Tachometer (engine 1 tachometer) shows 2400 rpm from 0.5 "
          "s: raw 16384",
          "shown.txt:3: variable 170 Eng2Tachometer (engine 2 tachometer) shows 2600 rpm from 1 s: "
          "raw 170393600",
          "variable 189 Eng2RpmScaler (engine 2 rpm scaler) held at 1, not set by the scenario"},
         302,
         302,
         60},
        // The example scenario the guides show.
        {"animate " + module("dualtach") + " --script " +
             quoted(std::filesystem::path(PROJECT_SOURCE_DIR) / "docs/previews/runup.scenario") +
             " --fps 10 -o " + quoted(folder / "example.gif"),
         folder / "example.gif",
         {"40 frames at 10 per second (4 s)"},
         302,
         302,
         40},
        // Two gauges side by side from one scenario, each show line solved by the gauge whose
        // needle it names; the needles of both move.
        {"animate " + module("dualtach") + " " + module("dualpres") + " --script " + quoted(panel) +
             " --fps 10 -o " + quoted(folder / "panel.gif"),
         folder / "panel.gif",
         {"panel.txt:2: variable 135 Eng1Tachometer (engine 1 tachometer) shows 2400 rpm from 0.5 "
          "s: raw 16384",
          "panel.txt:3: variable 152 Eng1ManifoldPressure (engine 1 manifold pressure) shows 25 "
          "inHg from 0.5 s: raw 26000",
          "15 frames at 10 per second"},
         612,
         302,
         15},
        // A scenario on standard input.
        {"animate " + module("dualtach") + " --script - --fps 10 -o " +
             quoted(folder / "piped.gif") + " < " + quoted(scenario),
         folder / "piped.gif",
         {"over standard input, 15 frames at 10 per second"},
         302,
         302,
         15},
        {"animate " + module("dualpres") + " --script " + quoted(scenario) +
             " --seconds 0.5 --scale 2 --overlay mouse -o " + quoted(folder / "pres.gif"),
         folder / "pres.gif",
         {"15 frames at 30 per second"},
         604,
         604,
         15},
    };
    for (const auto& c : cases) {
        const Outcome outcome = panelhost(c.arguments);
        EXPECT_EQ(outcome.exitCode, 0) << "panelhost " << c.arguments << "\n" << outcome.output;
        for (const std::string& fragment : c.printed) {
            EXPECT_NE(outcome.output.find(fragment), std::string::npos)
                << "panelhost " << c.arguments << ": no \"" << fragment << "\" in\n"
                << outcome.output;
        }
        if (c.frames == 0) {
            const auto [width, height] = pngSize(c.output);
            EXPECT_EQ(width, static_cast<unsigned>(c.width)) << c.output;
            EXPECT_EQ(height, static_cast<unsigned>(c.height)) << c.output;
        } else {
            const GifFacts facts = gifFacts(c.output);
            EXPECT_EQ(facts.frames, c.frames) << c.output;
            EXPECT_EQ(facts.width, c.width) << c.output;
            EXPECT_EQ(facts.height, c.height) << c.output;
            if (c.width == 612) {
                EXPECT_LT(facts.changedLeft, 302) << "the left gauge never moved";
                EXPECT_GT(facts.changedRight, 310) << "the right gauge never moved";
            }
        }
    }
}

TEST_F(PreviewCommand, BadArgumentsAndScenariosSayWhatIsWrong) {
    const std::string tach = module("dualtach");
    const auto garbage = write("garbage.gau", std::string(100, 'M'));
    const auto good = write("good.txt", "0 135 16384\n");
    const auto backwards = write("backwards.txt", "# comment\n1 135 0\n0.5 135 1\n");
    const auto badValue = write("bad-value.txt", "0 135 16384\n\n2 154 fast\n");
    const auto empty = write("empty.txt", "# nothing set\n");
    const auto outside = write("outside.txt", "0 154 9600\n1 show 135 4000rpm\n");
    const auto unscaled = write("unscaled.txt", "0 show 135 2400\n2 154 9600\n");
    const auto wrongUnit =
        write("wrong-unit.txt", "0 154 9600\n# the other dial's\n1 show 135 25 inHg\n");
    const auto unknownName = write("unknown-name.txt", "0 Eng1Scaler 9600\n");
    const auto copy = folder / "copy.gau";
    std::filesystem::copy_file(fixtures::moduleBuilds({"dualtach"}).at(0).file, copy);
    const std::string png = " -o " + quoted(folder / "x.png");
    const std::string gif = " -o " + quoted(folder / "x.gif");
    const struct {
        std::string arguments;
        int exitCode;
        std::vector<std::string> output; // fragments the output must hold
    } cases[] = {
        {"--help", 0, {"render", "animate"}},
        {"render --help",
         0,
         {"--var", "ID=VALUE", "--scale", "--at", "--overlay", "calibration", "Variables by name",
          "  152 Eng1ManifoldPressure: engine 1 manifold pressure, 1/1040 inHg"}},
        {"animate --help",
         0,
         {"--script", "--fps", "TIME VARIABLE VALUE",
          "dualtach, dial in rpm:", "  189 Eng2RpmScaler: engine 2 rpm scaler, raw scaler"}},
        {"render " + tach, 2, {"--output", "panelhost --help"}},
        {"render " + tach + " --var 135" + png, 2, {"--var 135", "ID=VALUE"}},
        {"render " + tach + " --var 135=fast" + png, 2, {"'fast' is not a number"}},
        {"render " + tach + " --var 135=1e-400" + png, 2, {"'1e-400' is too small"}},
        {"render " + tach + " --var 0xZZ=1" + png, 2, {"'0xZZ' is not a variable number"}},
        {"render " + tach + " --scale 9" + png, 2, {"--scale: '9' must be from 1 to 8"}},
        {"render " + tach + " --scale 2.5" + png, 2, {"--scale: '2.5' must be a whole number"}},
        {"animate " + tach + " --script " + quoted(good) + " --scale 0" + gif,
         2,
         {"--scale: '0' must be from 1 to 8"}},
        {"render " + tach + " --at -1" + png, 2, {"--at"}},
        {"render " + tach + " --overlay needles" + png, 2, {"--overlay", "needles"}},
        {"render no-such.gau" + png, 2, {"no-such.gau"}},
        {"render " + quoted(garbage) + png, 2, {"cannot load", garbage.string() + ": "}},
        {"render " + tach + " -o " + quoted(folder / "no-folder" / "x.png"),
         2,
         {(folder / "no-folder" / "x.png").string()}},
        {"animate " + tach + gif, 2, {"--script"}},
        {"animate " + tach + " --script " + quoted(good) + " --fps 60" + gif, 2, {"--fps"}},
        {"animate " + tach + " --script " + quoted(folder / "missing.txt") + gif,
         2,
         {"missing.txt"}},
        {"animate " + tach + " --script " + quoted(backwards) + gif,
         2,
         {backwards.string() + ":3: "}},
        {"animate " + tach + " --script " + quoted(badValue) + gif,
         2,
         {badValue.string() + ":3: ", "fast"}},
        {"animate " + tach + " --script " + quoted(empty) + gif, 2, {empty.string() + ": "}},
        {"animate " + quoted(garbage) + " --script " + quoted(good) + gif,
         2,
         {"cannot load", garbage.string() + ": "}},
        // A range check alone lets "nan" through.
        {"render " + tach + " --at nan" + png, 2, {"--at", "'nan' is not a finite number"}},
        {"animate " + tach + " --script " + quoted(good) + " --fps nan" + gif,
         2,
         {"--fps", "not a finite number"}},
        {"animate " + tach + " --script " + quoted(good) + " --seconds inf" + gif,
         2,
         {"--seconds", "not a finite number"}},
        {"render " + tach + " --at 1e999" + png, 2, {"--at: '1e999' is too large for a 64-bit"}},
        {"render " + tach + " --var 154=-1e999" + png,
         2,
         {"'-1e999' is too large for a 64-bit float"}},
        // The extension says what to write; anything else is refused before any work.
        {"render " + tach + " -o " + quoted(folder / "x.jpg"),
         2,
         {"x.jpg: the file's extension says what to write, and this command writes .png or .gif "
          "files, not .jpg; name one of those, or give --format png or gif"}},
        {"render " + tach + " -o " + quoted(folder / "picture"), 2, {"writes .png or .gif files;"}},
        {"render " + tach + " --format gif" + png,
         2,
         {"x.png names a .png file, but --format is gif"}},
        {"animate " + tach + " --script " + quoted(good) + png,
         2,
         {"this command writes .gif files, not .png; name one of those"}},
        {"animate " + tach + " --script " + quoted(good) + " --format png" + gif,
         2,
         {"--format: png not in {gif}"}},
        {"render " + tach + " --show 135=4000" + png, 2, {"4000 is outside the dial, 500 to 3500"}},
        {"render " + tach + " --show Eng2Tachometer=25inHg" + png,
         2,
         {"--show Eng2Tachometer=25inHg: dualtach's dial is in rpm, not inHg"}},
        {"animate " + tach + " --script " + quoted(wrongUnit) + gif,
         2,
         {wrongUnit.string() + ":3: dualtach's dial is in rpm, not inHg"}},
        {"animate " + tach + " --script " + quoted(unknownName) + gif,
         2,
         {unknownName.string() +
          ":1: 'Eng1Scaler' is not a variable number, nor the name of one; dualtach reads "
          "Eng1Tachometer (135), Eng1RpmScaler (154)"}},
        {"animate " + tach + " --script " + quoted(outside) + gif,
         2,
         {outside.string() + ":2: 4000 is outside the dial, 500 to 3500"}},
        {"animate " + tach + " --script " + quoted(unscaled) + gif,
         2,
         {unscaled.string() +
          ":1: no raw reading of variable 135 gives 2400: the value routine returns only 500 "
          "(variable 154 at 0 then)"}},
        // An output naming an input would destroy it.
        {"render " + quoted(copy) + " -o " + quoted(copy), 2, {"is also an input"}},
        {"animate " + tach + " --script " + quoted(good) + " -o " + quoted(good),
         2,
         {"is also an input"}},
    };
    for (const auto& c : cases) {
        expectPanelhost(c.arguments, c.exitCode, c.output);
    }
    // A failed animation leaves no half-written file behind; refused outputs keep their inputs.
    for (const char* name : {"x.gif", "x.png", "x.jpg", "picture"}) {
        EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
    }
    EXPECT_EQ(std::filesystem::file_size(copy),
              std::filesystem::file_size(fixtures::moduleBuilds({"dualtach"}).at(0).file));
    EXPECT_EQ(std::filesystem::file_size(good), 12u);
}

std::string contentOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// -o - writes the picture to standard output, in the format --format names or the command's own
// (PNG for render, GIF for animate), and the report to standard error; a terminal is refused.
TEST_F(PreviewCommand, StandardOutputCarriesThePicture) {
    const std::string tach = module("dualtach");
    const auto script = write("short.scenario", "0 135 16384\n");
    const std::string png("\x89PNG\r\n\x1a\n", 8);
    const struct {
        std::string arguments;
        std::string signature; // the first bytes on standard output
        std::string report;    // on standard error
    } cases[] = {
        {"render " + tach + " --show 135=2400 -o -", png, "standard output: PNG, "},
        {"render " + tach + " --format png -o -", png, "standard output: PNG, "},
        {"render " + tach + " --format gif -o -", "GIF89a", "standard output: GIF, "},
        {"animate " + tach + " --script " + quoted(script) + " -o -", "GIF89a",
         "standard output: "},
    };
    for (const auto& c : cases) {
        const std::string inFolder = "cd " + quoted(folder) + " && ";
        const Outcome picture = runShell(inFolder + panelhostCommand(c.arguments) + " 2>/dev/null");
        EXPECT_EQ(picture.exitCode, 0) << c.arguments;
        EXPECT_EQ(picture.output.substr(0, c.signature.size()), c.signature) << c.arguments;
        EXPECT_EQ(picture.output.find("needle at"), std::string::npos) << c.arguments;
        const Outcome report =
            runShell(inFolder + panelhostCommand(c.arguments) + " 2>&1 >/dev/null");
        EXPECT_NE(report.output.find(c.report), std::string::npos) << report.output;
        EXPECT_FALSE(std::filesystem::exists(folder / "-")) << c.arguments;
    }

    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    for (const std::string& command :
         {"render " + tach, "animate " + tach + " --script " + quoted(script)}) {
        const Outcome refused =
            runShell("cd " + quoted(folder) + " && " + panelhostCommand(command + " -o -") +
                     " 2>&1 >" + quoted(::ptsname(terminal)));
        EXPECT_EQ(refused.exitCode, 2) << command;
        EXPECT_NE(refused.output.find("standard output is a terminal"), std::string::npos)
            << refused.output;
        EXPECT_FALSE(std::filesystem::exists(folder / "-")) << command;
    }
    ::close(terminal);
}

// Whatever -o names, a failed render or animation leaves it as it was and a good one changes only
// the file it finally names: a link stays a link, a device or FIFO is written in place and stays.
// Writes that fail are real ones: a file-size limit stops the writes into a regular file, and a
// device made like the kernel's full device refuses every byte.
TEST_F(PreviewCommand, OutputsChangeOnlyWhenWrittenWhole) {
    const std::string tach = module("dualtach");
    const std::string values = " --var 135=16384 --var 154=9600";
    const auto garbage = write("garbage.gau", std::string(100, 'M'));
    const auto script = write("short.scenario", "0 135 16384\n");
    const auto picture = write("picture.png", "the user's picture");
    std::filesystem::permissions(picture, std::filesystem::perms(0640));
    const auto animation = write("animation.gif", "the user's animation");
    const auto target = write("target.png", "the linked picture");
    std::filesystem::create_symlink("target.png", folder / "link.png");
    std::filesystem::create_symlink("created.png", folder / "dangling.png");
    const auto full = folder / "full";
    const auto null = folder / "null";
    ASSERT_EQ(::mknod(full.c_str(), S_IFCHR | 0666, ::makedev(1, 7)), 0);
    ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
    const auto fifo = folder / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    const auto unchanged = [&] {
        EXPECT_EQ(contentOf(picture), "the user's picture");
        EXPECT_EQ(std::filesystem::status(picture).permissions(), std::filesystem::perms(0640));
        EXPECT_EQ(contentOf(target), "the linked picture");
        EXPECT_EQ(std::filesystem::read_symlink(folder / "link.png"), "target.png");
    };
    const auto isPicture = [](const std::filesystem::path& file) {
        EXPECT_EQ(pngSize(file), (std::pair<unsigned, unsigned>{302, 302})) << file;
    };
    // The shell ignores the signal a file-size limit sends, so the write fails with EFBIG.
    const std::string limited = "trap '' XFSZ; ulimit -f 1; ";
    const struct {
        const char* name;
        std::string shellPrefix;
        std::string arguments;
        int exitCode;
        std::string message;
        std::function<void()> check;
    } cases[] = {
        {"module cannot be loaded", "", "render " + quoted(garbage) + " -o " + quoted(picture), 2,
         "cannot load", unchanged},
        {"bad variable", "", "render " + tach + " --var 135=fast -o " + quoted(picture), 2,
         "not a number", unchanged},
        {"write fails into a file", limited, "render " + tach + values + " -o " + quoted(picture),
         2,
         picture.string() + ": cannot write the PNG: the file reached the size limit on files "
                            "this process may write (ulimit -f): File too large",
         unchanged},
        {"write fails through a link", limited,
         "render " + tach + values + " -o " + quoted(folder / "link.png"), 2, "File too large",
         unchanged},
        {"animation fails into a file", limited,
         "animate " + tach + " --script " + quoted(script) + " -o " + quoted(animation), 2,
         "File too large", [&] { EXPECT_EQ(contentOf(animation), "the user's animation"); }},
        {"through a link", "", "render " + tach + values + " -o " + quoted(folder / "link.png"), 0,
         "link.png: ",
         [&] {
             EXPECT_EQ(std::filesystem::read_symlink(folder / "link.png"), "target.png");
             isPicture(target);
         }},
        {"replacing a file", "", "render " + tach + values + " -o " + quoted(picture), 0,
         "picture.png: ",
         [&] {
             isPicture(picture);
             EXPECT_EQ(std::filesystem::status(picture).permissions(),
                       std::filesystem::perms(0640));
         }},
        {"through a dangling link", "",
         "render " + tach + values + " -o " + quoted(folder / "dangling.png"), 0, "dangling.png: ",
         [&] {
             EXPECT_EQ(std::filesystem::read_symlink(folder / "dangling.png"), "created.png");
             isPicture(folder / "created.png");
         }},
        {"render to a full device", "", "render " + tach + values + " -o " + quoted(full), 2,
         full.string() + ": cannot write the PNG: the device is full: No space left on device",
         [&] { EXPECT_TRUE(std::filesystem::is_character_file(full)); }},
        {"animate to a full device", "",
         "animate " + tach + " --script " + quoted(script) + " -o " + quoted(full), 2,
         "No space left on device", [&] { EXPECT_TRUE(std::filesystem::is_character_file(full)); }},
        {"render to a null device", "", "render " + tach + values + " -o " + quoted(null), 0,
         "null: ", [&] { EXPECT_TRUE(std::filesystem::is_character_file(null)); }},
        // A file size limit is the output's fault, not the module's: said, exit 2, no file.
        {"render past the file size limit", "ulimit -f 50; ",
         "render " + tach + values + " --scale 8 -o " + quoted(folder / "big.png"), 2,
         (folder / "big.png").string() +
             ": cannot write the PNG: the file reached the size limit on files this process may "
             "write (ulimit -f): File too large",
         [&] { EXPECT_FALSE(std::filesystem::exists(folder / "big.png")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = runShell(c.shellPrefix + panelhostCommand(c.arguments) + " 2>&1");
        EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.output;
        EXPECT_NE(outcome.output.find(c.message), std::string::npos) << outcome.output;
        c.check();
    }

    // A report that cannot reach standard output fails the command before the file is replaced.
    for (const std::string& command :
         {"render " + tach + values + " -o ",
          "animate " + tach + " --script " + quoted(script) + " -o "}) {
        SCOPED_TRACE(command);
        const auto kept = write(command.starts_with("render") ? "kept.png" : "kept.gif", "kept");
        const Outcome fullOutput =
            runShell(panelhostCommand(command + quoted(kept)) + " 2>&1 >/dev/full");
        EXPECT_EQ(fullOutput.exitCode, 2) << fullOutput.output;
        EXPECT_NE(
            fullOutput.output.find("cannot write to standard output: No space left on device"),
            std::string::npos)
            << fullOutput.output;
        EXPECT_EQ(contentOf(kept), "kept");
        std::filesystem::remove(kept);
    }

    // A FIFO is opened as it is and read from the other end.
    std::string received;
    std::thread reader([&] { received = contentOf(fifo); });
    const Outcome outcome = panelhost("render " + tach + values + " -o " + quoted(fifo));
    reader.join();
    EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
    EXPECT_EQ(received.substr(0, 4), "\x89PNG");
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));

    // A FIFO nobody reads yet: panelhost says it waits for a reader, then writes when one comes.
    std::string late;
    std::thread writer([&] {
        const Outcome waited = panelhost("render " + tach + values + " -o " + quoted(fifo));
        EXPECT_EQ(waited.exitCode, 0) << waited.output;
        late = waited.output;
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(contentOf(fifo).substr(0, 4), "\x89PNG");
    writer.join();
    EXPECT_NE(late.find(fifo.string() +
                        ": waiting for a program to open this FIFO for reading (Ctrl-C stops)"),
              std::string::npos)
        << late;

    // A scenario FIFO whose writer comes after animate has opened it is waited for.
    const auto scenarioFifo = folder / "scenario-fifo";
    ASSERT_EQ(::mkfifo(scenarioFifo.c_str(), 0600), 0);
    std::thread lateWriter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::ofstream(scenarioFifo) << "0 135 16384\n";
    });
    const Outcome animated = panelhost("animate " + tach + " --script " + quoted(scenarioFifo) +
                                       " -o " + quoted(folder / "late.gif"));
    lateWriter.join();
    EXPECT_EQ(animated.exitCode, 0) << animated.output;
    EXPECT_EQ(gifFacts(folder / "late.gif").frames, 30) << animated.output;
    std::filesystem::remove(scenarioFifo);
    std::filesystem::remove(folder / "late.gif");

    // A reader that stops reading standard output is said as such.
    const Outcome broken =
        runShell("(" +
                 panelhostCommand("animate " + tach + " --script " + quoted(script) +
                                  " --scale 3 -o - --format gif") +
                 " 2>" + quoted(folder / "err") + "; echo $? >" + quoted(folder / "rc") +
                 ") | head -c 100 >/dev/null");
    EXPECT_EQ(contentOf(folder / "rc"), "2\n");
    EXPECT_NE(
        contentOf(folder / "err").find(": the program reading it stopped reading (broken pipe)"),
        std::string::npos)
        << contentOf(folder / "err");
    std::filesystem::remove(folder / "err");
    std::filesystem::remove(folder / "rc");

    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        EXPECT_NE(entry.path().filename().string()[0], '.') << "left behind: " << entry.path();
    }
}

// The show lines a film never shows are not solved: lines replaced before the next frame, and
// lines past the last frame, even one no raw value could meet. The work follows the film, not
// the scenario. A value no raw reading gives exactly takes the nearest, and the line says so.
TEST_F(PreviewCommand, AnimateSolvesOnlyTheShowLinesItsFramesSee) {
    std::string text = "0 154 9600\n";
    for (int i = 0; i < 3000; ++i) { // 0 to 0.2999 s: ten frames at 30 a second see ten of them
        text += std::to_string(i / 10000.0) + " show 135 " + std::to_string(500 + i) + "\n";
    }
    text += "0.5 show 135 759rpm\n"; // 6 lines after the 3000: line 3002
    text += "5 show 135 4000rpm\n";  // outside the dial, past the film
    const auto script = write("dense.scenario", text);
    const Outcome outcome =
        expectPanelhost("animate " + module("dualtach") + " --script " + quoted(script) +
                            " --seconds 1 -o " + quoted(folder / "dense.gif"),
                        0,
                        {"2991 show line(s) not solved: no frame shows them",
                         "dense.scenario:3002: variable 135 Eng1Tachometer "
                         "(engine 1 tachometer) shows 759 rpm from 0.5 s: raw "
                         "5181.4399999999996; no raw value gives exactly 759, "
                         "the nearest makes the needle show 758.99999999999989"});
    EXPECT_EQ(outcome.output.find("4000"), std::string::npos) << outcome.output;
}

// An animation interrupted or killed while it writes leaves no file: the scenario is long enough
// that panelhost is still drawing when the signal comes, with its output open.
TEST_F(PreviewCommand, InterruptedAnimationLeavesNoFile) {
    const auto script = write("long.scenario", "0 135 16384\n600 154 9600\n");
    const auto gif = folder / "long.gif";
    const std::string tach = fixtures::moduleBuilds({"dualtach"}).at(0).file.string();
    for (const int signal : {SIGINT, SIGKILL}) {
        SCOPED_TRACE(::strsignal(signal));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, 1);
            ::dup2(quiet, 2);
            ::signal(SIGINT, SIG_DFL);
            ::execl(PANELHOST_EXECUTABLE, "panelhost", "animate", tach.c_str(), "--script",
                    script.c_str(), "--seconds", "600", "--fps", "50", "--scale", "8", "-o",
                    gif.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Waits until panelhost has a file open in the folder: the output it is writing.
        // The module's code, and with it the writing, runs in a child process of panelhost's.
        const auto outputOpen = [&] {
            std::error_code error;
            std::vector<std::string> processes = {std::to_string(child)};
            for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
                std::ifstream stat(entry.path() / "stat");
                std::string pid, name, state, parent;
                if (stat >> pid >> name >> state >> parent && parent == std::to_string(child)) {
                    processes.push_back(pid);
                }
            }
            for (const std::string& process : processes) {
                for (const auto& fd :
                     std::filesystem::directory_iterator("/proc/" + process + "/fd", error)) {
                    const auto open = std::filesystem::read_symlink(fd.path(), error).string();
                    if (open.rfind(folder.string() + "/", 0) == 0 && open != script.string()) {
                        return true;
                    }
                }
            }
            return false;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!outputOpen() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(outputOpen()) << "panelhost never opened its output";
        ::kill(child, signal);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
        const auto entries = std::distance(std::filesystem::directory_iterator(folder),
                                           std::filesystem::directory_iterator());
        EXPECT_EQ(entries, 1) << "more than the scenario in " << folder;
    }
}

// What is accepted, with a warning where it may be a mistake: a subnormal value (a number,
// though not held exactly; one that would read as 0 is refused), a variable set twice, and one
// the gauge never reads.
TEST_F(PreviewCommand, DoubtfulButUsableArgumentsAreWarnedAbout) {
    const std::string tach = module("dualtach");
    const struct {
        std::string arguments;
        std::vector<std::string> output;
    } cases[] = {
        {"render " + tach + " --var 135=1e-310 --var 154=9600 -o " + quoted(folder / "a.png"),
         {"value 500"}},
        {"render " + tach + " --var 135=1 --var 135=16384 --var 154=9600 -o " +
             quoted(folder / "b.png"),
         {"variable 135 is set more than once; the last value, 16384, is used", "value 2400"}},
        {"render " + tach + " --var 153=9600 -o " + quoted(folder / "c.png"),
         {"never reads variable 153; it reads 135, 154, 170, 189"}},
    };
    for (const auto& c : cases) {
        expectPanelhost(c.arguments, 0, c.output);
    }
}

// Progress goes to a person at a terminal and never into a pipe or a log.
TEST_F(PreviewCommand, AnimateShowsProgressOnATerminalOnly) {
    const auto scenario = write("runup.txt", "0 154 9600\n0.5 135 16384\n");
    const std::string arguments = "animate " + module("dualtach") + " --script " +
                                  quoted(scenario) + " --fps 10 -o " + quoted(folder / "runup.gif");

    const Outcome piped = expectPanelhost(arguments, 0, {"15 frames at 10 per second"});
    EXPECT_EQ(piped.output.find('\r'), std::string::npos) << piped.output;
    EXPECT_EQ(piped.output.find("frame 0 of 15"), std::string::npos) << piped.output;

    // script(1) runs the command on a terminal of its own and copies what it shows.
    if (!std::filesystem::exists("/usr/bin/script")) {
        GTEST_SKIP() << "no /usr/bin/script to run panelhost on a terminal";
    }
    const std::string command = "/usr/bin/script -qec '\"" + std::string(PANELHOST_EXECUTABLE) +
                                "\" " + arguments + "' /dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string shown;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        shown.append(buffer, n);
    }
    EXPECT_EQ(pclose(pipe), 0) << shown;
    // The first frame is always shown; the line is blanked before the result is printed.
    const std::string first = "frame 0 of 15, 0%";
    EXPECT_NE(shown.find("\r" + first), std::string::npos) << shown;
    EXPECT_NE(
        shown.find(std::string(first.size(), ' ') + "\r" + (folder / "runup.gif").string() + ": "),
        std::string::npos)
        << shown;
}

// A gauge whose draw routine never returns draws no picture: exit 1, the routine named.
TEST_F(PreviewCommand, GaugeRoutineThatRunsAwayFailsTheRender) {
    const std::vector<uint8_t> bytes =
        fixtures::withLoopingDraw(fixtures::moduleBuilds({"dualpres"}).at(0));
    const auto looping = write("dualpres.gau", std::string(bytes.begin(), bytes.end()));

    const Outcome outcome =
        panelhost("render " + quoted(looping) + " --var 152=26000 -o " + quoted(folder / "x.png"));
    EXPECT_EQ(outcome.exitCode, 1) << outcome.output;
    EXPECT_NE(outcome.output.find(looping.string() + ": GaugeDraw: ran away"), std::string::npos)
        << outcome.output;
    EXPECT_FALSE(std::filesystem::exists(folder / "x.png"));
}

} // namespace
} // namespace panelhost
