// panelhost render FILE.gau... --var ID=VALUE... -o out.png: the gauges as the panel draws them
// at those values, settled or part-way through their turn; several gauges stand side by side,
// as on a panel, all reading the one set of simulator variables.
#include "cli/command.h"
#include "cli/preview_options.h"
#include "cli/whole_number.h"
#include "image/pe_image.h"
#include "preview/live_gauge.h"
#include "render/frame.h"
#include "render/image_files.h"
#include "render/overlay.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <set>

namespace panelhost::cli {
namespace {

struct RenderArguments {
    std::vector<std::string> files;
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

// Pixels of panel left between two gauges drawn side by side (at scale 1).
constexpr int32_t GaugeSpacing = 8;

// One gauge drawn at the variables, with its overlays.
render::RgbaImage drawGauge(preview::LiveGauge& gauge, const RenderArguments& arguments,
                            const std::map<uint32_t, double>& variables) {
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
    return picture;
}

// The pictures left to right, tops aligned, on a transparent panel.
render::RgbaImage sideBySide(const std::vector<render::RgbaImage>& pictures, int32_t spacing) {
    render::RgbaImage panel;
    for (const render::RgbaImage& p : pictures) {
        panel.width += p.width + (panel.width ? spacing : 0);
        panel.height = std::max(panel.height, p.height);
    }
    panel.pixels.assign(static_cast<size_t>(panel.width) * static_cast<size_t>(panel.height), {});
    int32_t left = 0;
    for (const render::RgbaImage& p : pictures) {
        for (int32_t y = 0; y < p.height; ++y) {
            std::copy_n(p.pixels.begin() + static_cast<std::ptrdiff_t>(y) * p.width, p.width,
                        panel.pixels.begin() + static_cast<std::ptrdiff_t>(y) * panel.width + left);
        }
        left += p.width + spacing;
    }
    return panel;
}

// Prints a warning for each variable that no gauge of the panel reads.
void warnUnread(const std::map<uint32_t, double>& variables,
                const std::vector<std::unique_ptr<preview::LiveGauge>>& gauges) {
    std::set<uint32_t> unread = keysOf(variables);
    for (const auto& gauge : gauges) {
        for (const uint32_t id : gauge->host().services().variablesRead()) {
            unread.erase(id);
        }
    }
    for (const auto& gauge : gauges) {
        warnUnreadVariables("render", unread, *gauge);
    }
}

int render(const RenderArguments& arguments, const std::map<uint32_t, double>& variables,
           std::string& current) {
    // A gauge keeps a reference to its image: the images stay put while the gauges live.
    std::vector<std::unique_ptr<PeImage>> images;
    std::vector<std::unique_ptr<preview::LiveGauge>> gauges;
    std::vector<render::RgbaImage> pictures;
    for (const std::string& file : arguments.files) {
        current = file;
        images.push_back(std::make_unique<PeImage>(PeImage::fromFile(file)));
        gauges.push_back(std::make_unique<preview::LiveGauge>(*images.back()));
        pictures.push_back(drawGauge(*gauges.back(), arguments, variables));
    }
    if (gauges.size() == 1) {
        warnUnreadVariables("render", keysOf(variables), *gauges.front());
    } else {
        warnUnread(variables, gauges);
    }
    const render::RgbaImage picture = pictures.size() == 1
                                          ? pictures.front()
                                          : sideBySide(pictures, GaugeSpacing * arguments.scale);
    render::writePng(picture, arguments.output);
    std::string files;
    for (const std::string& file : arguments.files) {
        files += (files.empty() ? "" : " + ") + file;
    }
    std::cout << arguments.output << ": " << files << ", " << picture.width << " x "
              << picture.height << " pixels, needles "
              << (arguments.at ? format("%g s after the values were set", *arguments.at)
                               : std::string("settled"))
              << "\n";
    for (size_t i = 0; i < gauges.size(); ++i) {
        if (gauges.size() > 1) {
            std::cout << " " << arguments.files[i] << "\n";
        }
        printNeedles(*gauges[i]);
    }
    return ExitOk;
}

int runRender(const RenderArguments& arguments) {
    if (const auto fault = overwritesInput(arguments.output, arguments.files)) {
        std::cerr << "panelhost render: " << *fault << "\n";
        return ExitCannotLoad;
    }
    const auto variables = parseVariables("render", arguments.assignments);
    if (!variables) {
        return ExitCannotLoad;
    }
    // runPreview names the module in its messages through this reference, which render keeps
    // on the module being loaded or run.
    std::string current = arguments.files.front();
    return runPreview("render", current, [&] { return render(arguments, *variables, current); });
}

} // namespace

Command addRenderCommand(CLI::App& app) {
    auto arguments = std::make_shared<RenderArguments>();
    CLI::App* command = app.add_subcommand(
        "render",
        "Draw the gauge as the panel does at given simulator variables and write it as a PNG: "
        "the module is installed, the variables written, the value routines called, and the "
        "dial drawn with each needle over it. Needles are settled unless --at asks for a "
        "moment of their turn from rest. Several modules are drawn side by side, as on a "
        "panel, all reading the same variables.\n"
        "Example: panelhost render dualtach.gau dualpres.gau --var 135=16384 --var 154=9600 "
        "--var 170=16384 --var 189=10400 --var 152=26000 --var 187=28080 -o panel.png");
    command->add_option("files", arguments->files, "Gauge modules, drawn left to right")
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
            [arguments] { return arguments->files.empty() ? "" : arguments->files.front(); }};
}

} // namespace panelhost::cli
