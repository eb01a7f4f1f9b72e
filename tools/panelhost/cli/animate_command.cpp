// panelhost animate FILE.gau... --script FILE -o out.gif: the gauges over a scenario of simulator
// variables, one panel cycle per frame; several gauges stand side by side, as `render` draws
// them, all reading the one scenario.
#include "cli/command.h"
#include "cli/preview_options.h"
#include "cli/progress.h"
#include "cli/script_text.h"
#include "cli/whole_number.h"
#include "dialvalue/scenario.h"
#include "image/pe_image.h"
#include "isolation/isolation.h"
#include "preview/live_gauge.h"
#include "preview/scenario_animation.h"
#include "render/overlay.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace panelhost::cli {
namespace {

// Filled by the CLI11 options in addAnimateCommand and shared through a shared_ptr with the
// command's callbacks, so it outlives that function. framesPerSecond is checked to 1 to 50 and
// scale to 1 to 8 there.
struct AnimateArguments {
    std::vector<std::string> files;
    std::string script;
    std::string output;
    // Set by --format; pictureFormat holds it, with the output name, against AnimateFormats before
    // anything is loaded.
    std::optional<std::string> format;
    double framesPerSecond = 30;
    int scale = 1;
    // Left empty unless --seconds is given; settingsFor then takes
    // preview::defaultAnimationSeconds of the written scenario.
    std::optional<double> seconds;
    std::vector<std::string> overlays; // calibration, mouse
};

// gif is the only format listed for this command.
const FormatChoice AnimateFormats{{"gif"}, "gif"};

// Pixels of panel left between two gauges drawn side by side (at scale 1), as render leaves.
constexpr int32_t GaugeSpacing = 8;

// The scenario's text: a file as dialvalue::readScenario reads it, or standard input or a pipe.
std::vector<dialvalue::ScenarioEvent> scenarioEvents(const std::string& script,
                                                     const VariableNames& names) {
    // Adapts names.resolve to the namer dialvalue expects, so a scenario line may give a
    // variable's name where its number would stand.
    const dialvalue::VariableNamer namer = [&](std::string_view text) {
        return names.resolve(text);
    };
    // The error_code overload does not throw: a path that cannot be examined reports false and is
    // read as script text below.
    std::error_code error;
    // "-" never counts as a file here. A pipe is not a regular file either, so it also goes
    // through readScriptText.
    if (script != "-" && std::filesystem::is_regular_file(script, error)) {
        return dialvalue::readScenario(script, namer);
    }
    std::string text;
    if (const std::string why = readScriptText(script, 1 << 20, text); !why.empty()) {
        throw dialvalue::ScenarioError(scriptName(script), 0, "cannot be read: " + why);
    }
    // Parsed under scriptName(script), so messages name standard input or the pipe the way
    // scriptName does.
    return dialvalue::parseScenario(text, scriptName(script), namer);
}

// What the solver needs of a gauge, read before the film's engine starts: one engine at a time.
struct GaugeRecords {
    // Every gauge gets default HostOptions; readRecords never changes them.
    HostOptions options;
    std::vector<ElementRecord> tree;
    std::string name;
};

// Keeps the element tree and the gauge's name from preview::recordsAtLoad, discarding the rest of
// what it loaded.
GaugeRecords readRecords(const PeImage& image) {
    preview::LoadedRecords loaded = preview::recordsAtLoad(image);
    return {HostOptions{}, std::move(loaded.tree), std::move(loaded.name)};
}

// Elements without needle fields are skipped. Any needle whose variableId matches is enough, even
// when it is not the first.
bool drivesNeedle(const GaugeRecords& gauge, uint32_t variableId) {
    return std::any_of(gauge.tree.begin(), gauge.tree.end(), [&](const ElementRecord& e) {
        return e.needle && e.needle->variableId == variableId;
    });
}

// The scenario in raw values for every gauge: each `show` line resolved by the gauge whose
// needle its variable drives (the first such, left to right), with the scenario's other lines
// as they stand; a scaler no line sets held for that gauge. Only what the film reaches is solved.
std::vector<dialvalue::ScenarioEvent>
resolveForPanel(const std::vector<PeImage>& images, const std::vector<GaugeRecords>& records,
                const std::vector<dialvalue::ScenarioEvent>& written, const std::string& script,
                const render::AnimationSettings& settings, std::map<int, double>& nearest) {
    // With one gauge there is nothing to share out: every line goes to its solver, which decides
    // what a show line it cannot place means.
    if (images.size() == 1) {
        return preview::resolveShownValues(images[0], records[0].options, records[0].tree, written,
                                           script, settings, &nearest);
    }
    // raw holds the lines that are not show lines. Every gauge gets them, because they set
    // variables for the whole panel.
    std::vector<dialvalue::ScenarioEvent> raw, events;
    for (const dialvalue::ScenarioEvent& event : written) {
        if (!event.shown) {
            raw.push_back(event);
        }
    }
    // The raw lines enter the result once, here. Each gauge's pass below adds only its solved show
    // lines.
    events = raw;
    // Marks show lines already claimed, so a show line whose variable drives needles on two gauges
    // goes only to the leftmost one.
    std::vector<bool> taken(written.size(), false);
    for (size_t k = 0; k < images.size(); ++k) {
        std::vector<dialvalue::ScenarioEvent> mine = raw;
        for (size_t i = 0; i < written.size(); ++i) {
            if (written[i].shown && !taken[i] && drivesNeedle(records[k], written[i].variableId)) {
                taken[i] = true;
                mine.push_back(written[i]);
            }
        }
        // No show line fell to this gauge, so it is not solved at all.
        if (mine.size() == raw.size()) {
            continue;
        }
        std::stable_sort(mine.begin(), mine.end(),
                         [](const auto& a, const auto& b) { return a.line < b.line; });
        for (const dialvalue::ScenarioEvent& event :
             preview::resolveShownValues(images[k], records[k].options, records[k].tree, mine,
                                         script, settings, &nearest)) {
            // Lines that match a raw line are already in events. What is left are the show lines,
            // now given as raw values.
            if (std::none_of(raw.begin(), raw.end(),
                             [&](const auto& e) { return e.line == event.line; })) {
                events.push_back(event);
            }
        }
    }
    // Checked only after every gauge has been solved: any show line no gauge claimed stops the
    // command at that line.
    for (size_t i = 0; i < written.size(); ++i) {
        if (written[i].shown && !taken[i]) {
            throw dialvalue::ScenarioError(script, written[i].line,
                                           "no needle of any gauge is driven by variable " +
                                               std::to_string(written[i].variableId));
        }
    }
    // Stable by time: lines at the same moment keep their order, which is raw lines first, then
    // the gauges' solved lines from left to right.
    std::stable_sort(events.begin(), events.end(),
                     [](const auto& a, const auto& b) { return a.seconds < b.seconds; });
    return events;
}

// The gauges' scenes on one panel, left to right, tops aligned: each gauge's dial becomes an
// element of its own, every element moved right by the gauges before it; the panel's own dial
// is a blank, transparent bitmap of the whole size.
struct Panel {
    // The panel's own dial; buildPanel sizes it to the whole panel.
    Dib blank{};
    render::Scene scene;
    // Indexed like the gauges vector. The overlay and every scene point are shifted right by this
    // amount.
    std::vector<int32_t> lefts;                   // each gauge's left edge
    // For gauge k, the places in panel.scene.elements of its needles, in the order its own scene
    // lists them. frameUpdate copies bearings by that same order.
    std::vector<std::vector<size_t>> needleSlots; // each gauge's needles' places in the scene
};

// Only x moves, because the gauges' tops are aligned.
render::ScenePoint moved(render::ScenePoint point, int32_t left) {
    return {point.x + left, point.y};
}

void buildPanel(Panel& panel, const std::vector<std::unique_ptr<preview::LiveGauge>>& gauges) {
    // The first gauge starts at 0 and each later one GaugeSpacing past the previous right edge.
    // Dials 100 and 120 wide give lefts 0 and 108 and a width of 228; the height is the tallest
    // dial's.
    int32_t width = 0, height = 0;
    for (const auto& gauge : gauges) {
        const render::Scene scene = gauge->scene();
        panel.lefts.push_back(width + (width ? GaugeSpacing : 0));
        width = panel.lefts.back() + scene.dial.bitmap->width;
        height = std::max(height, scene.dial.bitmap->rows());
    }
    panel.blank.width = width;
    panel.blank.height = -height; // top row first
    panel.blank.bottomUp = false;
    panel.blank.planes = 1;
    panel.blank.bitsPerPixel = 8;
    // 40 bytes is the size of a BITMAPINFOHEADER.
    panel.blank.headerSize = 40;
    // Rows are padded to a multiple of 4 bytes at 8 bits per pixel: a width of 229 gives a stride
    // of 232.
    panel.blank.rowStride = static_cast<uint32_t>((width + 3) & ~3);
    // Every pixel is index 0 of an all-black palette.
    panel.blank.palette.assign(256, Rgb{0, 0, 0});
    panel.blank.indices.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
    // The blank is anchored at the panel's origin, so panel coordinates equal the blank's own.
    panel.scene.dial = {&panel.blank, {0, 0}, {0, 0}, true};
    // Each gauge's dial goes in as an ordinary element, pushed ahead of that gauge's needles and
    // other elements.
    for (size_t k = 0; k < gauges.size(); ++k) {
        const render::Scene scene = gauges[k]->scene();
        const int32_t left = panel.lefts[k];
        render::StaticImage dial = scene.dial;
        dial.anchor = moved(dial.anchor, left);
        panel.scene.elements.push_back(dial);
        panel.needleSlots.emplace_back();
        // The element is copied, so the gauge's own scene keeps its unshifted anchors. std::visit
        // shifts whichever kind of element it is.
        for (render::SceneElement element : scene.elements) {
            std::visit([&](auto& one) { one.anchor = moved(one.anchor, left); }, element);
            if (std::holds_alternative<render::Needle>(element)) {
                // Recorded before the push, so the current size is exactly the index this needle
                // takes.
                panel.needleSlots[k].push_back(panel.scene.elements.size());
            }
            panel.scene.elements.push_back(element);
        }
    }
}

// Each gauge's overlay is shifted right by its left edge. Marks move both pivot and point, rays
// only their pivot, and mouse regions their x.
render::Overlay panelOverlay(const Panel& panel,
                             const std::vector<std::unique_ptr<preview::LiveGauge>>& gauges,
                             const std::vector<preview::OverlayKind>& kinds) {
    render::Overlay all;
    for (size_t k = 0; k < gauges.size(); ++k) {
        const int32_t left = panel.lefts[k];
        const render::Overlay own = gauges[k]->overlay(kinds);
        for (render::CalibrationMark mark : own.marks) {
            mark.pivot = moved(mark.pivot, left);
            mark.point = moved(mark.point, left);
            all.marks.push_back(mark);
        }
        for (render::DirectionRay ray : own.rays) {
            ray.pivot = moved(ray.pivot, left);
            all.rays.push_back(ray);
        }
        for (render::MouseRegion region : own.regions) {
            region.x += left;
            all.regions.push_back(region);
        }
    }
    return all;
}

// Every gauge over the scenario, side by side, each a panel cycle per frame.
bool writePanelAnimation(std::vector<std::unique_ptr<preview::LiveGauge>>& gauges,
                         const std::vector<dialvalue::ScenarioEvent>& events,
                         const render::AnimationSettings& settings,
                         const std::vector<preview::OverlayKind>& kinds,
                         const render::LabelFont* font, const std::string& output,
                         const std::function<void(int)>& framesDone,
                         const render::OutputFile::BeforeCommit& ready) {
    Panel panel;
    buildPanel(panel, gauges);
    // The time of the last frame drawn. Starting at 0, the first update advances each gauge by the
    // first frame's own time.
    double previous = 0;
    const auto frameUpdate = [&](int frame, double seconds, render::Scene& scene,
                                 render::Overlay& overlay) {
        framesDone(frame);
        for (size_t k = 0; k < gauges.size(); ++k) {
            // Every gauge gets the same scenario variables at this moment, before its update.
            gauges[k]->setVariables(dialvalue::variablesAt(events, seconds));
            // Each gauge is stepped by the time since the previous frame, so its needles turn from
            // where the last frame left them.
            gauges[k]->update(seconds - previous);
            render::Scene own = gauges[k]->scene();
            gauges[k]->turnNeedles(own);
            // Counts this gauge's needles in its scene's order, matching the slots buildPanel
            // recorded; the panel scene is changed only in needle bearings.
            size_t slot = 0;
            for (const render::SceneElement& element : own.elements) {
                if (const auto* needle = std::get_if<render::Needle>(&element)) {
                    std::get<render::Needle>(scene.elements[panel.needleSlots[k][slot++]]).bearing =
                        needle->bearing;
                }
            }
        }
        previous = seconds;
        // Rebuilt every frame from the gauges as they now stand.
        overlay = panelOverlay(panel, gauges, kinds);
    };
    // The first overlay is taken before any frame has updated a gauge.
    return render::writeAnimation(panel.scene, panelOverlay(panel, gauges, kinds), settings,
                                  frameUpdate, font, output, ready);
}

// The scenario as written, each show line's unit word held against its dial's (as --show does).
struct WrittenScenario {
    // Whatever scriptName gives, so "-" and pipes are named in messages too.
    std::string name; // as messages name it
    std::vector<dialvalue::ScenarioEvent> events;
    // printFilmReport looks up every show line here with at(), so each show line must have an
    // entry.
    std::map<int, std::string> units; // the unit each show line is printed with, by line
};

// Every show line's unit word is checked against its dial's. A refusal stops the command at that
// line; a note is printed to stderr and reading goes on.
WrittenScenario readCheckedScenario(const std::string& script, const VariableNames& names) {
    WrittenScenario scenario{scriptName(script), scenarioEvents(script, names), {}};
    for (const dialvalue::ScenarioEvent& event : scenario.events) {
        if (!event.shown) {
            continue;
        }
        const VariableNames::Unit unit = names.checkUnit(event.variableId, event.unit);
        if (!unit.refusal.empty()) {
            throw dialvalue::ScenarioError(scenario.name, event.line, unit.refusal);
        }
        if (!unit.note.empty()) {
            std::cerr << "panelhost animate: note: " << scenario.name << ":" << event.line << ": "
                      << unit.note << "\n";
        }
        // The unit is stored even when it is empty, so the report finds an entry for every show
        // line.
        scenario.units[event.line] = unit.shown;
    }
    return scenario;
}

// The length comes from --seconds or the scenario's default. The frame count comes from that
// length and the rate, as preview::frameCountFor works it out.
render::AnimationSettings settingsFor(const AnimateArguments& arguments,
                                      const std::vector<dialvalue::ScenarioEvent>& written) {
    const double seconds = arguments.seconds.value_or(preview::defaultAnimationSeconds(written));
    return {.framesPerSecond = arguments.framesPerSecond,
            .frameCount = preview::frameCountFor(seconds, arguments.framesPerSecond),
            .scale = arguments.scale};
}

// The film: every gauge over the scenario's raw values, written to the output once `ready`
// agrees; whether it was.
bool film(const std::vector<PeImage>& images, const std::vector<dialvalue::ScenarioEvent>& events,
          const render::AnimationSettings& settings, const AnimateArguments& arguments,
          std::vector<std::unique_ptr<preview::LiveGauge>>& gauges,
          const render::OutputFile::BeforeCommit& ready) {
    // One LiveGauge per module, filled into the caller's vector so the report can ask each one
    // which variables it read.
    for (const PeImage& image : images) {
        gauges.push_back(std::make_unique<preview::LiveGauge>(image));
    }
    // The label font is loaded only when some overlay is asked for.
    std::optional<render::LabelFont> font;
    if (!arguments.overlays.empty()) {
        font.emplace(render::defaultLabelFontFile());
    }
    ProgressDisplay progress(settings.frameCount, terminalForProgress());
    const auto framesDone = [&](int done) { progress.framesDone(done); };
    const std::vector<preview::OverlayKind> kinds = overlayKinds(arguments.overlays);
    // Clears the progress line before the report is printed. A missing ready check counts as
    // agreement.
    const auto filmed = [&] {
        progress.clear();
        return !ready || ready();
    };
    // A single gauge is filmed through preview::writeScenarioAnimation, without building a panel.
    if (gauges.size() == 1) {
        return preview::writeScenarioAnimation(*gauges[0], events, settings, kinds,
                                               font ? &*font : nullptr, arguments.output,
                                               framesDone, filmed);
    }
    return writePanelAnimation(gauges, events, settings, kinds, font ? &*font : nullptr,
                               arguments.output, framesDone, filmed);
}

// What was filmed: the frames, each show line's raw value, and the variables held.
void printFilmReport(std::ostream& report, const AnimateArguments& arguments,
                     const WrittenScenario& scenario,
                     const std::vector<dialvalue::ScenarioEvent>& events,
                     const render::AnimationSettings& settings,
                     const std::map<int, double>& nearest, const VariableNames& names) {
    // The length is frameCount divided by the rate: 91 frames at 30 per second print as 3.03333 s.
    report << (arguments.output == "-" ? "standard output" : arguments.output) << ": "
           << joinedFiles(arguments.files) << " over " << scenario.name << ", "
           << settings.frameCount << " frames at " << format("%g", settings.framesPerSecond)
           << " per second (" << format("%g", settings.frameCount / settings.framesPerSecond)
           << " s)\n";
    // A show line with no event of the same line and variable was never solved.
    int unseen = 0; // show lines no frame shows, which were not solved
    for (const dialvalue::ScenarioEvent& event : scenario.events) {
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
        // Present for every show line, since readCheckedScenario stores one each.
        const std::string& unit = scenario.units.at(event.line);
        report << "  " << scenario.name << ":" << event.line << ": variable "
               << names.name(event.variableId) << " shows " << format("%g", event.value)
               << (unit.empty() ? "" : " " + unit) << " from " << format("%g", event.seconds)
               << " s: raw " << format("%.17g", raw->value);
        // Filled by the solver for lines whose exact value no raw value gives; it holds what the
        // nearest raw value makes the needle show.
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
    // Events whose variable no scenario line names came from solving, such as a scaler held at 1,
    // and are reported as held.
    for (const dialvalue::ScenarioEvent& event : events) {
        if (std::none_of(scenario.events.begin(), scenario.events.end(),
                         [&](const auto& e) { return e.variableId == event.variableId; })) {
            report << "  variable " << names.name(event.variableId) << " held at "
                   << format("%g", event.value) << ", not set by the scenario\n";
        }
    }
}

// The order matters: the records, the names, the checked scenario and the solved raw values all
// come before any film engine starts.
int animate(const AnimateArguments& arguments) {
    std::vector<PeImage> images;
    for (const std::string& file : arguments.files) {
        images.push_back(PeImage::fromFile(file));
        warnAboutTls("animate", images.back());
    }
    // One engine at a time: each gauge's for its records, then the solver's, then the film's.
    std::vector<GaugeRecords> records;
    std::vector<std::string> gaugeNames;
    for (const PeImage& image : images) {
        records.push_back(readRecords(image));
        gaugeNames.push_back(records.back().name);
    }
    // Names resolve against the descriptions of the gauges loaded, by the names their records
    // give.
    const VariableNames names = describedVariables("animate", gaugeNames);
    const WrittenScenario scenario = readCheckedScenario(arguments.script, names);
    const render::AnimationSettings settings = settingsFor(arguments, scenario.events);
    // Filled while solving and read only by the report.
    std::map<int, double> nearest;
    const std::vector<dialvalue::ScenarioEvent> events =
        resolveForPanel(images, records, scenario.events, scenario.name, settings, nearest);

    // On standard output the animation is the output; the report goes beside it, to stderr. The
    // file takes its place only once the report is out: a command that fails changes nothing.
    std::ostream& report = arguments.output == "-" ? std::cerr : std::cout;
    std::vector<std::unique_ptr<preview::LiveGauge>> gauges;
    // Runs once all frames are written and before the output takes the file's place. If the report
    // cannot be written, film returns false and the command exits with ExitCannotLoad.
    const auto reportFirst = [&] {
        std::set<uint32_t> given;
        for (const dialvalue::ScenarioEvent& event : events) {
            given.insert(event.variableId);
        }
        std::vector<std::set<uint32_t>> read;
        for (const auto& gauge : gauges) {
            // gauges is filled by film before this runs, so every gauge's read set is there.
            read.push_back(gauge->host().services().variablesRead());
        }
        warnUnreadVariables("animate", given, read);
        printFilmReport(report, arguments, scenario, events, settings, nearest, names);
        return reportReached(report);
    };
    // The report's success and the film's both end up in this one result.
    return film(images, events, settings, arguments, gauges, reportFirst) ? ExitOk : ExitCannotLoad;
}

} // namespace

// The arguments live in a shared_ptr so the options and the callbacks below keep them after this
// function returns.
Command addAnimateCommand(CLI::App& app) {
    auto arguments = std::make_shared<AnimateArguments>();
    CLI::App* command = app.add_subcommand(
        "animate",
        "Animate the gauge over a scenario of simulator variables and write an animated GIF: "
        "each frame is one panel cycle at its moment, the needles turning no faster than "
        "their limit. Several modules are drawn side by side, as on a panel, all reading the "
        "one scenario; a show line goes to the gauge whose needle its variable drives. A scenario "
        "is a text file of lines 'TIME VARIABLE VALUE' (seconds from "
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
    // At least one module is required, and every one must exist.
    command->add_option("files", arguments->files, "Gauge modules, drawn left to right")
        ->required()
        ->check(CLI::ExistingFile);
    // CLI11 treats an empty string from a validator as success, so "-" passes and anything else
    // must be an existing file.
    command
        ->add_option("--script", arguments->script,
                     "Scenario file; '-' reads standard input, and a pipe is read too")
        ->required()
        ->check(CLI::Validator(
            [](std::string& text) { return text == "-" ? std::string() : CLI::ExistingFile(text); },
            "FILE"));
    command
        ->add_option("-o,--output", arguments->output,
                     "GIF file to write; '-' writes to standard output (not a terminal), the "
                     "report then going to standard error")
        ->required();
    addFormatOption(*command, arguments->format, AnimateFormats);
    // finiteNumber keeps infinities and NaN out before the range is checked.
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
    // wholeNumber takes only whole values from 1 to 8.
    command
        ->add_option("--scale", arguments->scale,
                     "Enlarge 1 to 8 times, each pixel a block of the same colour")
        ->transform(wholeNumber(1, 8));
    addOverlayOption(*command, arguments->overlays);
    addVariableListing(*command);
    Command animateCommand{
        command,
        [arguments] {
            // Both the modules and the script count as inputs the output must not overwrite.
            std::vector<std::string> inputs = arguments->files;
            inputs.push_back(arguments->script);
            if (const auto fault = overwritesInput(arguments->output, inputs)) {
                std::cerr << "panelhost animate: " << *fault << "\n";
                return ExitCannotLoad;
            }
            // pictureFormat returns a string alternative when the choice is refused; that string
            // is the message.
            const auto chosen = pictureFormat(arguments->output, arguments->format, AnimateFormats);
            if (const auto* fault = std::get_if<std::string>(&chosen)) {
                std::cerr << "panelhost animate: " << *fault << "\n";
                return ExitCannotLoad;
            }
            // Runs animate under runPreview, which is handed the first module.
            return runPreview("animate", arguments->files.front(),
                              [&] { return animate(*arguments); });
        },
        [arguments] { return arguments->files.empty() ? "" : arguments->files.front(); }};
    // Every gauge of the panel runs at once.
    animateCommand.modulesAtOnce = [arguments] { return arguments->files.size(); };
    return animateCommand;
}

} // namespace panelhost::cli
