// panelhost serve FILE.gau...: the live bench, a local web page that shows the gauges running,
// with controls for their variables, their tooltips, their check results and scenarios.
// Each module runs in a process of its own, this same program started with --module-process:
// it checks the module and then runs the gauge, each in a child of its own (runIsolated), and
// answers the server in JSON lines on its standard input and output.
#include "check/check.h"
#include "cli/command.h"
#include "cli/script_text.h"
#include "dialvalue/dial_value_solver.h"
#include "gauge/gauge_description.h"
#include "host/gauge_host.h"
#include "host/raw_for_value.h"
#include "image/image_error.h"
#include "image/pe_image.h"
#include "isolation/isolation.h"
#include "preview/gauge_picture.h"
#include "preview/live_gauge.h"
#include "render/frame.h"
#include "serve/bench_server.h"
#include "serve/gauge_process.h"
#include "serve/png_bytes.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <malloc.h>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace panelhost::cli {
namespace {

using serve::Json;

struct ServeArguments {
    std::vector<std::string> files;
    std::vector<std::string> scripts;
    std::string address = "127.0.0.1";
    int port = 8080;
    bool moduleProcess = false;
    double panelInterval = 1.0 / 18.0;
};

// One line to the server; a server that is gone ends this process at its next read.
void sendLine(const Json& message) {
    const std::string line = serve::jsonLine(message);
    size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = write(1, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        written += static_cast<size_t>(n);
    }
}

// The check as `check` runs it: in a child, each rule handed on as soon as it is decided, so
// that a module which kills its process still shows what was decided before.
Json checkReport(const PeImage& image) {
    const ChildLimits limits;
    const ChildEnd end = runIsolated(
        [&](const ChildChannel& channel) {
            checkModule(image, {.gauges = &GaugeCatalogue::chosen()}, [&](const RuleResult& rule) {
                channel.send(serve::jsonLine({{"group", ruleGroupName(rule.group())},
                                              {"rule", rule.name()},
                                              {"status", ruleStatusName(rule.status)},
                                              {"failed", rule.failed()},
                                              {"detail", rule.detail}}));
            });
            return ExitOk;
        },
        limits);
    Json rules = Json::array();
    std::istringstream lines(end.messages);
    for (std::string line; std::getline(lines, line);) {
        Json rule = Json::parse(line, nullptr, false);
        if (!rule.is_discarded()) {
            rules.push_back(std::move(rule));
        }
    }
    if (!end.clean() || end.exitCode != ExitOk) {
        rules.push_back({{"group", "behaviour"},
                         {"rule", "module runs without killing the host"},
                         {"status", "FAIL"},
                         {"failed", true},
                         {"detail", end.describe(limits) + "; the rules after it did not run"}});
    }
    return {{"type", "check"}, {"rules", rules}};
}

// A bitmap of the scene as PNG: the page turns and places it itself.
std::string layerPicture(const render::StaticImage& layer) {
    render::Scene alone;
    alone.dial = {layer.bitmap, {0, 0}, {0, 0}, layer.blackTransparent};
    return serve::base64(serve::pngBytes(render::renderScene(alone)));
}

Json pointJson(render::ScenePoint point) {
    return Json{{"x", point.x}, {"y", point.y}};
}

// The gauge as the page draws it: its layers, bottom first, and its needles' variables.
Json gaugeHello(preview::LiveGauge& gauge) {
    const render::Scene scene = gauge.scene();
    Json layers = Json::array();
    layers.push_back({{"kind", "static"},
                      {"anchor", pointJson(scene.dial.anchor)},
                      {"bitmapAnchor", pointJson(scene.dial.bitmapAnchor)},
                      {"png", layerPicture(scene.dial)}});
    std::vector<uint32_t> needleElements;
    for (const ElementRecord& element : gauge.elementTree()) {
        if (element.needle) {
            needleElements.push_back(element.address);
        }
    }
    size_t needleIndex = 0;
    for (const render::SceneElement& element : scene.elements) {
        if (const auto* image = std::get_if<render::StaticImage>(&element)) {
            layers.push_back({{"kind", "static"},
                              {"anchor", pointJson(image->anchor)},
                              {"bitmapAnchor", pointJson(image->bitmapAnchor)},
                              {"png", layerPicture(*image)}});
        } else {
            const auto& needle = std::get<render::Needle>(element);
            const render::StaticImage upright{needle.bitmap, needle.anchor, needle.bitmapAnchor,
                                              needle.blackTransparent};
            layers.push_back(
                {{"kind", "needle"},
                 {"element", needleIndex < needleElements.size() ? needleElements[needleIndex] : 0},
                 {"anchor", pointJson(needle.anchor)},
                 {"bitmapAnchor", pointJson(needle.bitmapAnchor)},
                 {"png", layerPicture(upright)}});
            ++needleIndex;
        }
    }
    Json needles = Json::array();
    for (const ElementRecord& needle : gauge.host().needles()) {
        Json further = Json::array();
        for (const uint32_t id : furtherVariables(gauge.host(), needle)) {
            further.push_back(id);
        }
        needles.push_back({{"element", needle.address},
                           {"variable", needle.needle->variableId},
                           {"further", further}});
    }
    const PixelPoint size{static_cast<int32_t>(scene.dial.bitmap->width),
                          static_cast<int32_t>(scene.dial.bitmap->height)};
    return {{"type", "gauge"},
            {"name", gauge.host().header().name},
            {"width", size.x},
            {"height", size.y},
            {"layers", layers},
            {"needles", needles},
            {"updateInterval", gauge.host().options().updateInterval}};
}

Json needleState(const preview::LiveGauge& gauge, const std::map<uint32_t, double>& variables,
                 uint64_t generation) {
    Json raw = Json::object();
    for (const auto& [id, value] : variables) {
        raw[std::to_string(id)] = value;
    }
    Json needles = Json::array();
    for (const preview::NeedleReading& reading : gauge.needles()) {
        needles.push_back({{"element", reading.element},
                           {"value", reading.value},
                           {"direction", reading.direction},
                           {"shown", reading.shown}});
    }
    return {{"type", "state"},
            {"needles", needles},
            {"variables", raw},
            {"generation", generation},
            {"time", gauge.host().simulatedTime()}};
}

// A change of variables: raw readings first, then dial values turned into raw readings with
// the new raw readings in place (a scaler nobody set held at 1, as for --show). The raw readings
// are found on an emulator of their own, let go after the change: the emulator library keeps a
// little memory for every call it runs, and finding one raw reading runs the value routine a
// few thousand times, which on the live gauge's emulator would grow without end.
Json applyChange(preview::LiveGauge& gauge, std::map<uint32_t, double>& variables,
                 const Json& change) {
    for (const auto& [key, value] : change["raw"].items()) {
        variables[static_cast<uint32_t>(std::stoul(key))] = value.get<double>();
    }
    gauge.setVariables(variables);
    if (change["show"].empty()) {
        return {{"type", "set"}, {"raw", Json::object()}};
    }
    GaugeHost solver(gauge.host().image(), gauge.host().options());
    solver.connectServices();
    const std::vector<ElementRecord> needles = solver.needles();
    Json raw = Json::object();
    for (const auto& [key, value] : change["show"].items()) {
        const uint32_t id = static_cast<uint32_t>(std::stoul(key));
        const ElementRecord* needle = dialvalue::needleDrivenBy(needles, id);
        if (!needle) {
            continue; // the server lets through only variables that drive a needle
        }
        const dialvalue::DialValueSolution solution =
            dialvalue::solveDialValue(solver, *needle, value.get<double>(), variables);
        if (!solution.found.usable()) {
            return {{"type", "set"}, {"error", "variable " + key + ": " + solution.found.fault}};
        }
        for (const dialvalue::FurtherVariable& further : solution.further) {
            if (!further.set) {
                variables[further.id] = further.value;
                raw[std::to_string(further.id)] = further.value;
            }
        }
        variables[id] = solution.found.raw;
        raw[key] = solution.found.raw;
    }
    gauge.setVariables(variables);
    return {{"type", "set"}, {"raw", raw}};
}

constexpr uint64_t RenewEveryUpdates = 10000;

// The gauge's side of the bench, in the child that runs module code: installs the gauge, then
// answers requests until the server closes the pipe.
int runGauge(const PeImage& image) {
    std::unique_ptr<preview::LiveGauge> gauge;
    try {
        gauge = std::make_unique<preview::LiveGauge>(image);
        sendLine(gaugeHello(*gauge));
    } catch (const std::exception& error) {
        sendLine({{"type", "fault"}, {"message", error.what()}});
        return ExitRuleFailed;
    }
    std::map<uint32_t, double> variables;
    uint64_t generation = 0;
    uint64_t updates = 0;
    for (std::string line; std::getline(std::cin, line);) {
        const Json request = Json::parse(line, nullptr, false);
        if (request.is_discarded() || !request.is_object()) {
            continue;
        }
        const std::string op = request.value("op", std::string());
        try {
            if (op == "update") {
                gauge->update(gauge->host().options().updateInterval);
                // The emulator library keeps a little for every run of an engine (about 900
                // bytes an update): a new engine every ten minutes or so keeps a bench that runs
                // for days at its start-up size.
                if (++updates % RenewEveryUpdates == 0) {
                    gauge->host().cpu().renew();
                    malloc_trim(0);
                }
                sendLine(needleState(*gauge, variables, generation));
            } else if (op == "set") {
                generation = request.value("generation", generation);
                sendLine(applyChange(*gauge, variables, request));
            } else if (op == "tooltip") {
                const uint32_t id = gauge->host().tooltipAt(request["x"], request["y"]);
                sendLine({{"type", "tooltip"}, {"id", id}, {"label", preview::tooltipLabel(id)}});
            }
        } catch (const std::exception& error) {
            sendLine({{"type", "fault"}, {"message", error.what()}});
            return ExitRuleFailed;
        }
    }
    return ExitOk;
}

int runModuleProcess(const std::string& file) {
    // The server ends this process; a Ctrl-C meant for the server is none of its business.
    std::signal(SIGINT, SIG_IGN);
    std::optional<PeImage> image;
    try {
        image = PeImage::fromFile(file);
    } catch (const ImageError& error) {
        sendLine({{"type", "fault"}, {"message", std::string("cannot load ") + error.what()}});
        return ExitCannotLoad;
    }
    if (const auto fault = gaugeModuleFault(*image)) {
        sendLine({{"type", "fault"}, {"message", file + ": " + *fault}});
        return ExitCannotLoad;
    }
    sendLine(checkReport(*image));
    // A day of CPU time: the budgets bound each call, the bench runs for as long as it is open.
    // Room for a second emulator engine (1 GiB reserved each), on which dial values are solved.
    ChildLimits limits;
    limits.cpuSeconds = 24 * 3600;
    limits.addressSpaceBytes = uint64_t{3} << 30;
    const ChildEnd end = runIsolated([&](const ChildChannel&) { return runGauge(*image); }, limits);
    if (!end.clean() || end.exitCode == ExitRuleFailed) {
        // A line the child left half-written ends first.
        std::string message = end.clean() ? "the gauge stopped" : end.describe(limits);
        write(1, "\n", 1);
        sendLine({{"type", "fault"}, {"message", message}});
    }
    return end.clean() ? end.exitCode : ExitRuleFailed;
}

std::string ownProgram() {
    std::vector<char> path(4096);
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) {
        throw std::runtime_error("cannot find panelhost's own program to run the modules");
    }
    return std::string(path.data(), static_cast<size_t>(n));
}

int runBench(serve::BenchOptions options, const ServeArguments& arguments,
             const sigset_t& stopping);

int runServer(const ServeArguments& arguments) {
    serve::BenchOptions options;
    options.files = arguments.files;
    for (const std::string& script : arguments.scripts) {
        std::string text;
        if (const std::string why = readScriptText(script, options.maxBodyBytes, text);
            !why.empty()) {
            std::cerr << "panelhost serve: cannot read the scenario " << script << ": " << why
                      << "\n";
            return ExitCannotLoad;
        }
        options.scenarios.push_back({scriptName(script), text});
    }
    try {
        options.catalogue = &GaugeCatalogue::chosen();
    } catch (const GaugeDataError& error) {
        std::cerr << "panelhost serve: warning: " << error.what()
                  << "; the gauges' variables go by number alone\n";
    }
    options.gaugeCommand = {ownProgram(), "serve", "--module-process"};
    if (options.catalogue) {
        // The module processes check their gauges against the same descriptions.
        options.gaugeCommand.insert(options.gaugeCommand.end(),
                                    {"--gauge-data", options.catalogue->folder().string()});
    }
    options.updateInterval = arguments.panelInterval;

    // Signals are taken by one thread of our own; every other thread, and the module processes
    // until they start, keep them blocked.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);

    // The children that run module code are the module processes' own; when one of those is
    // killed, its child comes to this process to be reaped rather than to init.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    {
        const int code = runBench(std::move(options), arguments, stopping);
        // Every process started is killed by now; none is left a zombie.
        while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
        return code;
    }
}

int runBench(serve::BenchOptions options, const ServeArguments& arguments,
             const sigset_t& stopping) {
    serve::BenchServer server(std::move(options));
    std::string why;
    const int port = server.bind(arguments.address, arguments.port, why);
    if (port < 0) {
        std::cerr << "panelhost serve: cannot listen on " << arguments.address << ":"
                  << arguments.port << ": " << why
                  << (why.find("in use") != std::string::npos
                          ? " (another program listens there: name another port with --port, "
                            "or --port 0 for a free one)"
                          : "")
                  << "\n";
        return ExitCannotLoad;
    }
    std::cerr << "panelhost serve: checking and starting " << arguments.files.size()
              << " module(s)\n";
    server.startModules();
    std::cout << "panelhost serve: http://" << arguments.address << ":" << port
              << "/ (Ctrl-C stops)" << std::endl;
    std::thread signals([&] {
        int signal = 0;
        sigwait(&stopping, &signal);
        server.stop();
    });
    server.run();
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
    std::cerr << "panelhost serve: stopped\n";
    return ExitOk;
}

} // namespace

Command addServeCommand(CLI::App& app) {
    auto arguments = std::make_shared<ServeArguments>();
    CLI::App* command = app.add_subcommand(
        "serve",
        "Show the gauges live in a web browser: each module runs in a process of its own at "
        "the panel's update rate, with controls for the variables it reads (raw and in the "
        "dial's unit), its tooltips, its check results and scenarios to play. Listens on "
        "127.0.0.1 unless --address says otherwise; Ctrl-C stops it.");
    command->add_option("files", arguments->files, "Gauge modules")
        ->required()
        ->check(CLI::ExistingFile);
    command->add_option("--port", arguments->port, "Port to listen on; 0 picks a free one")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535));
    command
        ->add_option("--address", arguments->address,
                     "Address to listen on; anything but 127.0.0.1 lets other machines in")
        ->capture_default_str();
    command->add_option("--script", arguments->scripts,
                        "Scenario file the page offers to play; - reads standard input");
    // The bench's own module processes: one file, spoken to over standard input and output.
    addGaugeDataOption(*command);
    command->add_flag("--module-process", arguments->moduleProcess)->group("");
    // For the soak benchmark: the panel's updates at another pace (0: as fast as they run); the
    // gauges' simulated time still goes on by their own update interval.
    command->add_option("--panel-interval", arguments->panelInterval)
        ->group("")
        ->check(CLI::Range(0.0, 1.0));
    return {command,
            [arguments] {
                if (arguments->moduleProcess) {
                    return arguments->files.size() == 1 ? runModuleProcess(arguments->files[0])
                                                        : ExitCannotLoad;
                }
                return runServer(*arguments);
            },
            [arguments] { return arguments->files.empty() ? "" : arguments->files.front(); }};
}

} // namespace panelhost::cli
