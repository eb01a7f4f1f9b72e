#include "serve/gauge_process.h"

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

std::string jsonLine(const Json& message) {
    return message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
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

std::optional<Json> GaugeProcess::readMessage(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        for (size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
            const std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            // A line cut off by the process's death is no message.
            Json message = Json::parse(line, nullptr, false);
            if (!message.is_discarded() && message.is_object() && message.contains("type")) {
                return message;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            fail("the process running the module stopped answering");
            return std::nullopt;
        }
        pollfd waiting{fromChild_, POLLIN, 0};
        const int ready = poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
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

std::optional<Json> GaugeProcess::next(const std::string& type, std::chrono::milliseconds timeout) {
    for (auto kept = kept_.begin(); kept != kept_.end(); ++kept) {
        if ((*kept)["type"] == type) {
            Json message = std::move(*kept);
            kept_.erase(kept);
            return message;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        std::optional<Json> message = readMessage(deadline);
        if (!message) {
            return std::nullopt;
        }
        if ((*message)["type"] == "fault") {
            fail((*message).value("message", std::string("the module failed")));
            return std::nullopt;
        }
        if ((*message)["type"] == type) {
            return message;
        }
        kept_.push_back(std::move(*message));
    }
    return std::nullopt;
}

std::optional<Json> GaugeProcess::request(const Json& request, const std::string& replyType,
                                          std::chrono::milliseconds timeout) {
    if (!running()) {
        return std::nullopt;
    }
    const std::string line = jsonLine(request);
    size_t written = 0;
    while (written < line.size()) {
        // The server ignores SIGPIPE: a process that is gone makes this fail, never kills.
        const ssize_t n = write(toChild_, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail("the process running the module " + endOfChild());
            return std::nullopt;
        }
        written += static_cast<size_t>(n);
    }
    return next(replyType, timeout);
}

} // namespace panelhost::serve
