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

// Runs `commandLine` in the shell; what it prints to its standard output is the outcome's.
inline Outcome runShell(const std::string& commandLine) {
    Outcome outcome;
    FILE* pipe = popen(commandLine.c_str(), "r");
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

// The shell words that run panelhost with `arguments`, for command lines of a test's own.
inline std::string panelhostCommand(const std::string& arguments) {
    return std::string("\"") + PANELHOST_EXECUTABLE + "\" " + arguments;
}

inline Outcome panelhost(const std::string& arguments) {
    return runShell(panelhostCommand(arguments) + " 2>&1");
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
