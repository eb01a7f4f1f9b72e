#include "serve/gauge_process.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace panelhost::serve {

namespace {

// Ends reaped by reapOrphans() for processes whose owners had not yet waited for them.
std::mutex reapedMutex;
std::map<pid_t, int> reapedEnds;

// The process's end: waited for here, or already reaped by reapOrphans(). Nothing while it runs.
std::optional<int> collect(pid_t pid, bool block) {
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, block ? 0 : WNOHANG);
        if (done == pid) {
            return status;
        }
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done == 0) {
            return std::nullopt;
        }
        std::lock_guard lock(reapedMutex);
        if (const auto end = reapedEnds.find(pid); end != reapedEnds.end()) {
            status = end->second;
            reapedEnds.erase(end);
            return status;
        }
        return block ? std::optional<int>(0) : std::nullopt;
    }
}

} // namespace

void reapOrphans() {
    int status = 0;
    for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
        std::lock_guard lock(reapedMutex);
        reapedEnds[pid] = status;
        // Orphans' ends nobody asks for are let go.
        while (reapedEnds.size() > 256) {
            reapedEnds.erase(reapedEnds.begin());
        }
    }
}

GaugeProcess::GaugeProcess(const std::vector<std::string>& command) {
    int in[2], out[2];
    // Close-on-exec: no child inherits another gauge's pipes or the server's socket.
    if (pipe2(in, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    std::vector<char*> argv;
    for (const std::string& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        // Only async-signal-safe calls until exec: the server has threads.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A group of its own, so that ending it ends the child that runs the module too.
        setpgid(0, 0);
        if (getppid() != parent) {
            _exit(127);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(in[0], 0);
        dup2(out[1], 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (child < 0) {
        close(in[1]);
        close(out[0]);
        throw std::runtime_error(std::string("cannot start a process: ") + std::strerror(errno));
    }
    setpgid(child, child); // as the child does: whichever runs first
    pid_ = child;
    toChild_ = in[1];
    fromChild_ = out[0];
}

GaugeProcess::~GaugeProcess() {
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
    }
    reap();
    if (toChild_ >= 0) {
        close(toChild_);
    }
    if (fromChild_ >= 0) {
        close(fromChild_);
    }
}

void GaugeProcess::reap() {
    if (pid_ <= 0) {
        return;
    }
    collect(pid_, true);
    pid_ = 0;
}

// How the process ended, once its pipe has closed: it gets a second to exit before it is killed.
std::string GaugeProcess::endOfChild() {
    std::optional<int> end;
    for (int i = 0; i < 100 && !(end = collect(pid_, false)); ++i) {
        usleep(10000);
    }
    if (!end) {
        return "closed its pipe without a word";
    }
    pid_ = 0;
    const int status = *end;
    if (WIFSIGNALED(status)) {
        const char* name = sigabbrev_np(WTERMSIG(status));
        return std::string("was killed by ") +
               (name ? "SIG" + std::string(name) : "signal " + std::to_string(WTERMSIG(status))) +
               (WTERMSIG(status) == SIGKILL ? " (from outside, or for want of memory)" : "");
    }
    return "ended with exit code " + std::to_string(WEXITSTATUS(status)) + " without a word";
}

void GaugeProcess::fail(const std::string& why) {
    if (fault_.empty()) {
        fault_ = why;
    }
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        reap();
    }
}

// The next whole line; nothing when the process ended (fault() says how) or `deadline` passed.
std::optional<std::string> GaugeProcess::readLine(std::chrono::steady_clock::time_point deadline,
                                                  bool& late) {
    late = false;
    for (;;) {
        if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        if (buffer_.size() > MaxLineBytes) {
            fail("the process running the module sent a line longer than " +
                 std::to_string(MaxLineBytes >> 20) + " MiB");
            return std::nullopt;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            late = true;
            return std::nullopt;
        }
        pollfd waiting{fromChild_, POLLIN, 0};
        const int ready = poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready <= 0) {
            continue;
        }
        char chunk[65536];
        const ssize_t n = read(fromChild_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail("the process running the module " + endOfChild());
            return std::nullopt;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

std::optional<ModuleMessage>
GaugeProcess::readMessage(std::chrono::steady_clock::time_point deadline) {
    bool late = false;
    std::optional<std::string> line = readLine(deadline, late);
    if (!line) {
        if (late) {
            fail("the process running the module stopped answering");
        }
        return std::nullopt;
    }
    try {
        return decodeMessage(parseLine(*line));
    } catch (const ProtocolError& error) {
        // A line cut off by the process's death is followed by the end of the pipe, or by the
        // fault its parent reports: either says more than the piece of line does.
        const std::string unreadable = error.what();
        const auto grace =
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1));
        if (std::optional<std::string> after = readLine(grace, late)) {
            try {
                if (ModuleMessage next = decodeMessage(parseLine(*after));
                    std::holds_alternative<FaultMessage>(next)) {
                    return next;
                }
            } catch (const ProtocolError&) {
            }
        } else if (!late) {
            return std::nullopt; // ended: fault() says how
        }
        fail("the process running the module sent " + unreadable.substr(0, 300));
        return std::nullopt;
    }
}

std::optional<ModuleMessage> GaugeProcess::nextWhere(bool (*wanted)(const ModuleMessage&),
                                                     std::chrono::milliseconds timeout) {
    for (auto kept = kept_.begin(); kept != kept_.end(); ++kept) {
        if (wanted(*kept)) {
            ModuleMessage message = std::move(*kept);
            kept_.erase(kept);
            return message;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        std::optional<ModuleMessage> message = readMessage(deadline);
        if (!message) {
            return std::nullopt;
        }
        if (const auto* fault = std::get_if<FaultMessage>(&*message)) {
            fail(fault->message);
            return std::nullopt;
        }
        if (wanted(*message)) {
            return message;
        }
        // A check and a gauge before the first request is all a module process sends unasked.
        if (kept_.size() >= MaxKeptMessages) {
            fail("the process running the module sent more than " +
                 std::to_string(MaxKeptMessages) + " messages nobody asked for");
            return std::nullopt;
        }
        kept_.push_back(std::move(*message));
    }
    return std::nullopt;
}

// The process is gone: the fault it sent before it ended may still wait in the pipe, and says
// more than its exit status does.
void GaugeProcess::failWithLastWord() {
    const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (running()) {
        std::optional<ModuleMessage> message = readMessage(grace);
        if (!message) {
            return; // readMessage has said how the process ended
        }
        if (const auto* fault = std::get_if<FaultMessage>(&*message)) {
            fail(fault->message);
            return;
        }
    }
}

bool GaugeProcess::send(const Request& request) {
    if (!running()) {
        return false;
    }
    const std::string line = jsonLine(encode(request));
    size_t written = 0;
    while (written < line.size()) {
        // The server ignores SIGPIPE: a process that is gone makes this fail, never kills.
        const ssize_t n = write(toChild_, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            failWithLastWord();
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

} // namespace panelhost::serve
