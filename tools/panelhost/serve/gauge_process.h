// One gauge module running in a process of its own, spoken to in JSON lines over two pipes:
// requests in on its standard input, replies and notices out on its standard output. Whatever
// the module does there, this side only sees the pipe close and says why.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace panelhost::serve {

using Json = nlohmann::json;

// A JSON line as the other side reads it; text that is no valid UTF-8 is replaced, never thrown
// over (a module's strings may hold any bytes).
std::string jsonLine(const Json& message);

// Reaps every ended child of this process without waiting, keeping the ends of those that a
// GaugeProcess still has to collect (the bench is the subreaper of its modules' children).
void reapOrphans();

class GaugeProcess {
public:
    // Starts `command` (a program and its arguments). Throws std::runtime_error when it cannot.
    explicit GaugeProcess(const std::vector<std::string>& command);
    // Kills the process and reaps it.
    ~GaugeProcess();
    GaugeProcess(const GaugeProcess&) = delete;
    GaugeProcess& operator=(const GaugeProcess&) = delete;

    // Sends `request` and waits up to `timeout` for the next message of type `replyType`;
    // messages of other types on the way are kept for next(). Nothing when the process has
    // ended, stopped answering or sent a fault: fault() says why, and the process is gone.
    std::optional<Json> request(const Json& request, const std::string& replyType,
                                std::chrono::milliseconds timeout);
    // The next message of type `type`, kept or still to come.
    std::optional<Json> next(const std::string& type, std::chrono::milliseconds timeout);

    bool running() const { return pid_ > 0 && fault_.empty(); }
    const std::string& fault() const { return fault_; }
    pid_t pid() const { return pid_; }

private:
    std::optional<Json> readMessage(std::chrono::steady_clock::time_point deadline);
    void fail(const std::string& why);
    std::string endOfChild();
    void reap();

    pid_t pid_ = -1;
    int toChild_ = -1, fromChild_ = -1;
    std::string buffer_;
    std::vector<Json> kept_;
    std::string fault_;
};

} // namespace panelhost::serve
