// panelhost values FILE.gau --var ID=VALUE...: each needle's value and direction after updates.
#include "cli/command.h"
#include "cli/preview_options.h"
#include "host/gauge_host.h"
#include "image/pe_image.h"

#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace panelhost::cli {
namespace {

struct ValuesArguments {
    std::string file;
    std::vector<std::string> assignments;
    int updates = 1;
    int precision = 64;
};

// Warns for each variable the user set that the gauge never read: a mistyped number otherwise
// shows only as a needle at rest.
void warnUnread(const std::map<uint32_t, double>& variables, const GaugeHost& host) {
    const std::set<uint32_t>& read = host.services().variablesRead();
    std::string readList;
    for (const uint32_t id : read) {
        readList += (readList.empty() ? "" : ", ") + std::to_string(id);
    }
    for (const auto& [id, value] : variables) {
        if (!read.contains(id)) {
            std::cerr << "panelhost values: warning: the gauge never reads variable " << id
                      << "; it reads " << (readList.empty() ? "none" : readList) << "\n";
        }
    }
}

int values(const std::string& file, const std::map<uint32_t, double>& variables, int updates,
           int precisionBits) {
    const PeImage image = PeImage::fromFile(file);
    HostOptions options;
    options.precision = precisionBits == 24   ? X87Precision::Single
                        : precisionBits == 53 ? X87Precision::Double
                                              : X87Precision::Extended;
    GaugeHost host(image, options);
    // Records the host cannot follow are the module's fault before anything runs (exit 2, as
    // info gives); only what the routines do when run counts as a failed rule.
    host.header();
    host.elements();
    for (const auto& [id, value] : variables) {
        host.services().setVariable(id, value);
    }
    host.connectServices();
    // Only the first failure is kept: any number of updates takes bounded memory.
    std::optional<RoutineRun> failed;
    const auto keep = [&](RoutineRun run) {
        if (!failed && !run.ok()) {
            failed = std::move(run);
        }
    };
    keep(host.query());
    keep(host.install(0));
    keep(host.initialize());
    for (int i = 0; i < updates && !failed; ++i) {
        keep(host.update());
    }
    if (const auto& reading = host.firstFailedReading()) {
        keep(reading->run);
    }
    if (failed) {
        std::cerr << "panelhost values: " << file << ": " << failed->name << ": "
                  << failed->problems.front() << "\nRun 'panelhost check " << file
                  << "' for a full report.\n";
        return ExitRuleFailed;
    }
    warnUnread(variables, host);
    std::cout << file << ": after " << updates << " update(s), "
              << format("%.3f", host.simulatedTime()) << " s simulated\n";
    for (const NeedleView& needle : host.needleViews()) {
        const std::string value =
            needle.hasValue ? format("value %-12.10g", needle.value) : "no value          ";
        const std::string direction =
            needle.hasDirection
                ? format("direction %7.3f deg  shown %7.3f deg", needle.direction, needle.shown)
                : std::string("no direction (no calibration table)");
        std::cout << format("  needle at 0x%08x  variable %-4u raw %-12g ", needle.address,
                            needle.variableId, host.services().variable(needle.variableId))
                  << value << " " << direction << "\n";
    }
    return ExitOk;
}

int runValues(const ValuesArguments& arguments) {
    const auto variables = parseVariables("values", arguments.assignments);
    if (!variables) {
        return ExitCannotLoad;
    }
    return values(arguments.file, *variables, arguments.updates, arguments.precision);
}

} // namespace

Command addValuesCommand(CLI::App& app) {
    auto arguments = std::make_shared<ValuesArguments>();
    CLI::App* command = app.add_subcommand(
        "values", "Install the gauge, set simulator variables, run updates and print each "
                  "needle's value and direction.");
    command->add_option("file", arguments->file, "Gauge module")
        ->required()
        ->check(CLI::ExistingFile);
    command->add_option("--var", arguments->assignments,
                        "Simulator variable as ID=VALUE (repeatable); ID decimal or 0x-hex, "
                        "e.g. --var 135=16384 --var 0x9A=9600. Unset variables hold 0");
    command->add_option("--updates", arguments->updates, "Updates to run (1/18 s apart)")
        ->check(CLI::Range(1, 100000));
    command
        ->add_option("--precision", arguments->precision,
                     "x87 precision control: 24, 53 or 64 bits")
        ->check(CLI::IsMember({24, 53, 64}));
    return {command, [arguments] { return runValues(*arguments); },
            [arguments] { return arguments->file; }};
}

} // namespace panelhost::cli
