// panelhost render FILE.gau... --var ID=VALUE... --show ID=VALUE... -o out.png: the gauges as
// the panel draws them at those values, settled or part-way through their turn; several gauges
// stand side by side, as on a panel, all reading the one set of simulator variables.
#include "cli/command.h"
#include "cli/preview_options.h"
#include "cli/show_option.h"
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

// Pixels of panel left between two gauges drawn side by side (at scale 1).
constexpr int32_t GaugeSpacing = 8;

// Each --show goes to the gauge one of whose needles its variable drives; one that drives none,
// or cannot be read, goes to the first gauge, which says what is wrong with it.
std::vector<std::vector<std::string>>
showsByGauge(const std::vector<std::string>& shows,
             const std::vector<std::unique_ptr<preview::LiveGauge>>& gauges,
             const VariableNames& names) {
    std::vector<std::vector<std::string>> byGauge(gauges.size());
    for (const std::string& text : shows) {
        size_t owner = 0;
        const auto parsed = parseShowRequest(text, &names);
        if (const auto* request = std::get_if<ShowRequest>(&parsed)) {
            for (size_t i = 0; i < gauges.size(); ++i) {
                const auto& needles = gauges[i]->elementTree();
                if (std::any_of(needles.begin(), needles.end(), [&](const ElementRecord& e) {
                        return e.needle && e.needle->variableId == request->id;
                    })) {
                    owner = i;
                    break;
                }
            }
        }
        byGauge[owner].push_back(text);
    }
    return byGauge;
}

// One gauge drawn at the variables, with its overlays; the exit code instead when a --show
// request cannot be met.
std::variant<render::RgbaImage, int>
drawGauge(preview::LiveGauge& gauge, const std::string& file, const RenderArguments& arguments,
          const std::map<uint32_t, double>& variables, const std::vector<std::string>& shows,
          const VariableNames& names, std::vector<ShownValue>& shown) {
    gauge.setVariables(variables);
    if (!shows.empty()) {
        if (const auto exitCode =
                applyShowRequests("render", file, gauge.host(), gauge.elementTree(), shows,
                                  variables, names, shown)) {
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
    warnUnreadVariables("render", unread, *gauges.front());
}

int render(const RenderArguments& arguments, PictureFormat pictureFormat, std::string& current) {
    // On standard output the picture is the output; the report goes beside it, to stderr.
    std::ostream& report = arguments.output == "-" ? std::cerr : std::cout;
    // A gauge keeps a reference to its image: the images stay put while the gauges live.
    std::vector<std::unique_ptr<PeImage>> images;
    std::vector<std::unique_ptr<preview::LiveGauge>> gauges;
    for (const std::string& file : arguments.files) {
        current = file;
        images.push_back(std::make_unique<PeImage>(PeImage::fromFile(file)));
        gauges.push_back(std::make_unique<preview::LiveGauge>(*images.back()));
    }
    std::vector<std::string> gaugeNames;
    for (const auto& gauge : gauges) {
        gaugeNames.push_back(gauge->host().header().name);
    }
    const VariableNames names = describedVariables("render", gaugeNames);
    const auto parsed = parseVariables("render", arguments.assignments, &names);
    if (!parsed) {
        return ExitCannotLoad;
    }
    const std::map<uint32_t, double>& variables = *parsed;
    const auto shows = showsByGauge(arguments.shows, gauges, names);
    std::vector<render::RgbaImage> pictures;
    std::vector<ShownValue> shown;
    for (size_t i = 0; i < gauges.size(); ++i) {
        current = arguments.files[i];
        auto drawn = drawGauge(*gauges[i], current, arguments, variables, shows[i], names, shown);
        if (const int* exitCode = std::get_if<int>(&drawn)) {
            return *exitCode;
        }
        pictures.push_back(std::move(std::get<render::RgbaImage>(drawn)));
    }
    warnUnread(variables, gauges);
    const render::RgbaImage picture = pictures.size() == 1
                                          ? pictures.front()
                                          : sideBySide(pictures, GaugeSpacing * arguments.scale);
    if (pictureFormat == PictureFormat::Png) {
        render::writePng(picture, arguments.output);
    } else {
        render::AnimatedGif gif(arguments.output, picture.width, picture.height, 1);
        gif.addFrame(picture);
        gif.finish();
    }
    std::string files;
    for (const std::string& file : arguments.files) {
        files += (files.empty() ? "" : " + ") + file;
    }
    report << (arguments.output == "-" ? "standard output" : arguments.output) << ": "
           << (pictureFormat == PictureFormat::Png ? "PNG" : "GIF") << ", " << files << ", "
           << picture.width << " x " << picture.height << " pixels, needles "
           << (arguments.at ? format("%g s after the values were set", *arguments.at)
                            : std::string("settled"))
           << "\n";
    printShownValues(report, shown, names);
    for (size_t i = 0; i < gauges.size(); ++i) {
        if (gauges.size() > 1) {
            report << " " << arguments.files[i] << "\n";
        }
        printNeedles(report, *gauges[i]);
    }
    return ExitOk;
}

int runRender(const RenderArguments& arguments) {
    if (const auto fault = overwritesInput(arguments.output, arguments.files)) {
        std::cerr << "panelhost render: " << *fault << "\n";
        return ExitCannotLoad;
    }
    const auto chosen = pictureFormat(arguments.output, arguments.format, RenderFormats);
    if (const auto* fault = std::get_if<std::string>(&chosen)) {
        std::cerr << "panelhost render: " << *fault << "\n";
        return ExitCannotLoad;
    }
    // runPreview names the module in its messages through this reference, which render keeps
    // on the module being loaded or run.
    std::string current = arguments.files.front();
    return runPreview("render", current,
                      [&] { return render(arguments, std::get<PictureFormat>(chosen), current); });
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
        "moment of their turn from rest. Several modules are drawn side by side, as on a "
        "panel, all reading the same variables.\n"
        "Example: panelhost render dualtach.gau dualpres.gau --show 135=2400rpm "
        "--var 154=9600 --show 152=25inHg -o panel.png");
    command->add_option("files", arguments->files, "Gauge modules, drawn left to right")
        ->required()
        ->check(CLI::ExistingFile);
    command->add_option("--var", arguments->assignments,
                        "Simulator variable as ID=VALUE (repeatable); ID decimal, 0x-hex or the "
                        "name the gauge's description gives it, e.g. --var 135=16384 --var "
                        "0x9A=9600; the names are listed below. Unset variables hold 0");
    addShowOption(*command, arguments->shows);
    addVariableListing(*command);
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
            [arguments] { return arguments->files.empty() ? "" : arguments->files.front(); }};
}

} // namespace panelhost::cli
