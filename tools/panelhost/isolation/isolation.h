// Module code runs in a child process of its own: the emulator library aborts the whole process
// on some instruction encodings before any hook of ours runs, and a module may try to exhaust
// memory or time. The parent outlives all of that and reports it as the module's doing.
#pragma once

#include "emulator/emulator.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace panelhost {

struct ChildLimits {
    // Address space. Each emulator engine reserves about 1 GiB for translated code (a check
    // needs 1.1 GiB, one engine at a time); the rest is room for everything else, far more
    // than the budgets let a module make us allocate.
    uint64_t addressSpaceBytes = uint64_t{2} << 30;
    // A check of a good module takes 0.05 s; the budgets bound a bad one to seconds.
    uint64_t cpuSeconds = 60;
};

// How the child ended, and where module code was when it did.
struct ChildEnd {
    bool exited = false; // normally, with `exitCode`; otherwise killed by `signal`
    int exitCode = 0;
    int signal = 0;
    bool outOfMemory = false; // the child found its memory limit
    double cpuSeconds = 0;    // the child's CPU time
    ExecutionTrace trace;     // as the child last left it
    std::string messages;     // everything the child wrote to its channel

    bool clean() const { return exited && !outOfMemory; }
    // "the emulator library aborted the process (SIGABRT) while running GaugeDraw (0x...): ..."
    std::string describe(const ChildLimits& limits) const;
};

// The child's side: where it reports to the parent.
struct ChildChannel {
    int fd = -1;
    void send(const std::string& message) const; // best effort: the parent may be gone
};

// Runs `work` in a child process under `limits`, with stdout and stderr shared, and waits for
// it. Every emulator the child creates keeps the shared trace current. The child's return
// value is its exit code.
ChildEnd runIsolated(const std::function<int(const ChildChannel&)>& work,
                     const ChildLimits& limits = {});

// Where progress for a person goes: standard error, or in a child the terminal that standard
// error was before the child's error output was held back.
std::FILE* terminalForProgress();

// Exit code of a child that ran out of memory.
inline constexpr int ExitOutOfMemory = 99;

} // namespace panelhost
