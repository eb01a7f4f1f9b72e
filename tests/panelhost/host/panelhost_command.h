// Runs the built panelhost as a user does, for the command-line tests: PANELHOST_EXECUTABLE is
// the binary under test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#define popen _popen
#define pclose _pclose
#else
#include <sys/wait.h>
#endif

namespace panelhost {

struct Outcome {
    int exitCode = -1;
    std::string output; // stdout and stderr together
};

inline Outcome panelhost(const std::string& arguments) {
    const std::string command =
        std::string("\"") + PANELHOST_EXECUTABLE + "\" " + arguments + " 2>&1";
    Outcome outcome;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return outcome;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        outcome.output.append(buffer, n);
    }
    const int status = pclose(pipe);
#ifdef _WIN32
    outcome.exitCode = status;
#else
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    return outcome;
}

// Runs panelhost with `arguments`; expects its exit code and every fragment in its output, and
// returns what it did for further checks.
inline Outcome expectPanelhost(const std::string& arguments, int exitCode,
                               const std::vector<std::string>& fragments) {
    const Outcome outcome = panelhost(arguments);
    EXPECT_EQ(outcome.exitCode, exitCode) << "panelhost " << arguments << "\n" << outcome.output;
    for (const std::string& fragment : fragments) {
        EXPECT_NE(outcome.output.find(fragment), std::string::npos)
            << "panelhost " << arguments << ": no \"" << fragment << "\" in\n"
            << outcome.output;
    }
    return outcome;
}

} // namespace panelhost
