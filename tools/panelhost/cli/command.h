// What every panelhost command shares: its place on the command line, the exit codes and a few
// formatting aids.
#pragma once

#include "host/needle.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <string>

namespace panelhost::cli {

// 0 fine, 1 a rule failed (or a gauge routine did), 2 a file cannot be loaded or written
// (standard output too) or the command line is wrong.
inline constexpr int ExitOk = 0, ExitRuleFailed = 1, ExitCannotLoad = 2;

// A command added to the parser: `run` does its work once the command line has been parsed,
// `file` names the module it works on, for messages about a module that cannot be followed.
struct Command {
    CLI::App* parser = nullptr;
    std::function<int()> run;
    std::function<std::string()> file;
    // Whether it runs module code, and so runs in a child process (check isolates each file).
    bool runsModuleCode = false;
    // The child's CPU time. The budgets bound what module code does in one host call; the rest
    // is the command's own drawing, which for a long animation runs to an hour.
    uint64_t cpuSeconds = 60;
    // How many modules run at once, each on an emulator engine of its own (1 GiB reserved
    // each): the child's address space grows by that much for each beyond the first.
    std::function<size_t()> modulesAtOnce = {};
};

Command addCheckCommand(CLI::App& app);
Command addInfoCommand(CLI::App& app);
Command addValuesCommand(CLI::App& app);
Command addRenderCommand(CLI::App& app);
Command addAnimateCommand(CLI::App& app);
Command addServeCommand(CLI::App& app);
Command addBuildCommand(CLI::App& app);

// --gauge-data DIR: the descriptions by which the command names variables and checks gauges,
// in place of the built-in ones (GaugeCatalogue::chosen()).
void addGaugeDataOption(CLI::App& command);

template <typename... Values> std::string format(const char* pattern, Values... values) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

inline std::string point(PixelPoint p) {
    return "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")";
}

} // namespace panelhost::cli
