// panelhost serve FILE.gau...: the live bench, a local web page that shows the gauges running,
// with controls for their variables, their tooltips, their check results and scenarios.
// Each module runs in a process of its own, this same program started with --module-process,
// whose loop is the bench's (serve/module_process.h); this file parses the arguments and wires
// the server, its signals and its child processes.
#include "cli/command.h"
#include "cli/script_text.h"
#include "gauge/gauge_description.h"
#include "serve/bench_server.h"
#include "serve/module_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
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

static_assert(serve::ModuleExitOk == ExitOk && serve::ModuleExitFailed == ExitRuleFailed &&
              serve::ModuleExitCannotLoad == ExitCannotLoad);

struct ServeArguments {
    std::vector<std::string> files;
    std::vector<std::string> scripts;
    std::string address = "127.0.0.1";
    int port = 8080;
    bool moduleProcess = false;
    double panelInterval = 1.0 / 18.0;
};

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
                    return arguments->files.size() == 1
                               ? serve::runModuleProcess(arguments->files[0])
                               : ExitCannotLoad;
                }
                return runServer(*arguments);
            },
            [arguments] { return arguments->files.empty() ? "" : arguments->files.front(); }};
}

} // namespace panelhost::cli
