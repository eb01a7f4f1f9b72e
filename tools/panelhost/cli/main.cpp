// panelhost: loads gauge modules the way the panel system does, runs them in an emulated 32-bit
// CPU and reports whether they keep the host's rules.
//   panelhost check FILE.gau...           conformance report; exit 1 if a rule fails
//   panelhost info FILE.gau               the module's records, readably
//   panelhost values FILE.gau --var ID=V  each needle's value and direction
// Exit codes: 0 fine, 1 a rule failed, 2 a file cannot be loaded or the command line is wrong.
#include "host/conformance.h"
#include "host/gauge_host.h"
#include "host/layout.h"
#include "image/pe_image.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace panelhost {
namespace {

constexpr int ExitOk = 0, ExitRuleFailed = 1, ExitCannotLoad = 2;

std::string format(const char* pattern, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

std::string point(PixelPoint p) {
    return "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")";
}

// ---- check ----

int check(const std::vector<std::string>& files, std::optional<uint32_t> base) {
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
        const ConformanceReport report = checkModule(*image, {base});
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::cout << file << ": gauge \"" << report.gaugeName << "\", loaded at "
                  << hexWord(report.base) << "\n";
        size_t failed = 0;
        for (const RuleResult& rule : report.rules) {
            failed += rule.passed ? 0 : 1;
            std::cout << "  " << (rule.passed ? "PASS" : "FAIL") << "  "
                      << format("%-10s %-36s ", rule.group.c_str(), rule.rule.c_str())
                      << rule.detail << "\n";
        }
        std::cout << "  " << (failed ? "FAILED" : "PASSED") << ": " << report.rules.size() - failed
                  << " of " << report.rules.size() << " rules kept (" << format("%.3f", seconds)
                  << " s)\n";
        if (failed && exitCode == ExitOk) {
            exitCode = ExitRuleFailed;
        }
    }
    return exitCode;
}

// ---- info ----

int info(const std::string& file) {
    const PeImage image = PeImage::fromFile(file);
    std::cout << file << "\n";
    std::cout << format("  image: %u bytes in the file, %u in memory, preferred base 0x%08x, "
                        "entry RVA 0x%x, %zu fixups\n",
                        static_cast<unsigned>(image.fileSize()), image.imageSize(),
                        image.preferredBase(), image.entryPointRva(), image.relocations().size());
    for (const Section& s : image.sections()) {
        std::cout << format("  section %-8s RVA 0x%05x, %5u bytes, %c%c%c\n", s.name.c_str(),
                            s.virtualAddress, s.virtualSize, s.readable() ? 'r' : '-',
                            s.writable() ? 'w' : '-', s.executable() ? 'x' : '-');
    }
    std::cout << "  exports of \"" << image.exportLibraryName() << "\":";
    for (const Export& e : image.exports()) {
        std::cout << format(" %s @%u (RVA 0x%x)", e.name.c_str(), e.ordinal, e.rva);
    }
    std::cout << "\n  resources:";
    for (const Resource& r : image.resources()) {
        std::cout << format(" type %u id %u (%zu bytes)", r.type, r.id, r.data.size());
    }
    std::cout << "\n";

    // The records as the host reads them, at the preferred base so addresses match the file.
    HostOptions options;
    if (image.preferredBase() >= 0x00300000 &&
        uint64_t{image.preferredBase()} + image.imageSize() <= hostmemory::TrapBase) {
        options.base = image.preferredBase();
    }
    GaugeHost host(image, options);
    RecordReader read(host.cpu());
    namespace l = layout::linkage;
    std::cout << format("  Linkage at 0x%08x: moduleId 0x%x, init 0x%08x, deinit 0x%08x, "
                        "gauge 0x%08x\n",
                        host.linkage(), read.word(host.linkage() + l::moduleId, "Linkage"),
                        read.word(host.linkage() + l::initRoutine, "Linkage"),
                        read.word(host.linkage() + l::deinitRoutine, "Linkage"),
                        host.gaugeHeader());
    std::cout << format("  ImportTable at 0x%08x: entry 0x%x, table 0x%08x\n", host.importTable(),
                        read.word(host.importTable(), "ImportTable"),
                        read.word(host.importTable() + 4, "ImportTable"));
    const GaugeHeaderRecord header = host.header();
    namespace g = layout::gaugeHeader;
    std::cout << format("  GaugeHeader at 0x%08x: \"%s\", version %u, default size %u mm\n",
                        header.address, header.name.c_str(), header.word(g::headerVersion),
                        header.word(g::defaultSize));
    const char* routines[] = {"query",    "install", "initialize", "update",
                              "generate", "draw",    "kill"};
    std::cout << "    routines:";
    for (uint32_t i = 0; i < 7; ++i) {
        std::cout << format(" %s 0x%08x", routines[i], header.word(g::queryRoutine + 4 * i));
    }
    std::cout << "\n  element tree:\n";
    for (const ElementRecord& el : host.elements()) {
        const std::string indent(4 + 2 * static_cast<size_t>(el.depth), ' ');
        if (el.kind == layout::element::StaticImageKind) {
            std::cout << indent
                      << format("static image at 0x%08x: bitmap %u at %s, flags 0x%x\n", el.address,
                                el.bitmapId, point(el.anchor).c_str(), el.drawFlags);
            continue;
        }
        const NeedleFields& n = *el.needle;
        std::cout << indent
                  << format("needle at 0x%08x: bitmap %u, pivot %s, bitmap pivot %s, flags 0x%x, "
                            "variable %u, value routine 0x%08x, turn rate %d deg/s\n",
                            el.address, el.bitmapId, point(el.anchor).c_str(),
                            point(el.bitmapAnchor).c_str(), el.drawFlags, n.variableId,
                            n.valueRoutine, n.maxTurnRate);
        for (const CalibrationPoint& p : n.calibration) {
            std::cout << indent
                      << format("  %10g at %-10s bearing %6.2f deg, %5.1f px\n", p.dialValue,
                                point(p.point).c_str(), bearing(el.anchor, p.point),
                                std::hypot(p.point.x - el.anchor.x, p.point.y - el.anchor.y));
        }
    }
    // The mouse list is known only once the gauge installs it.
    host.connectServices();
    const RoutineRun install = host.install(0);
    if (const auto& mouse = host.services().mouse()) {
        std::cout << format("  mouse list at 0x%08x (dial size %d x %d):\n", mouse->list,
                            mouse->size.x, mouse->size.y);
        const char* kinds[] = {"ListEnd", "ParentOpen", "?", "ParentClose"};
        for (const MouseRectRecord& r : mouse->parsed.records) {
            std::cout << format("    %-11s box (%d, %d, %d, %d), cursor %d, tooltip 0x%x\n",
                                r.kind < 4 ? kinds[r.kind] : "?", r.x, r.y, r.width, r.height,
                                r.cursorShape, r.tooltipId);
        }
        if (!mouse->parsed.valid()) {
            std::cout << "    not a valid list: " << mouse->parsed.fault << "\n";
        }
    } else {
        std::cout << "  mouse list: none installed"
                  << (install.ok() ? "" : " (GaugeInstall: " + install.problems.front() + ")")
                  << "\n";
    }
    return ExitOk;
}

// ---- values ----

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

std::optional<uint32_t> parseBase(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(std::stoul(text, nullptr, 0));
}

} // namespace
} // namespace panelhost

int main(int argc, char** argv) {
    using namespace panelhost;
    CLI::App app{"panelhost: loads gauge modules (.gau) as the panel system does, runs their code "
                 "in an emulated 32-bit CPU and checks that they keep the host's rules.\n"
                 "Exit codes: 0 fine, 1 a rule failed, 2 a file cannot be loaded or the command "
                 "line is wrong."};
    app.require_subcommand(1);

    std::vector<std::string> checkFiles;
    std::string checkBase;
    CLI::App* checkCommand = app.add_subcommand(
        "check", "Print a conformance report, one line per rule (structure, behaviour, artwork) "
                 "for each module; exit 1 if any rule fails, 2 if a file cannot be loaded.");
    checkCommand->add_option("files", checkFiles, "Gauge modules to check")
        ->required()
        ->check(CLI::ExistingFile);
    checkCommand->add_option("--base", checkBase,
                             "Load address (default: one that is not the module's preferred base)");

    std::string infoFile;
    CLI::App* infoCommand = app.add_subcommand(
        "info", "Show a module's image, exports and records (Linkage, ImportTable, gauge header, "
                "element tree with calibration tables, mouse list) readably.");
    infoCommand->add_option("file", infoFile, "Gauge module")->required()->check(CLI::ExistingFile);

    std::string valuesFile;
    std::vector<std::string> assignments;
    int updates = 1;
    int precision = 64;
    CLI::App* valuesCommand = app.add_subcommand(
        "values", "Install the gauge, set simulator variables, run updates and print each "
                  "needle's value and direction.");
    valuesCommand->add_option("file", valuesFile, "Gauge module")
        ->required()
        ->check(CLI::ExistingFile);
    valuesCommand->add_option("--var", assignments,
                              "Simulator variable as ID=VALUE (repeatable), e.g. --var 135=16384 "
                              "--var 154=9600");
    valuesCommand->add_option("--updates", updates, "Updates to run (1/18 s apart)")
        ->check(CLI::Range(1, 100000));
    valuesCommand->add_option("--precision", precision, "x87 precision control: 24, 53 or 64 bits")
        ->check(CLI::IsMember({24, 53, 64}));

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::ParseError& error) {
        std::cerr << "panelhost: " << error.what() << "\nRun 'panelhost --help', or 'panelhost "
                  << "COMMAND --help' for one command.\n";
        return 2;
    }

    try {
        if (checkCommand->parsed()) {
            std::optional<uint32_t> base;
            try {
                base = parseBase(checkBase);
            } catch (const std::exception&) {
                std::cerr << "panelhost check: --base " << checkBase
                          << " is not an address; write it like 0x31400000\n";
                return 2;
            }
            return check(checkFiles, base);
        }
        if (infoCommand->parsed()) {
            return info(infoFile);
        }
        return values(valuesFile, assignments, updates, precision);
    } catch (const ImageError& error) {
        std::cerr << "panelhost: cannot load " << error.what() << "\n";
        return 2;
    } catch (const std::exception& error) {
        // A module whose records cannot be followed: name the file and what stopped the host.
        const std::string& file = infoCommand->parsed() ? infoFile : valuesFile;
        std::cerr << "panelhost: " << file << ": " << error.what() << "\nRun 'panelhost check "
                  << file << "' for a full report.\n";
        return 2;
    }
}
