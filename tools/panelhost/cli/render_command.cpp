// panelhost render FILE.gau... --var ID=VALUE... --show ID=VALUE... -o out.png: the gauges as
// the panel draws them at those values, settled or part-way through their turn; several gauges
// stand side by side, as on a panel, all reading the one set of simulator variables.
#include "cli/command.h"
#include "cli/preview_options.h"
#include "cli/show_option.h"
#include "cli/whole_number.h"
#include "dialvalue/dial_value_solver.h"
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

const FormatChoice RenderFormats{{"png", "gif"}, "png"};

void printNeedles(std::ostream& report, const std::vector<preview::NeedleReading>& needles) {
    for (const preview::NeedleReading& needle : needles) {
        report << format("  needle at 0x%08x  value %-10.6g direction %7.3f deg  shown %7.3f "
                         "deg\n",
                         needle.element, needle.value, needle.direction, needle.shown);
    }
}

// Pixels of panel left between two gauges drawn side by side (at scale 1).
constexpr int32_t GaugeSpacing = 8;

// What one gauge of the panel came to. Each gauge is drawn and let go before the next is
// loaded: an emulator engine reserves much of the address space the module's process may use.
struct DrawnGauge {
    render::RgbaImage picture;
    std::vector<preview::NeedleReading> needles;
    std::set<uint32_t> read; // the variables the gauge read
};

// The --show requests whose variable drives one of the gauge's needles, taken out of `pending`;
// one that cannot be read goes to the first gauge, which says what is wrong with it.
std::vector<std::string> showsFor(const preview::LiveGauge& gauge, bool first,
                                  const VariableNames& names, std::vector<std::string>& pending) {
    std::vector<std::string> mine;
    std::erase_if(pending, [&](const std::string& text) {
        const auto parsed = parseShowRequest(text, &names);
        const auto* request = std::get_if<ShowRequest>(&parsed);
        const bool drives =
            request ? dialvalue::needleDrivenBy(gauge.elementTree(), request->id) != nullptr
                    : first;
        if (drives) {
            mine.push_back(text);
        }
        return drives;
    });
    return mine;
}

// One gauge drawn at the variables, with its overlays; the exit code instead when a --show
// request cannot be met.
std::variant<DrawnGauge, int>
drawGauge(const std::string& file, bool first, const RenderArguments& arguments,
          const std::map<uint32_t, double>& variables, const VariableNames& names,
          std::vector<std::string>& pendingShows, std::vector<ShownValue>& shown) {
    const PeImage image = PeImage::fromFile(file);
    preview::LiveGauge gauge(image);
    gauge.setVariables(variables);
    const std::vector<std::string> shows = showsFor(gauge, first, names, pendingShows);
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
    DrawnGauge drawn{render::renderScene(gauge.scene(), arguments.scale), gauge.needles(),
                     gauge.host().services().variablesRead()};
    const render::Overlay overlay = gauge.overlay(overlayKinds(arguments.overlays));
    if (!overlay.empty()) {
        const render::LabelFont font(render::defaultLabelFontFile());
        render::drawOverlay(drawn.picture, arguments.scale, overlay, &font);
    }
    return drawn;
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

int render(const RenderArguments& arguments, PictureFormat pictureFormat, std::string& current) {
    // On standard output the picture is the output; the report goes beside it, to stderr.
    std::ostream& report = arguments.output == "-" ? std::cerr : std::cout;
    // The gauges' names, which name their variables: each gauge loaded and let go in turn.
    std::vector<std::string> gaugeNames;
    for (const std::string& file : arguments.files) {
        current = file;
        const PeImage image = PeImage::fromFile(file);
        warnAboutTls("render", image);
        gaugeNames.push_back(preview::recordsAtLoad(image).name);
    }
    const VariableNames names = describedVariables("render", gaugeNames);
    const auto parsed = parseVariables("render", arguments.assignments, &names);
    if (!parsed) {
        return ExitCannotLoad;
    }
    const std::map<uint32_t, double>& variables = *parsed;
    std::vector<std::string> pendingShows = arguments.shows;
    std::vector<ShownValue> shown;
    std::vector<DrawnGauge> gauges;
    for (size_t i = 0; i < arguments.files.size(); ++i) {
        current = arguments.files[i];
        auto drawn = drawGauge(current, i == 0, arguments, variables, names, pendingShows, shown);
        if (const int* exitCode = std::get_if<int>(&drawn)) {
            return *exitCode;
        }
        gauges.push_back(std::move(std::get<DrawnGauge>(drawn)));
    }
    const std::string files = joinedFiles(arguments.files);
    for (const std::string& text : pendingShows) {
        std::cerr << "panelhost render: --show " << text << ": no needle of " << files
                  << " is driven by that variable\n";
        return ExitCannotLoad;
    }
    std::set<uint32_t> given;
    std::vector<std::set<uint32_t>> read;
    for (const auto& [id, value] : variables) {
        given.insert(id);
    }
    for (const DrawnGauge& gauge : gauges) {
        read.push_back(gauge.read);
    }
    warnUnreadVariables("render", given, read);
    std::vector<render::RgbaImage> pictures;
    for (const DrawnGauge& gauge : gauges) {
        pictures.push_back(gauge.picture);
    }
    const render::RgbaImage picture = pictures.size() == 1
                                          ? pictures.front()
                                          : sideBySide(pictures, GaugeSpacing * arguments.scale);
    const auto printReport = [&] {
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
            printNeedles(report, gauges[i].needles);
        }
    };
    // The file takes its place only once the report is out: a command that fails leaves the
    // file as it was.
    const render::OutputFile::BeforeCommit reportFirst = [&] {
        printReport();
        return reportReached(report);
    };
    bool written = false;
    if (pictureFormat == PictureFormat::Png) {
        written = render::writePng(picture, arguments.output, reportFirst);
    } else {
        render::AnimatedGif gif(arguments.output, picture.width, picture.height, 1);
        gif.addFrame(picture);
        written = gif.finish(reportFirst);
    }
    if (!written) {
        return ExitCannotLoad;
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
    addVariableOptions(*command, arguments->assignments, arguments->shows);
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
