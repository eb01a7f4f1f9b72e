// panelhost: loads gauge modules the way the panel system does, runs them in an emulated 32-bit
// CPU, reports whether they keep the host's rules and draws them as the panel would.
//   panelhost check FILE.gau...                       conformance report; exit 1 if a rule fails
//   panelhost info FILE.gau                           the module's records, readably
//   panelhost values FILE.gau --var ID=V              each needle's value and direction
//   panelhost render FILE.gau --var ID=V -o F.png     the gauge at those values
//   panelhost animate FILE.gau --script S -o F.gif    the gauge over a scenario
//   panelhost serve FILE.gau... [--port N]          the gauges live in a web browser
//   panelhost build DIR [-o FILE.gau]                 a described gauge's module, built and checked
// Each command lives in a file of its own; this one wires them to the command line.
// Exit codes: 0 fine, 1 a rule failed, 2 a file cannot be loaded or written (standard output too)
// or the command line is wrong.
#include "cli/command.h"
#include "cli/standard_output.h"
#include "image/image_error.h"
#include "isolation/isolation.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <iostream>
#include <optional>
#include <span>
#include <string>

namespace {

using namespace panelhost::cli;
using panelhost::ChildChannel;
using panelhost::ChildEnd;
using panelhost::ChildLimits;

// The parser reports a mistyped command, or none, as a missing one; say which it is.
std::optional<std::string> commandFault(const CLI::App& app, std::span<const Command> commands,
                                        int argc, char** argv) {
    std::string names;
    bool known = false;
    for (const Command& command : commands) {
        names += (names.empty() ? "" : ", ") + command.parser->get_name();
        known = known || (argc > 1 && command.parser->check_name(argv[1]));
    }
    if (argc < 2) {
        return "no command given; the commands are " + names;
    }
    const std::string first = argv[1];
    if (first.starts_with('-')) {
        const std::string name = first.substr(0, first.find('='));
        if (app.get_option_no_throw(name) == nullptr) {
            return "unknown option '" + first + "'; a command comes first: " + names;
        }
        return std::nullopt;
    }
    if (!known) {
        return "unknown command '" + first + "'; the commands are " + names;
    }
    return std::nullopt;
}

int runCommand(const Command& command) {
    try {
        return command.run();
    } catch (const panelhost::ImageError& error) {
        std::cerr << "panelhost: cannot load " << error.what() << "\n";
        return ExitCannotLoad;
    } catch (const std::exception& error) {
        // A module whose records cannot be followed: name the file and what stopped the host.
        const std::string file = command.file();
        std::cerr << "panelhost: " << file << ": " << error.what() << "\nRun 'panelhost check "
                  << file << "' for a full report.\n";
        return ExitCannotLoad;
    }
}

// A report that never reached its reader is no report: a full disk behind standard output
// fails the command, whatever it found.
int checkedOutput(StandardOutput& output, int exitCode) {
    if (const std::string fault = output.finish(); !fault.empty()) {
        std::cerr << "panelhost: cannot write to standard output: " << fault << "\n";
        return ExitCannotLoad;
    }
    return exitCode;
}

int runCommandLine(int argc, char** argv, StandardOutput& output) {
    CLI::App app{"panelhost: loads gauge modules (.gau) as the panel system does, runs their code "
                 "in an emulated 32-bit CPU, checks that they keep the host's rules and draws "
                 "them as the panel would.\n"
                 "Exit codes: 0 fine, 1 a rule failed, 2 a file cannot be loaded or written "
                 "(standard output too) or the command line is wrong."};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("panelhost ") + PANELHOST_VERSION);
    Command commands[] = {addCheckCommand(app),  addInfoCommand(app),    addValuesCommand(app),
                          addRenderCommand(app), addAnimateCommand(app), addServeCommand(app),
                          addBuildCommand(app)};
    for (Command& command : commands) {
        const std::string name = command.parser->get_name();
        // info too: the mouse list is known only once the gauge has installed it.
        // serve runs module code only in processes of its own, one per module; build runs none
        // (its check is the check command's, in a process of its own).
        command.runsModuleCode = name != "check" && name != "serve" && name != "build";
        if (name == "animate") {
            command.cpuSeconds = 4 * 3600;
        }
    }

    const char* const seeHelp =
        "Run 'panelhost --help', or 'panelhost COMMAND --help' for one command.\n";
    if (const auto fault = commandFault(app, commands, argc, argv)) {
        std::cerr << "panelhost: " << *fault << "\n" << seeHelp;
        return ExitCannotLoad;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& helpOrVersion) {
        return app.exit(helpOrVersion);
    } catch (const CLI::ParseError& error) {
        std::cerr << "panelhost: " << error.what() << "\n" << seeHelp;
        return ExitCannotLoad;
    }

    for (const Command& command : commands) {
        if (!command.parser->parsed()) {
            continue;
        }
        if (!command.runsModuleCode) {
            return runCommand(command);
        }
        // Module code runs in a child process: whatever it does there, this one reports it. The
        // child checks its own writes to standard output, which it alone makes.
        ChildLimits limits;
        limits.cpuSeconds = command.cpuSeconds;
        if (command.modulesAtOnce && command.modulesAtOnce() > 1) {
            limits.addressSpaceBytes += uint64_t{command.modulesAtOnce() - 1} << 30;
        }
        const ChildEnd end = runIsolated(
            [&](const ChildChannel&) { return checkedOutput(output, runCommand(command)); },
            limits);
        if (end.clean()) {
            return end.exitCode;
        }
        std::cerr << "panelhost: " << command.file() << ": " << end.describe(limits)
                  << "\nRun 'panelhost check " << command.file() << "' for a full report.\n";
        return ExitRuleFailed;
    }
    return ExitCannotLoad;
}

} // namespace

int main(int argc, char** argv) {
    // A file size limit (ulimit -f) makes a write fail with EFBIG, said with the output's name,
    // rather than end the process; children inherit this.
    std::signal(SIGXFSZ, SIG_IGN);
    StandardOutput output;
    return checkedOutput(output, runCommandLine(argc, argv, output));
}
