// The module's end of the bench: the process the server starts for each module (panelhost serve
// --module-process FILE). It checks the module and then runs the gauge, each in a child of its
// own (runIsolated), and answers the server in JSON lines on its standard input and output.
#include "serve/module_process.h"

#include "check/check.h"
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
#include "serve/bench_protocol.h"
#include "serve/png_bytes.h"

#include <cerrno>
#include <csignal>
#include <iostream>
#include <malloc.h>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace panelhost::serve {
namespace {

// One message to the server; a server that is gone ends this process at its next read.
void send(const ModuleMessage& message) {
    const std::string line = jsonLine(encode(message));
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

// The check's rules as its child sent them, a line each. A line the child could not finish
// (it died writing it) ends the list; its death is reported after.
std::vector<CheckedRule> checkedRules(const std::string& messages, std::string& unreadable) {
    std::vector<CheckedRule> rules;
    std::istringstream lines(messages);
    for (std::string line; std::getline(lines, line);) {
        try {
            rules.push_back(decodeCheckedRule(parseLine(line)));
        } catch (const ProtocolError& error) {
            unreadable = error.what();
            break;
        }
    }
    return rules;
}

// The check as `check` runs it: in a child, each rule handed on as soon as it is decided, so
// that a module which kills its process still shows what was decided before.
CheckMessage checkReport(const PeImage& image) {
    const ChildLimits limits;
    const ChildEnd end = runIsolated(
        [&](const ChildChannel& channel) {
            checkModule(image, {.gauges = &GaugeCatalogue::chosen()}, [&](const RuleResult& rule) {
                channel.send(jsonLine(
                    encode(CheckedRule{ruleGroupName(rule.group()), rule.name(),
                                       ruleStatusName(rule.status), rule.failed(), rule.detail})));
            });
            return ModuleExitOk;
        },
        limits);
    std::string unreadable;
    CheckMessage check{checkedRules(end.messages, unreadable)};
    const bool ended = !end.clean() || end.exitCode != ModuleExitOk;
    if (ended || !unreadable.empty()) {
        check.rules.push_back(
            {"behaviour", "module runs without killing the host", "FAIL", true,
             (ended ? end.describe(limits) : "the check's process sent " + unreadable) +
                 "; the rules after it did not run"});
    }
    return check;
}

// A bitmap of the scene as PNG: the page turns and places it itself.
std::string layerPicture(const render::StaticImage& layer) {
    render::Scene alone;
    alone.dial = {layer.bitmap, {0, 0}, {0, 0}, layer.blackTransparent};
    return serve::base64(serve::pngBytes(render::renderScene(alone)));
}

LayerPoint layerPoint(render::ScenePoint point) {
    return {point.x, point.y};
}

GaugeLayer staticLayer(const render::StaticImage& image) {
    return {false, 0, layerPoint(image.anchor), layerPoint(image.bitmapAnchor),
            layerPicture(image)};
}

// The gauge as the page draws it: its layers, bottom first, and its needles' variables.
GaugeMessage gaugeHello(preview::LiveGauge& gauge) {
    const render::Scene scene = gauge.scene();
    GaugeMessage hello;
    hello.layers.push_back(staticLayer(scene.dial));
    std::vector<uint32_t> needleElements;
    for (const ElementRecord& element : gauge.elementTree()) {
        if (element.needle) {
            needleElements.push_back(element.address);
        }
    }
    size_t needleIndex = 0;
    for (const render::SceneElement& element : scene.elements) {
        if (const auto* image = std::get_if<render::StaticImage>(&element)) {
            hello.layers.push_back(staticLayer(*image));
        } else {
            const auto& needle = std::get<render::Needle>(element);
            const render::StaticImage upright{needle.bitmap, needle.anchor, needle.bitmapAnchor,
                                              needle.blackTransparent};
            hello.layers.push_back(
                {true, needleIndex < needleElements.size() ? needleElements[needleIndex] : 0,
                 layerPoint(needle.anchor), layerPoint(needle.bitmapAnchor),
                 layerPicture(upright)});
            ++needleIndex;
        }
    }
    for (const ElementRecord& needle : gauge.host().needles()) {
        hello.needles.push_back(
            {needle.address, needle.needle->variableId, furtherVariables(gauge.host(), needle)});
    }
    hello.name = gauge.host().header().name;
    hello.width = static_cast<int32_t>(scene.dial.bitmap->width);
    hello.height = static_cast<int32_t>(scene.dial.bitmap->height);
    hello.updateInterval = gauge.host().options().updateInterval;
    return hello;
}

StateMessage needleState(const preview::LiveGauge& gauge, const VariableValues& variables,
                         uint64_t generation) {
    StateMessage state{{}, variables, generation, gauge.host().simulatedTime()};
    for (const preview::NeedleReading& reading : gauge.needles()) {
        state.needles.push_back({reading.element, reading.value, reading.direction, reading.shown});
    }
    return state;
}

// A change of variables: raw readings first, then dial values turned into raw readings with
// the new raw readings in place (a scaler nobody set held at 1, as for --show). The solver alone
// decides whether a dial value can be shown, and its words go back unchanged; a change it refuses
// leaves every variable as it was. The raw readings are found on an emulator of their own, let go
// after the change: the emulator library keeps a little memory for every call it runs, and
// finding one raw reading runs the value routine a few thousand times, which on the live gauge's
// emulator would grow without end.
SetReply applyChange(preview::LiveGauge& gauge, VariableValues& variables,
                     const SetRequest& change) {
    VariableValues next = variables;
    for (const auto& [id, value] : change.raw) {
        next[id] = value;
    }
    SetReply reply;
    if (!change.show.empty()) {
        GaugeHost solver(gauge.host().image(), gauge.host().options());
        solver.connectServices();
        const std::vector<ElementRecord> needles = solver.needles();
        for (const auto& [id, value] : change.show) {
            const std::string refused = "variable " + std::to_string(id) + ": ";
            const ElementRecord* needle = dialvalue::needleDrivenBy(needles, id);
            if (!needle) {
                return {{},
                        refused +
                            dialvalue::noNeedleDrivenBy(needles, id, gauge.host().image().name())};
            }
            const dialvalue::DialValueSolution solution =
                dialvalue::solveDialValue(solver, *needle, value, next);
            if (!solution.found.usable()) {
                return {{}, refused + solution.found.fault};
            }
            for (const dialvalue::FurtherVariable& further : solution.further) {
                if (!further.set) {
                    next[further.id] = further.value;
                    reply.raw[further.id] = further.value;
                }
            }
            next[id] = solution.found.raw;
            reply.raw[id] = solution.found.raw;
        }
    }
    variables = std::move(next);
    gauge.setVariables(variables);
    return reply;
}

constexpr uint64_t RenewEveryUpdates = 10000;

// The gauge as the module process keeps it: the live gauge and the raw variables it was given.
struct RunningGauge {
    std::unique_ptr<preview::LiveGauge> gauge;
    VariableValues variables;
    uint64_t generation = 0; // of the latest change
    uint64_t updates = 0;

    ModuleMessage answer(const UpdateRequest& update) {
        gauge->update(update.seconds);
        // The emulator library keeps a little for every run of an engine (about 900 bytes an
        // update): a new engine every ten minutes or so keeps a bench that runs for days at its
        // start-up size.
        if (++updates % RenewEveryUpdates == 0) {
            gauge->host().cpu().renew();
            malloc_trim(0);
        }
        return needleState(*gauge, variables, generation);
    }
    ModuleMessage answer(const SetRequest& change) {
        SetReply reply = applyChange(*gauge, variables, change);
        if (reply.error.empty()) {
            generation = change.generation;
        }
        return reply;
    }
    ModuleMessage answer(const TooltipRequest& point) {
        const uint32_t id = gauge->host().tooltipAt(point.x, point.y);
        return TooltipReply{id, preview::tooltipLabel(id)};
    }
};

// The gauge's side of the bench, in the child that runs module code: installs the gauge, then
// answers requests until the server closes the pipe.
int runGauge(const PeImage& image) {
    RunningGauge running;
    try {
        running.gauge = std::make_unique<preview::LiveGauge>(image);
        send(gaugeHello(*running.gauge));
    } catch (const std::exception& error) {
        send(FaultMessage{error.what()});
        return ModuleExitFailed;
    }
    for (std::string line; std::getline(std::cin, line);) {
        try {
            const Request request = decodeRequest(parseLine(line));
            send(std::visit([&](const auto& one) { return running.answer(one); }, request));
        } catch (const ProtocolError& error) {
            send(FaultMessage{std::string("the server sent ") + error.what()});
            return ModuleExitFailed;
        } catch (const std::exception& error) {
            send(FaultMessage{error.what()});
            return ModuleExitFailed;
        }
    }
    return ModuleExitOk;
}

} // namespace

int runModuleProcess(const std::string& file) {
    // The server ends this process; a Ctrl-C meant for the server is none of its business.
    std::signal(SIGINT, SIG_IGN);
    std::optional<PeImage> image;
    try {
        image = PeImage::fromFile(file);
    } catch (const ImageError& error) {
        send(FaultMessage{std::string("cannot load ") + error.what()});
        return ModuleExitCannotLoad;
    }
    if (const auto fault = gaugeModuleFault(*image)) {
        send(FaultMessage{file + ": " + *fault});
        return ModuleExitCannotLoad;
    }
    send(checkReport(*image));
    // A day of CPU time: the budgets bound each call, the bench runs for as long as it is open.
    // Room for a second emulator engine (1 GiB reserved each), on which dial values are solved.
    ChildLimits limits;
    limits.cpuSeconds = 24 * 3600;
    limits.addressSpaceBytes = uint64_t{3} << 30;
    const ChildEnd end = runIsolated([&](const ChildChannel&) { return runGauge(*image); }, limits);
    if (!end.clean() || end.exitCode == ModuleExitFailed) {
        // A line the child left half-written ends first.
        std::string message = end.clean() ? "the gauge stopped" : end.describe(limits);
        write(1, "\n", 1);
        send(FaultMessage{message});
    }
    return end.clean() ? end.exitCode : ModuleExitFailed;
}

} // namespace panelhost::serve
