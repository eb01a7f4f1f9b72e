// panelhost render FILE.gau --var ID=VALUE... --show ID=VALUE... -o out.png: the gauge as the
// panel draws it at those values, settled or part-way through its turn.
#include "cli/command.h"
#include "cli/preview_options.h"
#include "cli/show_option.h"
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
    std::vector<std::string> shows;
    std::string output;
    std::optional<std::string> format;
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

const FormatChoice RenderFormats{{"png", "gif"}, "png"};

void printNeedles(std::ostream& report, const preview::LiveGauge& gauge) {
    for (const preview::NeedleReading& needle : gauge.needles()) {
        report << format("  needle at 0x%08x  value %-10.6g direction %7.3f deg  shown %7.3f "
                         "deg\n",
                         needle.element, needle.value, needle.direction, needle.shown);
    }
}

int render(const RenderArguments& arguments, const std::map<uint32_t, double>& variables,
           PictureFormat pictureFormat) {
    // On standard output the picture is the output; the report goes beside it, to stderr.
    std::ostream& report = arguments.output == "-" ? std::cerr : std::cout;
    const PeImage image = PeImage::fromFile(arguments.file);
    preview::LiveGauge gauge(image);
    gauge.setVariables(variables);
    std::vector<ShownValue> shown;
    if (!arguments.shows.empty()) {
        if (const auto exitCode =
                applyShowRequests("render", arguments.file, gauge.host(), gauge.elementTree(),
                                  arguments.shows, variables, shown)) {
            return *exitCode;
        }
    }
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
    if (pictureFormat == PictureFormat::Png) {
        render::writePng(picture, arguments.output);
    } else {
        render::AnimatedGif gif(arguments.output, picture.width, picture.height, 1);
        gif.addFrame(picture);
        gif.finish();
    }
    report << (arguments.output == "-" ? "standard output" : arguments.output) << ": "
           << (pictureFormat == PictureFormat::Png ? "PNG" : "GIF") << ", " << arguments.file
           << ", " << picture.width << " x " << picture.height << " pixels, needles "
           << (arguments.at ? format("%g s after the values were set", *arguments.at)
                            : std::string("settled"))
           << "\n";
    printShownValues(report, shown);
    printNeedles(report, gauge);
    return ExitOk;
}

int runRender(const RenderArguments& arguments) {
    if (const auto fault = overwritesInput(arguments.output, {arguments.file})) {
        std::cerr << "panelhost render: " << *fault << "\n";
        return ExitCannotLoad;
    }
    const auto chosen = pictureFormat(arguments.output, arguments.format, RenderFormats);
    if (const auto* fault = std::get_if<std::string>(&chosen)) {
        std::cerr << "panelhost render: " << *fault << "\n";
        return ExitCannotLoad;
    }
    const auto variables = parseVariables("render", arguments.assignments);
    if (!variables) {
        return ExitCannotLoad;
    }
    return runPreview("render", arguments.file, [&] {
        return render(arguments, *variables, std::get<PictureFormat>(chosen));
    });
}

} // namespace

Command addRenderCommand(CLI::App& app) {
    auto arguments = std::make_shared<RenderArguments>();
    CLI::App* command = app.add_subcommand(
        "render",
        "Draw the gauge as the panel does at given simulator variables and write it as a PNG "
        "or a one-frame GIF, as the output's extension or --format says: "
        "the module is installed, the variables written, the value routines called, and the "
        "dial drawn with each needle over it. Needles are settled unless --at asks for a "
        "moment of their turn from rest.\n"
        "Example: panelhost render dualtach.gau --show 135=2400rpm --show 170=2600rpm "
        "--var 154=9600 --var 189=10400 -o tach.png");
    command->add_option("file", arguments->file, "Gauge module")
        ->required()
        ->check(CLI::ExistingFile);
    command->add_option("--var", arguments->assignments,
                        "Simulator variable as ID=VALUE (repeatable); ID decimal or 0x-hex, "
                        "e.g. --var 135=16384 --var 0x9A=9600. Unset variables hold 0");
    addShowOption(*command, arguments->shows);
    command
        ->add_option("-o,--output", arguments->output,
                     "File to write, .png or .gif; '-' writes to standard output (not a "
                     "terminal), the report then going to standard error")
        ->required();
    addFormatOption(*command, arguments->format, RenderFormats);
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
