// A client of `panelhost serve` for the bench's tests: the server run on the built modules, and
// requests sent over plain sockets, so that a test controls every byte and every pause.
#pragma once

#include "module_builds.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace panelhost::bench_client {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// status stays 0 whenever no reply that parses arrived. head holds the status line and headers
// without the blank line; body holds everything after it.
struct Reply {
    int status = 0; // 0: no answer came
    std::string head, body;
};

inline int connectTo(int port) {
    // SOCK_CLOEXEC closes this descriptor in a server that Bench later forks and execs, so the
    // child cannot hold the connection open.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Returns -1 on any failure to connect, and ask turns that into an empty Reply.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads an answer until the server closes the connection or `timeout` passes; keeps at most
// `keep` bytes of it (the rest is counted in `bytes`).
inline Reply readReply(int fd, std::chrono::milliseconds timeout, size_t* bytes = nullptr,
                       size_t keep = 1 << 20) {
    std::string text;
    size_t total = 0;
    // The deadline is fixed once, so `timeout` bounds the whole read, not each recv.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd waiting{fd, POLLIN, 0};
        // A deadline that has passed, a poll timeout or a poll error all end the read with
        // whatever text has come so far.
        if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char chunk[65536];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        // 0 means the server closed the connection; since requests send Connection: close, that is
        // the normal end of an answer.
        if (n <= 0) {
            break;
        }
        total += static_cast<size_t>(n);
        // The check comes before appending a whole chunk, so text can pass `keep` by up to one 64
        // KiB chunk, while total counts every byte.
        if (text.size() < keep) {
            text.append(chunk, static_cast<size_t>(n));
        }
    }
    if (bytes) {
        *bytes = total;
    }
    Reply reply;
    const size_t split = text.find("\r\n\r\n");
    // Only an answer that begins with "HTTP/1.1 " and has a blank line after its headers is
    // parsed. The status is the three characters after that nine-character prefix, so "HTTP/1.1
    // 413 ..." gives 413.
    if (text.starts_with("HTTP/1.1 ") && split != std::string::npos) {
        reply.status = std::stoi(text.substr(9, 3));
        reply.head = text.substr(0, split);
        reply.body = text.substr(split + 4);
    }
    return reply;
}

// Sends `request` (all of it, or until the server answers), then reads the answer.
inline Reply ask(int port, const std::string& request, size_t* bytes = nullptr) {
    const int fd = connectTo(port);
    if (fd < 0) {
        return {};
    }
    // The request goes out in pieces of at most 64 KiB. Before each piece a zero-timeout poll
    // checks whether the server has already answered, which lets a test see a refusal of an
    // oversized body.
    for (size_t sent = 0; sent < request.size();) {
        pollfd answered{fd, POLLIN, 0};
        if (poll(&answered, 1, 0) > 0) {
            break; // the server has answered before the end: a refusal
        }
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error here instead of raising
        // SIGPIPE and killing the test process.
        const ssize_t n = send(fd, request.data() + sent,
                               std::min<size_t>(request.size() - sent, 65536), MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += static_cast<size_t>(n);
    }
    // The answer is read even after a cut-short send, so an early refusal still reaches the test.
    Reply reply = readReply(fd, 30s, bytes);
    close(fd);
    return reply;
}

inline std::string requestText(const std::string& method, const std::string& path, int port,
                               const std::string& body = "",
                               const std::string& type = "application/json",
                               const std::string& extra = "") {
    // `extra` is pasted in as it stands, so each header in it must end in "\r\n".
    std::string text = method + " " + path +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nConnection: close\r\n" + extra;
    // Only POST gets Content-Type and Content-Length; any other method sends its body with no
    // length header.
    if (method == "POST") {
        text +=
            "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return text + "\r\n" + body;
}

// A process's resident memory in bytes.
inline size_t residentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            // VmRSS is given in kB; stoull skips the leading spaces and stops at " kB". The
            // function returns 0 if the line or the process is not there.
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

// The children of process `parent`, by the last word of their command line.
inline std::map<std::string, pid_t> childrenOf(pid_t parent) {
    std::map<std::string, pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // Entries in /proc that are not processes have no stat file, so getline fails and they are
        // skipped.
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) {
            continue;
        }
        // The command name in stat is wrapped in parentheses and may itself contain ')' or spaces.
        // Parsing therefore starts two characters past the last ')', where the state letter and
        // then the parent pid follow.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid != parent) {
            continue;
        }
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string words((std::istreambuf_iterator<char>(cmdline)), {});
        // cmdline is NUL-separated with a NUL at the end, so the search starts before that final
        // NUL. For "a\0b\0", last is 1 and the key is "b". Two children whose last word is the
        // same leave only the one read later.
        const size_t last = words.rfind('\0', words.size() - 2);
        found[words.substr(last + 1, words.size() - last - 2)] =
            std::stoi(entry.path().filename().string());
    }
    return found;
}

// `panelhost serve --port 0` on `files`, stopped with Ctrl-C's signal at the end.
class Bench {
public:
    explicit Bench(const std::vector<std::string>& files,
                   const std::vector<std::string>& options = {}) {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        // The arguments are, in order: the executable, serve, --port 0, then `options`, then
        // `files`. Port 0 lets the server choose, and the chosen port is read from its first
        // printed line.
        std::vector<std::string> words = {PANELHOST_EXECUTABLE, "serve", "--port", "0"};
        words.insert(words.end(), options.begin(), options.end());
        words.insert(words.end(), files.begin(), files.end());
        pid_ = fork();
        if (pid_ == 0) {
            // Only stdout is redirected into the pipe; the child's stderr stays the test's own.
            dup2(out[1], 1);
            close(out[0]);
            std::vector<char*> argv;
            for (std::string& word : words) {
                argv.push_back(word.data());
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // _exit instead of return or exit, so that a failed exec does not run the parent's
            // test code or destructors inside the child.
            _exit(127);
        }
        // The parent closes its write end so that read returns 0 once the child exits, which ends
        // the wait early.
        close(out[1]);
        // "panelhost serve: http://127.0.0.1:PORT/ (Ctrl-C stops)"
        std::string printed;
        // Waits up to 60 s, in 1 s polls, for the first whole line.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (printed.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd waiting{out[0], POLLIN, 0};
            if (poll(&waiting, 1, 1000) > 0) {
                char chunk[256];
                const ssize_t n = read(out[0], chunk, sizeof chunk);
                if (n <= 0) {
                    break;
                }
                printed.append(chunk, static_cast<size_t>(n));
            }
        }
        close(out[0]);
        const size_t at = printed.find("127.0.0.1:");
        EXPECT_NE(at, std::string::npos) << printed;
        if (at != std::string::npos) {
            // stoi stops at the '/' after the digits. If the text is missing, port_ stays 0 and
            // the expectation above fails.
            port_ = std::stoi(printed.substr(at + 10));
        }
    }
    ~Bench() {
        if (pid_ > 0) {
            // SIGINT stands in for Ctrl-C. The destructor waits for the server to end and expects
            // a normal exit with code 0.
            kill(pid_, SIGINT);
            int status = 0;
            waitpid(pid_, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
    }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    Reply request(const std::string& method, const std::string& path,
                  const std::string& body = "") const {
        return ask(port_, requestText(method, path, port_, body));
    }
    Json get(const std::string& path) const {
        const Reply answer = request("GET", path);
        EXPECT_EQ(answer.status, 200) << path << answer.body;
        // Passing false for exceptions makes a body that is not JSON give a discarded value
        // instead of throwing.
        return Json::parse(answer.body, nullptr, false);
    }
    Reply post(const std::string& path, const std::string& body) const {
        return request("POST", path, body);
    }
    // Polls the needles' state until `ready` holds for gauge `index` (bounded).
    Json stateWhen(size_t index, const std::function<bool(const Json&)>& ready) const {
        Json state;
        // At most 200 polls 25 ms apart, about 5 s plus request time. The last state is returned
        // even if `ready` never held, and .at throws if the array has no `index`.
        for (int i = 0; i < 200; ++i) {
            state = get("/api/state").at(index);
            if (ready(state)) {
                break;
            }
            std::this_thread::sleep_for(25ms);
        }
        return state;
    }
    // The bench's module processes, by their file.
    std::map<std::string, pid_t> moduleProcesses() const { return childrenOf(pid_); }

private:
    // pid_ stays -1 until fork succeeds, so the destructor signals nothing; port_ stays 0 until it
    // is read.
    pid_t pid_ = -1;
    int port_ = 0;
};

inline std::vector<std::string> builtFiles() {
    std::vector<std::string> files;
    for (const auto& build : fixtures::moduleBuilds()) {
        // Only the gnu toolchain's builds are served.
        if (build.toolchain == "gnu") {
            files.push_back(build.file.string());
        }
    }
    return files;
}

} // namespace panelhost::bench_client
