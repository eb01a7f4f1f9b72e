// The live bench: a small web server on the local machine that shows gauge modules side by side,
// each running in a process of its own at the panel's update rate, with controls for the
// variables they read, their tooltips, their check results and scenarios to play.
#pragma once

#include "gauge/gauge_description.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace panelhost::serve {

struct BenchScenario {
    std::string name; // the file's name as given on the command line
    std::string text;
};

struct BenchOptions {
    std::vector<std::string> files;
    std::vector<BenchScenario> scenarios;
    // The program and arguments that run one module for the bench (its file appended).
    std::vector<std::string> gaugeCommand;
    const GaugeCatalogue* catalogue = nullptr; // descriptions by gauge name, or none
    double updateInterval = 1.0 / 18.0;        // seconds between panel updates
    size_t maxBodyBytes = 256 * 1024;          // larger requests are refused (413)
    size_t maxScenarioEvents = 10000;          // a longer scenario is refused
};

class BenchServer {
public:
    explicit BenchServer(BenchOptions options);
    ~BenchServer(); // stops, and reaps every process it started
    BenchServer(const BenchServer&) = delete;
    BenchServer& operator=(const BenchServer&) = delete;

    // Binds `address`:`port` (0: a free port); returns the port, or -1 and `why` not.
    int bind(const std::string& address, int port, std::string& why);
    // Starts a process per module and waits for each to report its check and its gauge.
    void startModules();
    // Serves until stop(); the panel's updates run meanwhile.
    void run();
    // From any thread.
    void stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace panelhost::serve
