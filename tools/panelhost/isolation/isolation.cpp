#include "isolation/isolation.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace panelhost {
namespace {

std::string signalName(int signal) {
    switch (signal) {
    case SIGABRT:
        return "SIGABRT";
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    case SIGKILL:
        return "SIGKILL";
    case SIGXCPU:
        return "SIGXCPU";
    default:
        return "signal " + std::to_string(signal);
    }
}

// The page the child keeps its trace in; unmapped when the run is over.
class SharedTrace {
public:
    SharedTrace() {
        void* page = mmap(nullptr, sizeof(ExecutionTrace), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) {
            throw std::runtime_error(std::string("cannot map a page for the child: ") +
                                     std::strerror(errno));
        }
        trace_ = new (page) ExecutionTrace{};
    }
    ~SharedTrace() { munmap(trace_, sizeof(ExecutionTrace)); }
    SharedTrace(const SharedTrace&) = delete;
    SharedTrace& operator=(const SharedTrace&) = delete;
    ExecutionTrace* get() const { return trace_; }

private:
    ExecutionTrace* trace_ = nullptr;
};

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

void setLimit(int resource, uint64_t value) {
    rlimit limit{};
    limit.rlim_cur = value;
    limit.rlim_max = value;
    // A soft limit above a hard one the parent was given cannot be set; the lower one holds.
    if (setrlimit(resource, &limit) != 0) {
        getrlimit(resource, &limit);
        limit.rlim_cur = std::min<rlim_t>(value, limit.rlim_max);
        setrlimit(resource, &limit);
    }
}

// The terminal a child's progress goes to, when its standard error was one.
std::FILE* progressTerminal = nullptr;

[[noreturn]] void runChild(const std::function<int(const ChildChannel&)>& work, int fd,
                           ExecutionTrace* trace, const ChildLimits& limits) {
    setLimit(RLIMIT_AS, limits.addressSpaceBytes);
    // SIGXCPU at the soft limit; the hard one a second later kills for certain.
    rlimit cpu{};
    cpu.rlim_cur = limits.cpuSeconds;
    cpu.rlim_max = limits.cpuSeconds + 1;
    setrlimit(RLIMIT_CPU, &cpu);
    setLimit(RLIMIT_CORE, 0);
    Emulator::setProcessTrace(trace);
    int code = 0;
    try {
        code = work(ChildChannel{fd});
    } catch (const std::bad_alloc&) {
        code = ExitOutOfMemory;
    } catch (const std::exception& error) {
        // The command's own errors are reported as the command reports them in-process.
        std::cerr << "panelhost: " << error.what() << "\n";
        code = 2;
    }
    std::cout.flush();
    std::cerr.flush();
    _exit(code);
}

void readMessages(int fd, std::string& into) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        into.append(buffer, static_cast<size_t>(n));
    }
}

} // namespace

void ChildChannel::send(const std::string& message) const {
    const char* data = message.data();
    size_t left = message.size();
    while (left > 0) {
        const ssize_t written = write(fd, data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}

std::string ChildEnd::describe(const ChildLimits& limits) const {
    std::string what;
    if (outOfMemory || (exited && exitCode == ExitOutOfMemory)) {
        what = "ran out of memory (the limit is " + std::to_string(limits.addressSpaceBytes >> 20) +
               " MiB of address space)";
    } else if (exited) {
        what = "ended with exit code " + std::to_string(exitCode);
    } else if (signal == SIGXCPU ||
               (signal == SIGKILL && cpuSeconds >= static_cast<double>(limits.cpuSeconds))) {
        what = "was stopped after " + std::to_string(limits.cpuSeconds) + " s of CPU time (" +
               signalName(signal) + ")";
    } else if (signal == SIGABRT) {
        what = "was aborted (SIGABRT) by the emulator library, which gives up on some "
               "instruction encodings before the host can catch them,";
    } else {
        what = "was killed by " + signalName(signal);
    }
    std::string where;
    if (trace.routine[0] != '\0') {
        const std::string routine(trace.routine, strnlen(trace.routine, sizeof trace.routine));
        where = " while running " + routine + " (routine at " + hexWord(trace.routineAddress) +
                "): emulation last went on at " + hexWord(trace.resumedAt) +
                (trace.lastInstruction
                     ? ", the last instruction begun at " + hexWord(trace.lastInstruction)
                     : std::string(", before any instruction of the call ran")) +
                ", " + std::to_string(trace.instructions) + " instructions into the host's call";
    } else if (trace.routineAddress != 0) {
        // Calls had run and returned: the child ended while it waited for the next one.
        where = " between the host's calls, while no module code ran (the last call was to the "
                "routine at " +
                hexWord(trace.routineAddress) + ")";
    } else {
        where = " before any module code ran";
    }
    return "the process running the module " + what + where;
}

ChildEnd runIsolated(const std::function<int(const ChildChannel&)>& work,
                     const ChildLimits& limits) {
    SharedTrace trace;
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error(std::string("cannot make a pipe for the child: ") +
                                 std::strerror(errno));
    }
    Descriptor readEnd(fds[0]), writeEnd(fds[1]);
    // The child's error output is held back until it is known how the child ended: the
    // emulator library's own last words are not the user's business.
    Descriptor errors(memfd_create("panelhost-child-errors", MFD_CLOEXEC));
    if (errors.get() < 0) {
        throw std::runtime_error(std::string("cannot hold the child's error output: ") +
                                 std::strerror(errno));
    }
    // Whatever is buffered would otherwise be written twice, once by each process.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error(std::string("cannot start a child process: ") +
                                 std::strerror(errno));
    }
    if (child == 0) {
        readEnd.reset();
        // A child whose parent is gone has no one to report to, and must not finish an output
        // its user interrupted.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(1);
        }
        // Progress is for the person at the terminal, not part of the held-back error output.
        if (isatty(STDERR_FILENO)) {
            progressTerminal = fdopen(dup(STDERR_FILENO), "w");
        }
        dup2(errors.get(), STDERR_FILENO);
        runChild(work, writeEnd.get(), trace.get(), limits);
    }
    writeEnd.reset();

    ChildEnd end;
    readMessages(readEnd.get(), end.messages);
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error(std::string("cannot wait for the child process: ") +
                                     std::strerror(errno));
        }
    }
    end.exited = WIFEXITED(status);
    end.exitCode = end.exited ? WEXITSTATUS(status) : 0;
    end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    end.outOfMemory = end.exited && end.exitCode == ExitOutOfMemory;
    end.trace = *trace.get();
    end.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (end.clean()) {
        std::string errorOutput;
        lseek(errors.get(), 0, SEEK_SET);
        readMessages(errors.get(), errorOutput);
        std::cerr << errorOutput << std::flush;
    }
    return end;
}

std::FILE* terminalForProgress() {
    return progressTerminal ? progressTerminal : stderr;
}

} // namespace panelhost
