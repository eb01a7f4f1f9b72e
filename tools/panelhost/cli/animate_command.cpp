// panelhost animate FILE.gau --script FILE -o out.gif: the gauge over a scenario of simulator
// variables, one panel cycle per frame.
#include "cli/command.h"
#include "cli/preview_options.h"
#include "cli/progress.h"
#include "cli/whole_number.h"
#include "image/pe_image.h"
#include "isolation/isolation.h"
#include "preview/live_gauge.h"
#include "preview/scenario_animation.h"
#include "render/overlay.h"
#include "render/scenario.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace panelhost::cli {
namespace {

struct AnimateArguments {
    std::string file;
    std::string script;
    std::string output;
    std::optional<std::string> format;
    double framesPerSecond = 30;
    int scale = 1;
    std::optional<double> seconds;
    std::vector<std::string> overlays; // calibration, mouse
};

const FormatChoice AnimateFormats{{"gif"}, "gif"};

int animate(const AnimateArguments& arguments) {
    const PeImage image = PeImage::fromFile(arguments.file);
    warnAboutTls("animate", image);
    // One engine at a time: this one for the records, then the solver's, then the film's.
    std::optional<preview::LiveGauge> reader(std::in_place, image);
    const VariableNames names = describedVariables("animate", {reader->host().header().name});
    const HostOptions hostOptions = reader->host().options();
    const std::vector<ElementRecord> tree = reader->elementTree();
    reader.reset();
    const std::vector<render::ScenarioEvent> written = render::readScenario(
        arguments.script, [&](std::string_view text) { return names.resolve(text); });
    // A unit word on a show line is held against the dial's, as --show does.
    std::map<int, std::string> units;
    for (const render::ScenarioEvent& event : written) {
        if (!event.shown) {
            continue;
        }
        const VariableNames::Unit unit = names.checkUnit(event.variableId, event.unit);
        if (!unit.refusal.empty()) {
            throw render::ScenarioError(arguments.script, event.line, unit.refusal);
        }
        if (!unit.note.empty()) {
            std::cerr << "panelhost animate: note: " << arguments.script << ":" << event.line
                      << ": " << unit.note << "\n";
        }
        units[event.line] = unit.shown;
    }
    const double seconds = arguments.seconds.value_or(preview::defaultAnimationSeconds(written));
    const render::AnimationSettings settings{
        .framesPerSecond = arguments.framesPerSecond,
        .frameCount = preview::frameCountFor(seconds, arguments.framesPerSecond),
        .scale = arguments.scale};
    std::map<int, double> nearest;
    const std::vector<render::ScenarioEvent> events = preview::resolveShownValues(
        image, hostOptions, tree, written, arguments.script, settings, &nearest);
    preview::LiveGauge gauge(image);
    std::optional<render::LabelFont> font;
    if (!arguments.overlays.empty()) {
        font.emplace(render::defaultLabelFontFile());
    }
    {
        ProgressDisplay progress(settings.frameCount, terminalForProgress());
        preview::writeScenarioAnimation(gauge, events, settings, overlayKinds(arguments.overlays),
                                        font ? &*font : nullptr, arguments.output,
                                        [&](int done) { progress.framesDone(done); });
    }
    std::set<uint32_t> given;
    for (const render::ScenarioEvent& event : events) {
        given.insert(event.variableId);
    }
    warnUnreadVariables("animate", given, gauge);
    // On standard output the animation is the output; the report goes beside it, to stderr.
    std::ostream& report = arguments.output == "-" ? std::cerr : std::cout;
    report << (arguments.output == "-" ? "standard output" : arguments.output) << ": "
           << arguments.file << " over " << arguments.script << ", " << settings.frameCount
           << " frames at " << format("%g", settings.framesPerSecond) << " per second ("
           << format("%g", settings.frameCount / settings.framesPerSecond) << " s)\n";
    int unseen = 0; // show lines no frame shows, which were not solved
    for (const render::ScenarioEvent& event : written) {
        if (!event.shown) {
            continue;
        }
        const auto raw = std::find_if(events.begin(), events.end(), [&](const auto& e) {
            return e.line == event.line && e.variableId == event.variableId;
        });
        if (raw == events.end()) {
            ++unseen;
            continue;
        }
        report << "  " << arguments.script << ":" << event.line << ": variable "
               << names.name(event.variableId) << " shows " << format("%g", event.value)
               << (units[event.line].empty() ? "" : " " + units[event.line]) << " from "
               << format("%g", event.seconds) << " s: ";
        report << "raw " << format("%.17g", raw->value);
        if (const auto shows = nearest.find(event.line); shows != nearest.end()) {
            report << "; no raw value gives exactly " << format("%.17g", event.value)
                   << ", the nearest makes the needle show " << format("%.17g", shows->second);
        }
        report << "\n";
    }
    if (unseen > 0) {
        report << "  " << unseen << " show line(s) not solved: no frame shows them (each is "
               << "replaced before the next frame, or comes after the last)\n";
    }
    for (const render::ScenarioEvent& event : events) {
        if (std::none_of(written.begin(), written.end(),
                         [&](const auto& e) { return e.variableId == event.variableId; })) {
            report << "  variable " << names.name(event.variableId) << " held at "
                   << format("%g", event.value) << ", not set by the scenario\n";
        }
    }
    return ExitOk;
}

} // namespace

Command addAnimateCommand(CLI::App& app) {
    auto arguments = std::make_shared<AnimateArguments>();
    CLI::App* command = app.add_subcommand(
        "animate",
        "Animate the gauge over a scenario of simulator variables and write an animated GIF: "
        "each frame is one panel cycle at its moment, the needles turning no faster than "
        "their limit. A scenario is a text file of lines 'TIME VARIABLE VALUE' (seconds from "
        "the start, never decreasing; variable number, decimal or 0x-hex, or the name the "
        "gauge's description gives it; raw value), '#' starting a comment; or 'TIME show "
        "VARIABLE VALUE', VALUE what the needle driven by VARIABLE shall show in its dial's "
        "unit, a unit word allowed after it and checked against the dial's, for which "
        "panelhost finds the raw value as --show does (a scaler the scenario never sets held "
        "at 1):\n"
        "  # engine 1 runs up to 2400 rpm at one second\n"
        "  0    154  9600\n"
        "  1.0  135  16384\n"
        "  # and engine 2 to 2600 rpm at two\n"
        "  2.0  show 170 2600rpm\n"
        "A variable's name, from the list below, may stand for its number.");
    command->add_option("file", arguments->file, "Gauge module")
        ->required()
        ->check(CLI::ExistingFile);
    command->add_option("--script", arguments->script, "Scenario file")
        ->required()
        ->check(CLI::ExistingFile);
    command
        ->add_option("-o,--output", arguments->output,
                     "GIF file to write; '-' writes to standard output (not a terminal), the "
                     "report then going to standard error")
        ->required();
    addFormatOption(*command, arguments->format, AnimateFormats);
    command->add_option("--fps", arguments->framesPerSecond, "Frames per second, 1 to 50")
        ->capture_default_str()
        ->check(finiteNumber())
        ->check(CLI::Range(1.0, 50.0));
    command
        ->add_option("--seconds", arguments->seconds,
                     "Length of the animation (default: to the scenario's last line and one "
                     "second more, at most 600)")
        ->check(finiteNumber())
        ->check(CLI::Range(0.0, 600.0));
    command
        ->add_option("--scale", arguments->scale,
                     "Enlarge 1 to 8 times, each pixel a block of the same colour")
        ->transform(wholeNumber(1, 8));
    addOverlayOption(*command, arguments->overlays);
    addVariableListing(*command);
    return {command,
            [arguments] {
                if (const auto fault =
                        overwritesInput(arguments->output, {arguments->file, arguments->script})) {
                    std::cerr << "panelhost animate: " << *fault << "\n";
                    return ExitCannotLoad;
                }
                const auto chosen =
                    pictureFormat(arguments->output, arguments->format, AnimateFormats);
                if (const auto* fault = std::get_if<std::string>(&chosen)) {
                    std::cerr << "panelhost animate: " << *fault << "\n";
                    return ExitCannotLoad;
                }
                return runPreview("animate", arguments->file, [&] { return animate(*arguments); });
            },
            [arguments] { return arguments->file; }};
}

} // namespace panelhost::cli
