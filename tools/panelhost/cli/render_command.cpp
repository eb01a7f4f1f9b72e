// panelhost render FILE.gau --var ID=VALUE... -o out.png: the gauge as the panel draws it at
// those values, settled or part-way through its turn.
#include "cli/command.h"
#include "cli/preview_options.h"
#include "cli/whole_number.h"
#include "image/pe_image.h"
#include "preview/live_gauge.h"
#include "render/frame.h"
#include "render/image_files.h"
#include "render/overlay.h"

#include <iostream>
#include <memory>
#include <optional>
#include <set>

namespace panelhost::cli {
namespace {

struct RenderArguments {
    std::string file;
    std::vector<std::string> assignments;
    std::string output;
    int scale = 1;
    std::optional<double> at;
    std::vector<std::string> overlays; // calibration, mouse
};

std::set<uint32_t> keysOf(const std::map<uint32_t, double>& variables) {
    std::set<uint32_t> keys;
    for (const auto& [id, value] : variables) {
        keys.insert(id);
    }
    return keys;
}

void printNeedles(const preview::LiveGauge& gauge) {
    for (const preview::NeedleReading& needle : gauge.needles()) {
        std::cout << format("  needle at 0x%08x  value %-10.6g direction %7.3f deg  shown %7.3f "
                            "deg\n",
                            needle.element, needle.value, needle.direction, needle.shown);
    }
}

int render(const RenderArguments& arguments, const std::map<uint32_t, double>& variables) {
    const PeImage image = PeImage::fromFile(arguments.file);
    preview::LiveGauge gauge(image);
    gauge.setVariables(variables);
    // The variables jump at time 0; the needles start from rest.
    gauge.update(arguments.at.value_or(0));
    if (!arguments.at) {
        gauge.settle();
    }
    render::RgbaImage picture = render::renderScene(gauge.scene(), arguments.scale);
    const render::Overlay overlay = gauge.overlay(overlayKinds(arguments.overlays));
    if (!overlay.empty()) {
        const render::LabelFont font(render::defaultLabelFontFile());
        render::drawOverlay(picture, arguments.scale, overlay, &font);
    }
    warnUnreadVariables("render", keysOf(variables), gauge);
    render::writePng(picture, arguments.output);
    std::cout << arguments.output << ": " << arguments.file << ", " << picture.width << " x "
              << picture.height << " pixels, needles "
              << (arguments.at ? format("%g s after the values were set", *arguments.at)
                               : std::string("settled"))
              << "\n";
    printNeedles(gauge);
    return ExitOk;
}

int runRender(const RenderArguments& arguments) {
    if (const auto fault = overwritesInput(arguments.output, {arguments.file})) {
        std::cerr << "panelhost render: " << *fault << "\n";
        return ExitCannotLoad;
    }
    const auto variables = parseVariables("render", arguments.assignments);
    if (!variables) {
        return ExitCannotLoad;
    }
    return runPreview("render", arguments.file, [&] { return render(arguments, *variables); });
}

} // namespace

Command addRenderCommand(CLI::App& app) {
    auto arguments = std::make_shared<RenderArguments>();
    CLI::App* command = app.add_subcommand(
        "render",
        "Draw the gauge as the panel does at given simulator variables and write it as a PNG: "
        "the module is installed, the variables written, the value routines called, and the "
        "dial drawn with each needle over it. Needles are settled unless --at asks for a "
        "moment of their turn from rest.\n"
        "Example: panelhost render dualtach.gau --var 135=16384 --var 154=9600 "
        "--var 170=16384 --var 189=10400 -o tach.png");
    command->add_option("file", arguments->file, "Gauge module")
        ->required()
        ->check(CLI::ExistingFile);
    command->add_option("--var", arguments->assignments,
                        "Simulator variable as ID=VALUE (repeatable); ID decimal or 0x-hex, "
                        "e.g. --var 135=16384 --var 0x9A=9600. Unset variables hold 0");
    command->add_option("-o,--output", arguments->output, "PNG file to write")->required();
    command
        ->add_option("--scale", arguments->scale,
                     "Enlarge 1 to 8 times, each pixel a block of the same colour")
        ->transform(wholeNumber(1, 8));
    command
        ->add_option("--at", arguments->at,
                     "Show the needles SECONDS after the values were set, turned from rest at "
                     "no more than their turn-rate limit (default: settled)")
        ->check(finiteNumber())
        ->check(CLI::Range(0.0, 600.0));
    addOverlayOption(*command, arguments->overlays);
    return {command, [arguments] { return runRender(*arguments); },
            [arguments] { return arguments->file; }};
}

} // namespace panelhost::cli
