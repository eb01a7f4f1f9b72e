// One gauge module running in a process of its own, spoken to in the bench's protocol over two
// pipes: requests in on its standard input, replies and notices out on its standard output.
// Whatever the module does there, this side only sees the pipe close, or a message it cannot
// read, and says why.
#pragma once

#include "serve/bench_protocol.h"

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace panelhost::serve {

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

    // Sends `request` and waits up to `timeout` for the next message of type Reply; messages of
    // other types on the way are kept for next(). Nothing when the process has ended, stopped
    // answering, sent a fault or a message the bench cannot read: fault() says why, and the
    // process is gone.
    template <class Reply>
    std::optional<Reply> request(const Request& request, std::chrono::milliseconds timeout) {
        if (!send(request)) {
            return std::nullopt;
        }
        return next<Reply>(timeout);
    }
    // The next message of type Message, kept or still to come.
    template <class Message> std::optional<Message> next(std::chrono::milliseconds timeout) {
        std::optional<ModuleMessage> message = nextWhere(
            [](const ModuleMessage& each) { return std::holds_alternative<Message>(each); },
            timeout);
        if (!message) {
            return std::nullopt;
        }
        return std::get<Message>(std::move(*message));
    }

    bool running() const { return pid_ > 0 && fault_.empty(); }
    const std::string& fault() const { return fault_; }
    pid_t pid() const { return pid_; }

    // The longest line taken from a module process: its gauge message carries its bitmaps.
    static constexpr size_t MaxLineBytes = size_t{16} << 20;
    // The most messages kept for a later next(), so that one sent unasked cannot pile up.
    static constexpr size_t MaxKeptMessages = 16;

private:
    bool send(const Request& request);
    std::optional<ModuleMessage> nextWhere(bool (*wanted)(const ModuleMessage&),
                                           std::chrono::milliseconds timeout);
    std::optional<ModuleMessage> readMessage(std::chrono::steady_clock::time_point deadline);
    std::optional<std::string> readLine(std::chrono::steady_clock::time_point deadline, bool& late);
    void fail(const std::string& why);
    void failWithLastWord();
    std::string endOfChild();
    void reap();

    pid_t pid_ = -1;
    int toChild_ = -1, fromChild_ = -1;
    std::string buffer_;
    std::vector<ModuleMessage> kept_;
    std::string fault_;
};

} // namespace panelhost::serve
