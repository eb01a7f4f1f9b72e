// panelhost build DIR [-o FILE.gau]: the module of the gauge DIR/gauge.json describes, made
// from the description alone with the GNU cross toolchain and checked, each step said as it
// starts. Exit 0 only when the module keeps every rule; 1 when it breaks one; 2 when the
// description is refused, the toolchain is missing or a step fails.
#include "cli/command.h"
#include "gauge/gauge_description.h"
#include "gaugebuild/module_sources.h"
#include "gaugebuild/module_toolchain.h"

#include "artwork.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

namespace panelhost::cli {
namespace {

namespace fs = std::filesystem;
using namespace gaugebuild;

struct BuildArguments {
    std::string folder;
    std::string output; // empty: NAME.gau in the current folder
};

// A folder of the build's own under the system's temporary folder, removed when done.
class WorkFolder {
public:
    WorkFolder() {
        std::string pattern = (fs::temp_directory_path() / "panelhost-build-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            throw BuildError("cannot make a work folder in " + fs::temp_directory_path().string());
        }
        path_ = pattern;
    }
    ~WorkFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void say(const std::string& step) {
    std::cout << "panelhost build: " << step << std::endl;
}

// The dial the module carries: drawn from the description where its house style says how,
// else the folder's own dial.bmp.
fs::path dialBitmap(const GaugeDescription& gauge, const fs::path& folder, const fs::path& work) {
    if (!gauge.houseStyle || !gauge.houseStyle->drawing) {
        const fs::path own = folder / "dial.bmp";
        if (!fs::is_regular_file(own)) {
            throw BuildError(gauge.file.string() +
                             ": houseStyle.drawing: is missing, and there is no " + own.string() +
                             " either: describe how the dial is drawn, or give a dial of your own");
        }
        say("artwork: the dial is " + own.string() + " (the description draws none)");
        return own;
    }
    say("artwork: drawing the dial from " + gauge.file.string());
    const artwork::Artist artist;
    const std::vector<uint8_t> bytes = artwork::bitmapFile(artist.dial(gauge));
    const fs::path dial = work / "dial.bmp";
    std::ofstream out(dial, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        throw BuildError(dial.string() + ": cannot be written");
    }
    return dial;
}

int build(const BuildArguments& arguments) {
    const fs::path folder = arguments.folder;
    const fs::path description = folder / "gauge.json";
    GaugeDescription gauge;
    try {
        say("reading " + description.string());
        gauge = readGaugeDescription(description);
    } catch (const GaugeDataError& error) {
        std::cerr << "panelhost build: " << error.what() << "\n";
        return ExitCannotLoad;
    }
    const fs::path output =
        arguments.output.empty() ? fs::path(gauge.name + ".gau") : fs::path(arguments.output);
    try {
        requireToolchain();
        const ModuleKit kit = ModuleKit::find();
        const WorkFolder work;
        const fs::path dial = dialBitmap(gauge, folder, work.path());
        const ModuleSources sources = moduleSources(gauge, "gauge.json");
        std::string names;
        for (const SourceFile& file : sources.files) {
            names += (names.empty() ? "" : ", ") + file.name;
        }
        say("sources: " + names);
        compileAndLink(gauge.name, sources, dial, kit, work.path(), output, say);
    } catch (const std::exception& error) {
        std::cerr << "panelhost build: " << error.what() << "\n";
        return ExitCannotLoad;
    }

    // The check is the check command's, on the description of this folder: its report follows.
    say("checking " + output.string() + " against " + description.string() + " (every rule)");
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        std::cerr << "panelhost build: cannot find the program to check with: " << error.message()
                  << "\n";
        return ExitCannotLoad;
    }
    std::cout.flush();
    const int checked =
        runProgram({self.string(), "check", output.string(), "--gauge-data", folder.string()});
    if (checked == ExitOk) {
        say(output.string() + " keeps every rule");
    } else {
        std::cerr << "panelhost build: " << output.string()
                  << (checked == ExitRuleFailed ? " breaks a rule (above)" : " cannot be checked")
                  << "\n";
    }
    return checked == ExitOk || checked == ExitRuleFailed ? checked : ExitCannotLoad;
}

} // namespace

Command addBuildCommand(CLI::App& app) {
    auto arguments = std::make_shared<BuildArguments>();
    CLI::App* command = app.add_subcommand(
        "build", "Build the module of the gauge that DIR/gauge.json describes, with the GNU cross "
                 "toolchain (" +
                     std::string(CrossToolchainPackage) +
                     "), and check it: the dial drawn from the description, the sources "
                     "written from it, compiled, linked and checked against it, each step said. "
                     "Exit 0 only when the module keeps every rule.");
    command->add_option("DIR", arguments->folder, "the gauge's folder, holding its gauge.json")
        ->required();
    command->add_option("-o,--output", arguments->output,
                        "the module file to write (default: NAME.gau in the current folder, "
                        "NAME the description's gauge name)");
    return {command, [arguments] { return build(*arguments); },
            [arguments] { return arguments->folder; }};
}

} // namespace panelhost::cli
