// panelhost render and animate as a user runs them: the files they write, and the messages and
// exit codes for bad arguments, modules and scenarios.
#include "host/gauge_host.h"
#include "host/layout.h"
#include "module_builds.h"
#include "panelhost_command.h"
#include "patched_module.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace panelhost {
namespace {

// Wraps a path in double quotes, the form every file path takes inside the command strings these
// tests pass to panelhost.
std::string quoted(const std::filesystem::path& path) {
    return "\"" + path.string() + "\"";
}

// Each test gets its own folder under the system temp directory, named after the test. Nothing
// removes it afterwards, so the written files stay there after a run.
class PreviewCommand : public ::testing::Test {
protected:
    // A folder of each test's own: ctest runs the tests side by side.
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() /
                 (std::string("panelhost-preview-command-test-") +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clearing the folder first keeps files left by an earlier run from passing checks such as
        // the one that x.gif does not exist.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
    // Binary mode keeps the text byte for byte, with no newline translation. The later size check
    // relies on this: good.txt must stay exactly 12 bytes.
    std::filesystem::path write(const std::string& name, const std::string& text) {
        const auto path = folder / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // The first build of the named gauge, quoted for a command line. at(0) throws if no build of
    // that gauge exists.
    static std::string module(const std::string& gauge) {
        return quoted(fixtures::moduleBuilds({gauge}).at(0).file);
    }

    std::filesystem::path folder;
};

// Size of a PNG file, or 0 x 0 when it cannot be read.
std::pair<unsigned, unsigned> pngSize(const std::filesystem::path& file) {
    // libpng's simplified API needs a zeroed png_image with its version set before any read.
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    // Only the header is read here, which is enough to fill in width and height.
    if (!png_image_begin_read_from_file(&png, file.c_str())) {
        return {0, 0};
    }
    // Freeing releases libpng's read state, but width and height stay in the struct and are
    // returned after it.
    png_image_free(&png);
    return {png.width, png.height};
}

// All zeros is what an unreadable file gives, so a missing or broken output fails the size and
// frame checks instead of crashing.
struct GifFacts {
    int frames = 0, width = 0, height = 0;
};
GifFacts gifFacts(const std::filesystem::path& file) {
    int error = 0;
    // The error code is not examined; a null handle alone means the file could not be opened.
    GifFileType* gif = DGifOpenFileName(file.c_str(), &error);
    if (gif == nullptr) {
        return {};
    }
    GifFacts facts;
    // DGifSlurp reads every frame so that ImageCount is complete. If it fails, facts stay zero.
    if (DGifSlurp(gif) == GIF_OK) {
        facts = {gif->ImageCount, gif->SWidth, gif->SHeight};
    }
    // Closed whenever the open succeeded, including when the slurp failed.
    DGifCloseFile(gif, &error);
    return facts;
}

TEST_F(PreviewCommand, WritesTheFilesAskedFor) {
    // Two events, at 0 s and 0.5 s. An animation runs one second past the last, so 1.5 s; at 20
    // fps that is the 30 frames the third case expects.
    const auto scenario = write("runup.txt", "# engine 1 runs up\n0 154 9600\n0.5 135 16384\n");
    const struct {
        std::string arguments;
        std::filesystem::path output;
        std::vector<std::string> printed;
        // frames 0 selects the PNG checks; any other value selects the GIF checks. --scale 2
        // doubles the 302-pixel dial to 604.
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
        {"animate " + module("dualtach") + " --script " + quoted(scenario) + " --fps 20 -o " +
             quoted(folder / "runup.gif"),
         folder / "runup.gif",
         {"30 frames at 20 per second (1.5 s)"},
         302,
         302,
         30},
        // The example scenario the README shows.
        {"animate " + module("dualtach") + " --script " +
             quoted(std::filesystem::path(PROJECT_SOURCE_DIR) / "docs/previews/runup.scenario") +
             " --fps 10 -o " + quoted(folder / "example.gif"),
         folder / "example.gif",
         {"40 frames at 10 per second (4 s)"},
         302,
         302,
         40},
        {"animate " + module("dualpres") + " --script " + quoted(scenario) +
             " --seconds 0.5 --scale 2 --overlay mouse -o " + quoted(folder / "pres.gif"),
         folder / "pres.gif",
         {"15 frames at 30 per second"},
         604,
         604,
         15},
    };
    // Each case must exit 0, print every listed fragment, and leave a file of the stated size and
    // frame count. The fifth case gives --seconds 0.5 at the default 30 fps: 15 frames.
    for (const auto& c : cases) {
        const Outcome outcome = panelhost(c.arguments);
        EXPECT_EQ(outcome.exitCode, 0) << "panelhost " << c.arguments << "\n" << outcome.output;
        for (const std::string& fragment : c.printed) {
            EXPECT_NE(outcome.output.find(fragment), std::string::npos)
                << "panelhost " << c.arguments << ": no \"" << fragment << "\" in\n"
                << outcome.output;
        }
        // A PNG that cannot be read reports 0 x 0, which fails these checks.
        if (c.frames == 0) {
            const auto [width, height] = pngSize(c.output);
            EXPECT_EQ(width, static_cast<unsigned>(c.width)) << c.output;
            EXPECT_EQ(height, static_cast<unsigned>(c.height)) << c.output;
        } else {
            const GifFacts facts = gifFacts(c.output);
            EXPECT_EQ(facts.frames, c.frames) << c.output;
            EXPECT_EQ(facts.width, c.width) << c.output;
            EXPECT_EQ(facts.height, c.height) << c.output;
        }
    }
}

TEST_F(PreviewCommand, BadArgumentsAndScenariosSayWhatIsWrong) {
    const std::string tach = module("dualtach");
    // A hundred 'M' bytes, which the loader must reject with "cannot load" and the file name.
    const auto garbage = write("garbage.gau", std::string(100, 'M'));
    const auto good = write("good.txt", "0 135 16384\n");
    const auto backwards = write("backwards.txt", "# comment\n1 135 0\n0.5 135 1\n");
    const auto badValue = write("bad-value.txt", "0 135 16384\n\n2 154 fast\n");
    // Holds no event at all, so the error names the file without a line number.
    const auto empty = write("empty.txt", "# nothing set\n");
    const auto copy = folder / "copy.gau";
    // The self-overwrite case targets this copy, so a render that wrote over its input would not
    // damage the shared fixture.
    std::filesystem::copy_file(fixtures::moduleBuilds({"dualtach"}).at(0).file, copy);
    const std::string png = " -o " + quoted(folder / "x.png");
    const std::string gif = " -o " + quoted(folder / "x.gif");
    const struct {
        std::string arguments;
        // 2 for bad arguments, modules or scenarios; 0 for help.
        int exitCode;
        std::vector<std::string> output; // fragments the output must hold
    } cases[] = {
        {"--help", 0, {"render", "animate"}},
        {"render --help", 0, {"--var", "ID=VALUE", "--scale", "--at", "--overlay", "calibration"}},
        {"animate --help", 0, {"--script", "--fps", "TIME VARIABLE VALUE"}},
        {"render " + tach, 2, {"--output", "panelhost --help"}},
        {"render " + tach + " --var 135" + png, 2, {"--var 135", "ID=VALUE"}},
        {"render " + tach + " --var 135=fast" + png, 2, {"'fast' is not a number"}},
        {"render " + tach + " --var 0xZZ=1" + png, 2, {"'0xZZ' is not a variable number"}},
        {"render " + tach + " --scale 9" + png, 2, {"--scale"}},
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
        // An output naming an input would destroy it.
        {"render " + quoted(copy) + " -o " + quoted(copy), 2, {"is also an input"}},
        {"animate " + tach + " --script " + quoted(good) + " -o " + quoted(good),
         2,
         {"is also an input"}},
    };
    // expectPanelhost runs each command and checks its exit code and output fragments.
    for (const auto& c : cases) {
        expectPanelhost(c.arguments, c.exitCode, c.output);
    }
    // A failed animation leaves no half-written file behind; refused outputs keep their inputs.
    EXPECT_FALSE(std::filesystem::exists(folder / "x.gif"));
    // An unchanged size means the refused render left its input in place.
    EXPECT_EQ(std::filesystem::file_size(copy),
              std::filesystem::file_size(fixtures::moduleBuilds({"dualtach"}).at(0).file));
    EXPECT_EQ(std::filesystem::file_size(good), 12u);
}

// What is accepted with a warning: a value too small to hold exactly, a variable set twice, and
// one the gauge never reads.
TEST_F(PreviewCommand, DoubtfulButUsableArgumentsAreWarnedAbout) {
    // Each case must exit 0 and print its warning. In the first, 1e-400 underflows as a double,
    // and the render still reports value 500.
    const std::string tach = module("dualtach");
    const struct {
        std::string arguments;
        std::vector<std::string> output;
    } cases[] = {
        {"render " + tach + " --var 135=1e-400 --var 154=9600 -o " + quoted(folder / "a.png"),
         {"value 500"}},
        {"render " + tach + " --var 135=1 --var 135=16384 --var 154=9600 -o " +
             quoted(folder / "b.png"),
         {"variable 135 is set more than once; the last value, 16384, is used", "value 2400"}},
        {"render " + tach + " --var 153=9600 -o " + quoted(folder / "c.png"),
         {"never reads variable 153; it reads 135, 154, 170, 189"}},
    };
    // Warnings do not change the exit code: every case here must still succeed.
    for (const auto& c : cases) {
        expectPanelhost(c.arguments, 0, c.output);
    }
}

// A gauge whose draw routine never returns draws no picture: exit 1, the routine named.
TEST_F(PreviewCommand, GaugeRoutineThatRunsAwayFailsTheRender) {
    // The dualpres module's bytes with a draw routine that never returns. It is written under the
    // module's usual file name, and the error message names that file.
    const std::vector<uint8_t> bytes =
        fixtures::withLoopingDraw(fixtures::moduleBuilds({"dualpres"}).at(0));
    const auto looping = write("dualpres.gau", std::string(bytes.begin(), bytes.end()));

    // Exit 1 separates a gauge that fails while running from the exit 2 given for bad input. The
    // output must name the file and GaugeDraw, and no PNG may be left.
    const Outcome outcome =
        panelhost("render " + quoted(looping) + " --var 152=26000 -o " + quoted(folder / "x.png"));
    EXPECT_EQ(outcome.exitCode, 1) << outcome.output;
    EXPECT_NE(outcome.output.find(looping.string() + ": GaugeDraw: ran away"), std::string::npos)
        << outcome.output;
    EXPECT_FALSE(std::filesystem::exists(folder / "x.png"));
}

} // namespace
} // namespace panelhost
