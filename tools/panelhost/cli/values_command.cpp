// panelhost values FILE.gau --var ID=VALUE...: each needle's value and direction after updates.
#include "cli/command.h"
#include "host/gauge_host.h"
#include "image/pe_image.h"

#include <charconv>
#include <iostream>
#include <map>
#include <memory>

namespace panelhost::cli {
namespace {

struct ValuesArguments {
    std::string file;
    std::vector<std::string> assignments;
    int updates = 1;
    int precision = 64;
};

int values(const std::string& file, const std::vector<std::string>& assignments, int updates,
           int precisionBits) {
    std::map<uint32_t, double> variables;
    for (const std::string& assignment : assignments) {
        const auto equals = assignment.find('=');
        uint32_t id = 0;
        const bool idOk =
            equals != std::string::npos &&
            std::from_chars(assignment.data(), assignment.data() + equals, id).ec == std::errc{};
        double value = 0;
        try {
            value = idOk ? std::stod(assignment.substr(equals + 1)) : 0;
        } catch (const std::exception&) {
            std::cerr
                << "panelhost values: --var " << assignment
                << ": the value is not a number; write it as ID=VALUE, e.g. --var 135=16384\n";
            return ExitCannotLoad;
        }
        if (!idOk) {
            std::cerr << "panelhost values: --var " << assignment
                      << ": write it as ID=VALUE with a decimal variable number, e.g. --var "
                         "135=16384\n";
            return ExitCannotLoad;
        }
        variables[id] = value;
    }
    const PeImage image = PeImage::fromFile(file);
    HostOptions options;
    options.precision = precisionBits == 24   ? X87Precision::Single
                        : precisionBits == 53 ? X87Precision::Double
                                              : X87Precision::Extended;
    GaugeHost host(image, options);
    for (const auto& [id, value] : variables) {
        host.services().setVariable(id, value);
    }
    host.connectServices();
    std::vector<RoutineRun> runs = {host.query(), host.install(0), host.initialize()};
    for (int i = 0; i < updates; ++i) {
        runs.push_back(host.update());
    }
    for (const RoutineRun& run : runs) {
        if (!run.ok()) {
            std::cerr << "panelhost values: " << file << ": " << run.name << ": "
                      << run.problems.front() << "\n";
            return ExitRuleFailed;
        }
    }
    std::cout << file << ": after " << updates << " update(s), "
              << format("%.3f", host.simulatedTime()) << " s simulated\n";
    for (const NeedleView& needle : host.needleViews()) {
        std::cout << format("  needle at 0x%08x  variable %-4u raw %-12g value %-12.10g "
                            "direction %7.3f deg  shown %7.3f deg\n",
                            needle.address, needle.variableId,
                            host.services().variable(needle.variableId), needle.value,
                            needle.direction, needle.shown);
    }
    return ExitOk;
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
                        "Simulator variable as ID=VALUE (repeatable), e.g. --var 135=16384 "
                        "--var 154=9600");
    command->add_option("--updates", arguments->updates, "Updates to run (1/18 s apart)")
        ->check(CLI::Range(1, 100000));
    command
        ->add_option("--precision", arguments->precision,
                     "x87 precision control: 24, 53 or 64 bits")
        ->check(CLI::IsMember({24, 53, 64}));
    return {command,
            [arguments] {
                return values(arguments->file, arguments->assignments, arguments->updates,
                              arguments->precision);
            },
            [arguments] { return arguments->file; }};
}

} // namespace panelhost::cli
