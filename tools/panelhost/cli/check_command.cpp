// panelhost check FILE.gau...: a conformance report per module; exit 1 if a rule fails.
#include "cli/command.h"
#include "gauge/gauge_description.h"
#include "host/conformance.h"
#include "host/gauge_host.h"
#include "image/pe_image.h"

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>

namespace panelhost::cli {
namespace {

struct CheckArguments {
    std::vector<std::string> files;
    std::string base;
    std::string gaugeData;
};

int check(const std::vector<std::string>& files, std::optional<uint32_t> base,
          const GaugeCatalogue& gauges) {
    int exitCode = ExitOk;
    for (const std::string& file : files) {
        const auto started = std::chrono::steady_clock::now();
        std::optional<PeImage> image;
        try {
            image = PeImage::fromFile(file);
        } catch (const ImageError& error) {
            std::cerr << "panelhost: cannot load " << error.what() << "\n";
            exitCode = ExitCannotLoad;
            continue;
        }
        if (const auto fault = base ? loadBaseFault(*base, image->imageSize()) : std::nullopt) {
            std::cerr << "panelhost check: " << file << ": " << *fault << " (--base)\n";
            exitCode = ExitCannotLoad;
            continue;
        }
        const ConformanceReport report = checkModule(*image, {base, &gauges});
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::cout << file << ": gauge \"" << report.gaugeName << "\", loaded at "
                  << hexWord(report.base) << "\n";
        if (!report.descriptionFile.empty()) {
            std::cout << "  described by " << report.descriptionFile << "\n";
        }
        size_t failed = 0;
        size_t notApplicable = 0;
        for (const RuleResult& rule : report.rules) {
            failed += rule.passed ? 0 : 1;
            notApplicable += rule.applicable ? 0 : 1;
            std::cout << "  "
                      << (!rule.applicable ? "N/A "
                          : rule.passed    ? "PASS"
                                           : "FAIL")
                      << "  " << format("%-11s %-36s ", rule.group.c_str(), rule.rule.c_str())
                      << rule.detail << "\n";
        }
        const size_t applicable = report.rules.size() - notApplicable;
        std::cout << "  " << (failed ? "FAILED" : "PASSED") << ": " << applicable - failed << " of "
                  << applicable << " rules kept"
                  << (notApplicable ? ", " + std::to_string(notApplicable) + " not applicable"
                                    : std::string())
                  << " (" << format("%.3f", seconds) << " s)\n";
        if (failed && exitCode == ExitOk) {
            exitCode = ExitRuleFailed;
        }
    }
    return exitCode;
}

std::optional<uint32_t> parseBase(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    size_t end = 0;
    const unsigned long long value = std::stoull(text, &end, 0);
    if (end != text.size() || value > UINT32_MAX || text.front() == '-') {
        throw std::invalid_argument(text);
    }
    return static_cast<uint32_t>(value);
}

int runCheck(const CheckArguments& arguments) {
    std::optional<uint32_t> base;
    try {
        base = parseBase(arguments.base);
    } catch (const std::exception&) {
        std::cerr << "panelhost check: --base " << arguments.base
                  << " is not an address; write it like 0x31400000\n";
        return ExitCannotLoad;
    }
    // Every description of the folder is read before any module is checked: a fault in one is
    // a fault of the command line, whichever module it would have served.
    try {
        const GaugeCatalogue gauges = arguments.gaugeData.empty()
                                          ? GaugeCatalogue::builtIn()
                                          : GaugeCatalogue::fromFolder(arguments.gaugeData);
        return check(arguments.files, base, gauges);
    } catch (const GaugeDataError& error) {
        std::cerr << "panelhost check: " << error.what() << "\n";
        return ExitCannotLoad;
    }
}

} // namespace

Command addCheckCommand(CLI::App& app) {
    auto arguments = std::make_shared<CheckArguments>();
    CLI::App* command = app.add_subcommand(
        "check", "Print a conformance report, one line per rule (structure, behaviour, gauge, "
                 "artwork, line-up, house style) for each module, against the description of "
                 "the gauge it names; exit 1 if any rule fails, 2 if a file or description "
                 "cannot be loaded.");
    command->add_option("files", arguments->files, "Gauge modules to check")
        ->required()
        ->check(CLI::ExistingFile);
    command->add_option("--base", arguments->base,
                        "Load address (default: one that is not the module's preferred base)");
    command->add_option("--gauge-data", arguments->gaugeData,
                        "Folder of gauge descriptions (*.json, or NAME/gauge.json), found by the "
                        "gauge name each module gives (default: the built-in descriptions)");
    return {command, [arguments] { return runCheck(*arguments); },
            [arguments] { return arguments->files.empty() ? "" : arguments->files.front(); }};
}

} // namespace panelhost::cli
