// The bench under load, on the loopback interface only: event streams that never read, a
// hundred changes a second, more streams than the connection cap, and whether the gauges keep
// the wall clock's pace and the needles their turn rate while changes pour in.
//
// Each test runs for PANELHOST_LOAD_SECONDS (4 by default; scripts/bench-load.sh runs a minute),
// the crowd of streams against the connection cap is PANELHOST_LOAD_CROWD (600; the script's
// 3000), and each prints its figures. The budgets hold with margins for a machine busy with other
// work; PANELHOST_LOAD_STRICT=1 holds the request time to the bench's own budget of 100 ms.
#include "bench_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

namespace panelhost {
namespace {

using namespace bench_client;
using Clock = std::chrono::steady_clock;

double loadSeconds() {
    const char* text = std::getenv("PANELHOST_LOAD_SECONDS");
    const double seconds = text ? std::atof(text) : 4.0;
    return std::clamp(seconds, 1.0, 600.0);
}

size_t crowdSize() {
    const char* text = std::getenv("PANELHOST_LOAD_CROWD");
    return std::clamp<size_t>(text ? std::strtoul(text, nullptr, 10) : 600, 600, 5000);
}

// The longest a normal request may take while the load runs.
std::chrono::milliseconds requestBudget() {
    const char* strict = std::getenv("PANELHOST_LOAD_STRICT");
    return strict && std::string(strict) == "1" ? 100ms : 1000ms;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Changes of one variable of gauge `index`, `perSecond` of them on a schedule for `seconds`,
// from `senders` clients at once (as that many pages would), alternating between two values.
class ChangeSender {
public:
    ChangeSender(const Bench& bench, size_t index, const std::string& part, uint32_t variable,
                 std::pair<double, double> values, double perSecond, double seconds,
                 int senders = 4) {
        const auto start = Clock::now();
        const auto count = static_cast<size_t>(perSecond * seconds);
        for (int sender = 0; sender < senders; ++sender) {
            threads_.emplace_back([=, this, &bench] {
                for (size_t i = static_cast<size_t>(sender); i < count;
                     i += static_cast<size_t>(senders)) {
                    std::this_thread::sleep_until(
                        start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(i / perSecond)));
                    const double value = i % 2 ? values.second : values.first;
                    const Reply reply =
                        bench.post("/api/gauges/" + std::to_string(index) + "/variables",
                                   Json{{part, {{std::to_string(variable), value}}}}.dump());
                    (reply.status == 200 ? taken_ : refused_) += 1;
                }
            });
        }
    }
    ~ChangeSender() { join(); }
    void join() {
        for (std::thread& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    size_t taken() const { return taken_; }
    size_t refused() const { return refused_; }

private:
    std::vector<std::thread> threads_;
    std::atomic<size_t> taken_{0}, refused_{0};
};

// An event stream asked for; when `readHeader`, the answer's header is read, then nothing more.
int openStream(int port, bool readHeader) {
    const int fd = connectTo(port);
    if (fd < 0) {
        return fd;
    }
    const std::string request = requestText("GET", "/api/events", port);
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string seen;
    const auto deadline = Clock::now() + 10s;
    while (readHeader && seen.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, 100) <= 0) {
            continue;
        }
        char chunk[4096];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            break;
        }
        seen.append(chunk, static_cast<size_t>(n));
    }
    return fd;
}

// What `fd` receives until the server closes it or `timeout` passes.
std::string receiveAll(int fd, std::chrono::milliseconds timeout) {
    std::string text;
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, 100) <= 0) {
            continue;
        }
        char chunk[4096];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            break;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}

// Whether the server has closed its end of `fd` (whatever it sent is still unread).
bool closedByServer(int fd) {
    pollfd waiting{fd, POLLRDHUP, 0};
    return poll(&waiting, 1, 0) > 0 && (waiting.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// A normal request, timed.
std::pair<Reply, std::chrono::duration<double, std::milli>> timedState(const Bench& bench) {
    const auto asked = Clock::now();
    Reply reply = bench.request("GET", "/api/state");
    return {std::move(reply), Clock::now() - asked};
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(share * values.size()))];
}

// 300 pages whose event streams are never read, while a hundred changes a second go to a gauge:
// each stream keeps only the latest state of each gauge, so the server's memory stays flat. Each
// stream is replaced by a new one after 20 s, before the server would drop it for reading
// nothing (30 s; its reader could not tell, its end of the connection full), so 300 stay open.
TEST(ServeLoad, StreamsThatNeverReadLeaveTheServerSmallAndQuickUnderAHundredChangesASecond) {
    const double seconds = loadSeconds();
    const Bench bench(builtFiles());
    std::vector<int> streams;
    std::vector<Clock::time_point> opened;
    for (int i = 0; i < 300; ++i) {
        streams.push_back(openStream(bench.port(), false));
        opened.push_back(Clock::now());
        ASSERT_GE(streams.back(), 0);
    }
    std::this_thread::sleep_for(500ms);
    const size_t withStreams = residentBytes(bench.pid());

    const auto start = Clock::now();
    ChangeSender changes(bench, 0, "raw", 135, {8192, 16384}, 100, seconds);
    size_t peak = withStreams, afterFirstSecond = 0, reopened = 0;
    std::vector<double> requestMs;
    size_t failedRequests = 0;
    while (secondsSince(start) < seconds) {
        const auto [reply, took] = timedState(bench);
        requestMs.push_back(took.count());
        failedRequests += reply.status != 200;
        peak = std::max(peak, residentBytes(bench.pid()));
        if (afterFirstSecond == 0 && secondsSince(start) >= 1) {
            afterFirstSecond = residentBytes(bench.pid());
        }
        for (size_t i = 1; i < streams.size(); ++i) {
            if (closedByServer(streams[i]) || Clock::now() - opened[i] > 20s) {
                close(streams[i]);
                streams[i] = openStream(bench.port(), false);
                opened[i] = Clock::now();
                ++reopened;
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    changes.join();
    const size_t end = residentBytes(bench.pid());
    // A reader that starts to read gets the latest state after what its socket held; one the
    // server dropped for reading nothing gets it on a new stream, as a page would.
    const uint64_t generation = bench.get("/api/state")[0]["generation"];
    const std::string latest = "\"generation\":" + std::to_string(generation) + ",\"index\":0";
    std::string received;
    for (const auto deadline = Clock::now() + 20s;
         received.find(latest) == std::string::npos && Clock::now() < deadline;) {
        pollfd waiting{streams[0], POLLIN, 0};
        char chunk[65536];
        if (poll(&waiting, 1, 100) > 0) {
            const ssize_t n = recv(streams[0], chunk, sizeof chunk, 0);
            if (n <= 0) {
                close(streams[0]);
                streams[0] = openStream(bench.port(), false);
                continue;
            }
            // Only the tail can hold a part of the event still to come.
            received = received.substr(received.size() - std::min<size_t>(received.size(), 4096));
            received.append(chunk, static_cast<size_t>(n));
        }
    }
    EXPECT_NE(received.find(latest), std::string::npos) << received.substr(0, 2000);
    for (const int fd : streams) {
        close(fd);
    }
    const double maxMs = percentile(requestMs, 1.0);
    std::cout << "    300 streams that never read, 100 changes a second for " << seconds
              << " s: " << changes.taken() << " changes taken; server " << (withStreams >> 20)
              << " MB with the streams open, " << (peak >> 20) << " MB at most, " << (end >> 20)
              << " MB at the end; a normal request " << percentile(requestMs, 0.5)
              << " ms (median), " << percentile(requestMs, 0.99) << " ms (99th percentile), "
              << maxMs << " ms at most, of " << requestMs.size() << "; " << reopened
              << " streams replaced\n";
    EXPECT_LT(peak, size_t{100} << 20);
    // Memory that grew with every change would grow on after the first second.
    EXPECT_LT(end, afterFirstSecond + (size_t{16} << 20)) << "from " << afterFirstSecond;
    EXPECT_EQ(failedRequests, 0u);
    EXPECT_LT(maxMs, static_cast<double>(requestBudget().count()));
    EXPECT_LT(percentile(requestMs, 0.5), 100.0);
    // The load was what it says: most of the changes were sent and taken.
    EXPECT_GT(static_cast<double>(changes.taken()), 0.8 * 100 * seconds);
    EXPECT_EQ(changes.refused(), 0u);
}

// More streams than the connection cap (a crowd of 600 that read their answer's header and then
// nothing, after a first that reads on): the server keeps to the cap, a normal request still
// gets in, and the stream closed to make room is told why when its reader reads.
TEST(ServeLoad, StreamsCountAgainstTheConnectionCapAndOneClosedToMakeRoomIsToldWhy) {
    const Bench bench(builtFiles());
    const int reader = openStream(bench.port(), true);
    ASSERT_GE(reader, 0);
    std::vector<int> streams;
    for (size_t i = 0; i < crowdSize(); ++i) {
        streams.push_back(openStream(bench.port(), true));
        ASSERT_GE(streams.back(), 0);
    }
    const auto [reply, took] = timedState(bench);
    EXPECT_EQ(reply.status, 200);
    EXPECT_LT(took, requestBudget());

    // The first stream is the oldest when the cap is reached: the first to make room.
    const std::string last = receiveAll(reader, 5s);
    close(reader);
    // The crowd, the first stream and a request, for at most 512 connections.
    size_t closed = 0;
    for (int wait = 0; wait < 100; ++wait) {
        closed =
            1 + static_cast<size_t>(std::count_if(streams.begin(), streams.end(), closedByServer));
        if (streams.size() + 1 - closed <= 512) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    std::cout << "    " << streams.size() + 1 << " streams opened: " << closed
              << " closed by the server, " << streams.size() + 1 - closed
              << " open; a normal request took " << took.count() << " ms\n";
    EXPECT_LE(streams.size() + 1 - closed, 512u);
    EXPECT_NE(last.find("event: closed\ndata: {\"reason\":\"the server was at its 512 "
                        "connections, and this stream made room for a new one\"}"),
              std::string::npos)
        << last.substr(0, 2000);
    for (const int fd : streams) {
        close(fd);
    }
}

// Fifty changes a second, each applied at once: the gauge's time still goes on by the wall
// clock alone, within 2% (and the uncertainty of reading both clocks over the loopback).
TEST(ServeLoad, AGaugesTimeKeepsToTheWallClockUnderFiftyChangesASecond) {
    const double seconds = loadSeconds();
    const Bench bench(builtFiles());
    // The gauge's time and the wall clock's, read together: the state is at most an update
    // interval old, and was read some time between asking and the answer.
    const auto read = [&] {
        const auto asked = Clock::now();
        const double time = bench.get("/api/state")[0]["time"];
        const auto answered = Clock::now();
        const double span = std::chrono::duration<double>(answered - asked).count();
        return std::tuple{time, asked + (answered - asked) / 2, span / 2 + 1.0 / 18};
    };
    const auto [before, beforeWall, beforeUncertain] = read();
    ChangeSender changes(bench, 0, "raw", 135, {8192, 16384}, 50, seconds);
    changes.join();
    const auto [after, afterWall, afterUncertain] = read();
    const double lived = after - before;
    const double wall = std::chrono::duration<double>(afterWall - beforeWall).count();
    std::cout << "    50 changes a second for " << seconds << " s (" << changes.taken()
              << " taken): the gauge lived " << lived << " s in " << wall << " s of the clock ("
              << 100 * (lived - wall) / wall << "%)\n";
    EXPECT_NEAR(lived, wall, 0.02 * wall + beforeUncertain + afterUncertain);
    EXPECT_GT(static_cast<double>(changes.taken()), 0.8 * 50 * seconds);
}

// A needle that swings across its whole scale (100 degrees) turns no faster than its rate (360
// degrees a second) allows, by the wall clock, while another page sends changes to the same
// gauge: from the moment the change was sent, never more than the rate times the time since.
TEST(ServeLoad, ASwingTakesTheTimeItsTurnRateAllowsWhileAnotherPageSendsChanges) {
    const Bench bench(builtFiles());
    const auto bearingGap = [](double a, double b) {
        const double gap = std::fmod(std::abs(a - b), 360.0);
        return std::min(gap, 360.0 - gap);
    };
    ASSERT_EQ(bench.post("/api/gauges/0/variables", R"({"raw": {"154": 9600}})").status, 200);
    ASSERT_EQ(bench.post("/api/gauges/0/variables", R"({"show": {"135": 500}})").status, 200);
    const Json rest = bench.stateWhen(0, [](const Json& state) {
        return state["needles"][0]["shown"] == state["needles"][0]["direction"];
    });
    const double from = rest["needles"][0]["shown"];

    ChangeSender otherPage(bench, 0, "raw", 170, {8192, 16384}, 50, 3, 2);
    std::this_thread::sleep_for(200ms);
    const auto sent = Clock::now();
    const Reply swing = bench.post("/api/gauges/0/variables", R"({"show": {"135": 3500}})");
    ASSERT_EQ(swing.status, 200) << swing.body;
    double to = from, took = 0, fastest = 0;
    size_t states = 0;
    while (secondsSince(sent) < 10) {
        const Json needle = bench.get("/api/state")[0]["needles"][0];
        const double elapsed = secondsSince(sent);
        const double turned = bearingGap(needle["shown"], from);
        to = needle["direction"];
        ++states;
        fastest = std::max(fastest, turned / elapsed);
        EXPECT_LE(turned, 360 * elapsed + 0.5) << "after " << elapsed << " s";
        if (needle["shown"] == needle["direction"]) {
            took = elapsed;
            break;
        }
    }
    const double swung = bearingGap(to, from);
    std::cout << "    a swing of " << swung << " degrees took " << took << " s (the rate allows "
              << swung / 360 << " s at the least) while another page sent changes; "
              << "fastest turn seen " << fastest << " degrees a second, over " << states
              << " states\n";
    ASSERT_GT(swung, 99.9);
    ASSERT_LT(swung, 180) << "a swing the short way round is measured";
    EXPECT_GT(took, 0) << "the needle never arrived";
    EXPECT_GE(took, swung / 360);
}

} // namespace
} // namespace panelhost
