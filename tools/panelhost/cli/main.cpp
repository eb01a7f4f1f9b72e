// panelhost: loads gauge modules the way the panel system does, runs them in an emulated 32-bit
// CPU, reports whether they keep the host's rules and draws them as the panel would.
//   panelhost check FILE.gau...                       conformance report; exit 1 if a rule fails
//   panelhost info FILE.gau                           the module's records, readably
//   panelhost values FILE.gau --var ID=V              each needle's value and direction
//   panelhost render FILE.gau --var ID=V -o F.png     the gauge at those values
//   panelhost animate FILE.gau --script S -o F.gif    the gauge over a scenario
// Each command lives in a file of its own; this one wires them to the command line.
// Exit codes: 0 fine, 1 a rule failed, 2 a file cannot be loaded or the command line is wrong.
#include "cli/command.h"
#include "cli/isolation.h"
#include "image/image_error.h"

#include <CLI/CLI.hpp>

#include <iostream>

namespace {

int runCommand(const panelhost::cli::Command& command) {
    using namespace panelhost::cli;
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

} // namespace

int main(int argc, char** argv) {
    using namespace panelhost::cli;
    CLI::App app{"panelhost: loads gauge modules (.gau) as the panel system does, runs their code "
                 "in an emulated 32-bit CPU, checks that they keep the host's rules and draws "
                 "them as the panel would.\n"
                 "Exit codes: 0 fine, 1 a rule failed, 2 a file cannot be loaded or the command "
                 "line is wrong."};
    app.require_subcommand(1);
    Command commands[] = {addCheckCommand(app), addInfoCommand(app), addValuesCommand(app),
                          addRenderCommand(app), addAnimateCommand(app)};
    for (Command& command : commands) {
        const std::string name = command.parser->get_name();
        // info too: the mouse list is known only once the gauge has installed it.
        command.runsModuleCode = name != "check";
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::ParseError& error) {
        std::cerr << "panelhost: " << error.what() << "\nRun 'panelhost --help', or 'panelhost "
                  << "COMMAND --help' for one command.\n";
        return ExitCannotLoad;
    }

    for (const Command& command : commands) {
        if (!command.parser->parsed()) {
            continue;
        }
        if (!command.runsModuleCode) {
            return runCommand(command);
        }
        // Module code runs in a child process: whatever it does there, this one reports it.
        const ChildLimits limits;
        const ChildEnd end =
            runIsolated([&](const ChildChannel&) { return runCommand(command); }, limits);
        if (end.clean()) {
            return end.exitCode;
        }
        std::cerr << "panelhost: " << command.file() << ": " << end.describe(limits)
                  << "\nRun 'panelhost check " << command.file() << "' for a full report.\n";
        return ExitRuleFailed;
    }
    return ExitCannotLoad;
}
