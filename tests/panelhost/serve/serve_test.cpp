// The live bench's HTTP API, against `panelhost serve` running the built modules: bad requests
// get 4xx answers and leave the server up, a change of variables moves the needle no faster
// than its turn rate, and a module that kills its process shows its fault while the others run.
#include "bench_client.h"
#include "gauge/gauge_description.h"
#include "host/layout.h"
#include "patched_module.h"
#include "test_folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace panelhost {
namespace {

using namespace bench_client;

// A request as a client sends it, answered.
using Send = std::function<Reply(int port)>;

Send plain(const std::string& method, const std::string& path, const std::string& body = "",
           const std::string& type = "application/json", const std::string& extra = "") {
    return [=](int port) { return ask(port, requestText(method, path, port, body, type, extra)); };
}

// `count` sockets that send a byte of a request every `gap` for `hold`, while `probe` runs.
Reply crowd(int port, int count, std::chrono::milliseconds gap, std::chrono::milliseconds hold) {
    std::vector<int> sockets;
    for (int i = 0; i < count; ++i) {
        if (const int fd = connectTo(port); fd >= 0) {
            sockets.push_back(fd);
        }
    }
    const std::string request = "GET /api/state HTTP/1.1\r\n";
    const auto end = std::chrono::steady_clock::now() + hold;
    for (size_t at = 0; std::chrono::steady_clock::now() < end; ++at) {
        if (gap.count() > 0) {
            for (const int fd : sockets) {
                send(fd, &request[at % request.size()], 1, MSG_NOSIGNAL);
            }
        }
        std::this_thread::sleep_for(gap.count() > 0 ? gap : hold);
    }
    Reply reply = ask(port, requestText("GET", "/api/state", port));
    for (const int fd : sockets) {
        close(fd);
    }
    return reply;
}

TEST(ServeApi, BadRequestsAreRefusedWithFourHundredsAndTheServerStaysUp) {
    const Bench bench(builtFiles());
    const size_t pictureBytes =
        bench.request("GET", "/api/gauges/0/pictures/layer0.png").body.size();
    ASSERT_GT(pictureBytes, 1000u);
    std::string chunked;
    for (int i = 0; i < 64; ++i) {
        chunked += "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
    }
    chunked += "0\r\n\r\n";
    std::string manyEvents;
    for (int i = 0; i < 10001; ++i) {
        manyEvents += std::to_string(i * 0.05) + " 135 1\n";
    }
    // Ranges of single bytes: 1200 fit in the header's limit, 2000 do not.
    const auto ranges = [](int count) {
        std::string text = "Range: bytes=0-0";
        for (int i = 1; i < count; ++i) {
            text += "," + std::to_string(i) + "-" + std::to_string(i);
        }
        return text + "\r\n";
    };
    std::string headers;
    for (int i = 0; i < 2000; ++i) {
        headers += "X-Field-" + std::to_string(i) + ": value\r\n";
    }
    const std::string variables = "/api/gauges/0/variables";
    struct Case {
        const char* what;
        Send send;
        int status;
        std::string says = {};          // a word the answer holds
        size_t answerBytes = 64 * 1024; // at most
    };
    const Case cases[] = {
        // Not JSON: said in our words, where the reading stopped.
        {"malformed JSON", plain("POST", variables, "{\"raw\":"), 400,
         "the body is not JSON: at line 1, column 8: the text ends before the JSON does"},
        {"malformed JSON on a later line", plain("POST", "/api/scenarios", "{\n  \"text\": x}"),
         400, "the body is not JSON: at line 2, column 11: 'x' cannot stand there in JSON"},
        {"JSON that is no object", plain("POST", variables, "[1, 2]"), 400},
        {"unknown part", plain("POST", variables, R"({"speed": {"135": 1}})"), 400},
        {"unknown gauge", plain("POST", "/api/gauges/2/variables", "{}"), 404},
        {"huge gauge index", plain("POST", "/api/gauges/99999999999999999999/variables", "{}"),
         404},
        {"variable the gauge does not read", plain("POST", variables, R"({"raw": {"152": 1}})"),
         400},
        {"variable that is no number", plain("POST", variables, R"({"raw": {"x": 1}})"), 400},
        {"value that is a string", plain("POST", variables, R"({"raw": {"135": "nan"}})"), 400},
        // Refused as the command line refuses --var 135=..., in its words.
        {"value beyond a double", plain("POST", variables, R"({"raw": {"135": 1e999}})"), 400,
         "variable 135: '1e999' is too large for a 64-bit float"},
        {"value that would read as 0", plain("POST", variables, R"({"raw": {"135": 1e-400}})"), 400,
         "variable 135: '1e-400' is too small for a 64-bit float"},
        {"dial value that would read as 0",
         plain("POST", variables, R"({"show": {"135": 1e-400}})"), 400,
         "variable 135: '1e-400' is not a finite number"},
        {"25-digit variable, quoted whole",
         plain("POST", variables, R"({"raw": {"1234567890123456789012345": 1}})"), 400,
         "'1234567890123456789012345' does not fit in 32 bits"},
        {"one variable twice", plain("POST", variables, R"({"raw": {"154": 1, "154": 2}})"), 400,
         "variable 154 is named twice"},
        {"one variable twice, by number and by name",
         plain("POST", variables, R"({"raw": {"0x9A": 1, "Eng1RpmScaler": 2}})"), 400,
         "variable 154 is named twice"},
        {"a raw reading and a dial value for one variable",
         plain("POST", variables, R"({"raw": {"135": 16384}, "show": {"135": 2400}})"), 400,
         "variable 135 is given both a raw reading and a dial value"},
        {"dial value beyond the stops", plain("POST", variables, R"({"show": {"135": 9000}})"), 400,
         "9000 is outside the dial, 500 to 3500"},
        // The solver's refusals, in its words; raw readings sent with them are not set either.
        {"dial value beyond the stops, with a raw reading",
         plain("POST", variables, R"({"raw": {"154": 9600}, "show": {"135": 9000}})"), 400,
         "9000 is outside the dial, 500 to 3500"},
        {"dial value for a scaler", plain("POST", variables, R"({"show": {"154": 2}})"), 400,
         "is driven by variable 154; its needles are driven by 135, 170"},
        {"body over the limit",
         plain("POST", variables, "{\"raw\": {\"135\": 1" + std::string(1 << 20, '0') + "}}"), 413},
        {"scenario with a bad line",
         plain("POST", "/api/scenarios", R"({"name": "climb.scenario", "text": "0 135 fast\n"})"),
         400, "climb.scenario"},
        {"scenario in another dial's unit",
         plain("POST", "/api/scenarios", R"({"text": "0 show 135 25inHg\n"})"), 400},
        {"scenario of more events than the bench plays",
         plain("POST", "/api/scenarios", Json{{"name", "long"}, {"text", manyEvents}}.dump()), 400,
         "more than 10000 events"},
        {"scenario that is no JSON", plain("POST", "/api/scenarios", "0 135 1\n"), 400},
        {"a page's error without a message", plain("POST", "/api/log", R"({"where": "x"})"), 400},
        {"tooltip without a point", plain("GET", "/api/gauges/0/tooltip"), 400},
        {"tooltip far outside", plain("GET", "/api/gauges/0/tooltip?x=1&y=99999999999"), 400},
        {"tooltip at no number", plain("GET", "/api/gauges/0/tooltip?x=1e2&y=3"), 400},
        {"path traversal", plain("GET", "/../../../etc/passwd"), 404},
        {"encoded traversal", plain("GET", "/api/gauges/0/pictures/..%2F..%2Fetc%2Fpasswd.png"),
         404},
        {"picture of no layer", plain("GET", "/api/gauges/0/pictures/layer9.png"), 404},
        {"unknown file", plain("GET", "/index.php"), 404},
        // The server holds: bounded requests, bounded answers, no lock-out, no other site.
        {"64 MiB chunked body",
         [&chunked](int port) {
             return ask(port,
                        "POST /api/scenarios HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nContent-Type: application/json\r\n"
                            "Transfer-Encoding: chunked\r\n\r\n" +
                            chunked);
         },
         413},
        {"request line without an end",
         [](int port) { return ask(port, "GET /" + std::string(64 << 20, 'a')); }, 431},
        {"2000 header fields", plain("GET", "/api/state", "", "application/json", headers), 431},
        {"1200 ranges of a picture: the whole picture, once",
         plain("GET", "/api/gauges/0/pictures/layer0.png", "", "", ranges(1200)), 200, "",
         pictureBytes + 1024},
        {"2000 ranges of a picture",
         plain("GET", "/api/gauges/0/pictures/layer0.png", "", "", ranges(2000)), 431},
        {"200 idle sockets", [](int port) { return crowd(port, 200, 0ms, 1500ms); }, 200},
        {"200 sockets sending a byte a second",
         [](int port) { return crowd(port, 200, 1000ms, 3000ms); }, 200},
        {"another host's name",
         [](int port) {
             return ask(port, "GET /api/gauges HTTP/1.1\r\nHost: evil.example\r\n"
                              "Connection: close\r\n\r\n");
         },
         421, "not to the host 'evil.example'"},
        {"localhost by name",
         [](int port) {
             return ask(port, "GET /api/state HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                                  "\r\nConnection: close\r\n\r\n");
         },
         200},
        {"another origin",
         plain("POST", variables, R"({"raw": {"154": 1}})", "application/json",
               "Origin: http://evil.example\r\n"),
         403},
        {"a JSON change sent as text/plain",
         plain("POST", variables, R"({"raw": {"154": 1}})", "text/plain"), 415},
        // Media types are compared without regard to case.
        {"a change sent as APPLICATION/JSON",
         plain("POST", variables, R"({"raw": {"154": 0}})", "APPLICATION/JSON; Charset=UTF-8"),
         200},
    };
    const size_t baseline = residentBytes(bench.pid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> done = false;
        std::atomic<size_t> peak = residentBytes(bench.pid());
        std::thread sampler([&] {
            while (!done) {
                peak = std::max<size_t>(peak, residentBytes(bench.pid()));
                std::this_thread::sleep_for(10ms);
            }
        });
        Reply answer;
        std::thread client([&] { answer = c.send(bench.port()); });
        // A normal request while the case runs.
        std::this_thread::sleep_for(300ms);
        const auto asked = std::chrono::steady_clock::now();
        const Reply normal = bench.request("GET", "/api/state");
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked);
        client.join();
        done = true;
        sampler.join();
        std::cout << "    " << c.what << ": " << answer.status << ", server "
                  << (peak / 1024 / 1024) << " MiB at most, a normal request "
                  << static_cast<int>(took.count() * 1000) << " ms\n";
        EXPECT_EQ(answer.status, c.status) << answer.head << answer.body.substr(0, 300);
        EXPECT_NE(answer.body.find(c.says), std::string::npos) << answer.body.substr(0, 300);
        EXPECT_LE(answer.head.size() + answer.body.size(), c.answerBytes);
        EXPECT_EQ(normal.status, 200);
        // Bounds far from what a fault costs (hundreds of MB; a page locked out for minutes).
        EXPECT_LT(peak, baseline + (48u << 20)) << "from " << baseline;
        EXPECT_LT(took.count(), 5.0);
    }
    const Json gauges = bench.get("/api/gauges");
    ASSERT_EQ(gauges.size(), 2u);
    EXPECT_EQ(gauges[0]["fault"], "");
    EXPECT_EQ(gauges[1]["fault"], "");
    EXPECT_EQ(bench.get("/api/state")[0]["variables"]["154"], 0.0)
        << "a refused change moved a variable";
}

TEST(ServeApi, ADialValueTurnsTheNeedleNoFasterThanItsRateAndTheTooltipIsTheMouseLists) {
    const Bench bench(builtFiles());
    const Reply set =
        bench.post("/api/gauges/0/variables", R"({"raw": {"154": 9600}, "show": {"135": 2400}})");
    ASSERT_EQ(set.status, 200) << set.body;
    const Json answer = Json::parse(set.body);
    EXPECT_EQ(answer["raw"]["135"], 16384) << set.body;

    // Each update may turn the needle by 360 degrees a second, 20 at 18 updates a second.
    double lastShown = bench.get("/api/state")[0]["needles"][0]["shown"];
    double lastTime = bench.get("/api/state")[0]["time"];
    const Json settled = bench.stateWhen(0, [&](const Json& state) {
        const Json& needle = state["needles"][0];
        const double shown = needle["shown"], time = state["time"];
        EXPECT_LE(std::abs(shown - lastShown), 360 * (time - lastTime) + 1e-6);
        lastShown = shown;
        lastTime = time;
        return needle["value"] == 2400.0 && shown == needle["direction"].get<double>();
    });
    EXPECT_EQ(settled["needles"][0]["value"], 2400.0);
    EXPECT_EQ(settled["needles"][0]["shown"], settled["needles"][0]["direction"]);
    EXPECT_EQ(settled["needles"][1]["value"], 500.0) << "engine 2 moved too";

    // An uploaded scenario is parsed with the gauges' names for their variables.
    const Reply parsed =
        bench.post("/api/scenarios",
                   Json{{"name", "idle.scenario"},
                        {"text", "0 Eng1RpmScaler 9600 # idle\n1.5 show eng1tachometer 2400rpm\n"}}
                       .dump());
    ASSERT_EQ(parsed.status, 200) << parsed.body;
    const Json events = Json::parse(parsed.body)["events"];
    ASSERT_EQ(events.size(), 2u) << parsed.body;
    EXPECT_EQ(events[0]["variable"], 154);
    EXPECT_EQ(events[0]["shown"], false);
    EXPECT_EQ(events[1]["variable"], 135);
    EXPECT_EQ(events[1]["seconds"], 1.5);
    EXPECT_EQ(events[1]["shown"], true);

    EXPECT_EQ(bench.get("/api/gauges/0/tooltip?x=151&y=151")["id"], 0xA020);
    EXPECT_EQ(bench.get("/api/gauges/0/tooltip?x=-5&y=151")["id"], 0);
}

// A gauge described only in the folder --gauge-data names: the server takes its unit and
// variables from there, and its module process checks it against the same description.
TEST(ServeApi, GaugeDataDescribesTheGaugesForTheServerAndTheirModuleProcesses) {
    const auto folder = fixtures::processFolder() / "panelhost-serve-gauge-data";
    std::filesystem::create_directories(folder / "descriptions");
    const auto* own = GaugeCatalogue::builtIn().find("dualtach");
    ASSERT_NE(own, nullptr);
    std::string json{std::istreambuf_iterator<char>(std::ifstream(own->file).rdbuf()), {}};
    json.replace(json.find("\"dualtach\""), 10, "\"zzaltach\"");
    std::ofstream(folder / "descriptions" / "zzaltach.json") << json;
    std::ifstream in(builtFiles().at(0), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    fixtures::renameGauge(bytes, "dualtach", "zzaltach");
    const auto renamed = folder / "zzaltach.gau";
    std::ofstream(renamed, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));

    const Bench bench({renamed.string()}, {"--gauge-data", (folder / "descriptions").string()});
    const Json gauge = bench.get("/api/gauges").at(0);
    EXPECT_EQ(gauge["name"], "zzaltach") << gauge.dump();
    EXPECT_EQ(gauge["dialUnit"], "rpm") << gauge.dump();
    // Undescribed, its house-style rules would not apply (N/A).
    size_t houseStyle = 0;
    for (const Json& rule : gauge["check"]["rules"]) {
        EXPECT_EQ(rule["status"], "PASS") << rule.dump();
        houseStyle += rule["group"] == "house style";
    }
    EXPECT_GT(houseStyle, 0u) << gauge["check"].dump();
    std::filesystem::remove_all(folder);
}

TEST(ServeApi, AModuleThatKillsItsProcessShowsItsFaultWhileTheOthersRun) {
    const auto build = fixtures::moduleBuilds({"dualtach"}).at(0);
    const auto folder = fixtures::processFolder() / "panelhost-serve-test";
    // call far eax: the emulator library aborts the process on it.
    const uint8_t abort[] = {0xFF, 0xD8};
    const auto bad = fixtures::writeFile(
        folder / "aborting" / "dualtach.gau",
        fixtures::withGaugeRoutine(build, layout::gaugeHeader::updateRoutine, abort));
    const auto rebuilt =
        fixtures::writeFile(folder / "rebuilt" / "dualtach.gau", fixtures::fileBytes(build.file));
    const Bench bench({build.file.string(), bad.string(), rebuilt.string()});

    const Json gauges = bench.get("/api/gauges");
    ASSERT_EQ(gauges.size(), 3u);
    // The module installs; its first update kills its process.
    const std::string fault =
        bench.stateWhen(1, [](const Json& state) { return state["fault"] != ""; })["fault"];
    EXPECT_NE(fault.find("SIGABRT"), std::string::npos) << fault;
    EXPECT_NE(fault.find("GaugeUpdate"), std::string::npos) << fault;
    bool checkFailed = false;
    for (const Json& rule : gauges[1]["check"]["rules"]) {
        checkFailed = checkFailed || (rule["failed"] == true && rule["group"] == "behaviour");
    }
    EXPECT_TRUE(checkFailed) << gauges[1]["check"].dump();
    EXPECT_EQ(bench.post("/api/gauges/1/variables", R"({"raw": {"135": 1}})").status, 409);

    // The good gauges go on updating.
    const double before = bench.get("/api/state")[0]["time"];
    const Json later = bench.stateWhen(
        0, [&](const Json& state) { return state["time"].get<double>() > before + 0.2; });
    EXPECT_GT(later["time"].get<double>(), before + 0.2);
    EXPECT_EQ(later["fault"], "");

    // The third module is rebuilt into the aborting one: the next listing loads it again.
    std::this_thread::sleep_for(10ms);
    fixtures::writeFile(rebuilt, fixtures::fileBytes(bad));
    const Json reloaded = bench.get("/api/gauges");
    EXPECT_EQ(reloaded[2]["starts"], 2);
    const Json faulted = bench.stateWhen(2, [](const Json& state) { return state["fault"] != ""; });
    EXPECT_NE(faulted["fault"].get<std::string>().find("SIGABRT"), std::string::npos)
        << faulted.dump();
    EXPECT_EQ(reloaded[0]["starts"], 1);
}

// A module process, or the child of it that runs the module, killed from outside is named with
// its signal (the child after it has run the gauge a while: between the host's calls, not
// "before any module code ran"), and started again when the page asks; the other gauge never
// stops.
TEST(ServeApi, AKilledModuleProcessIsNamedAndStartedAgainOnRequest) {
    const Bench bench(builtFiles());
    const std::string file = bench.get("/api/gauges")[1]["file"];
    const struct {
        const char* what;
        bool moduleChild; // the child that runs the module, else the module process
        int signal;
        const char* says;
    } cases[] = {
        {"module process, SIGTERM", false, SIGTERM, "killed by SIGTERM"},
        {"the module's child, SIGKILL", true, SIGKILL,
         "was killed by SIGKILL between the host's calls"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        const auto processes = bench.moduleProcesses();
        ASSERT_EQ(processes.size(), 2u);
        ASSERT_TRUE(processes.contains(file)) << file;
        pid_t victim = processes.at(file);
        if (c.moduleChild) {
            const auto children = childrenOf(victim);
            ASSERT_EQ(children.size(), 1u);
            victim = children.begin()->second;
        }
        const double time = bench.get("/api/state")[1]["time"];
        bench.stateWhen(
            1, [&](const Json& state) { return state["time"].get<double>() > time + 0.5; });
        kill(victim, c.signal);
        const Json dead =
            bench.stateWhen(1, [](const Json& state) { return state["fault"] != ""; });
        const std::string fault = dead["fault"];
        EXPECT_NE(fault.find(c.says), std::string::npos) << fault;
        EXPECT_EQ(fault.find("before any module code ran"), std::string::npos) << fault;
        EXPECT_EQ(bench.get("/api/state")[0]["fault"], "");

        const Reply restarted = bench.post("/api/gauges/1/restart", "{}");
        ASSERT_EQ(restarted.status, 200) << restarted.body;
        EXPECT_EQ(Json::parse(restarted.body)["starts"], i + 2);
        const double started = bench.get("/api/state")[1]["time"];
        const Json running = bench.stateWhen(
            1, [&](const Json& state) { return state["time"].get<double>() > started + 0.1; });
        EXPECT_EQ(running["fault"], "");
        EXPECT_GT(running["time"].get<double>(), started + 0.1);
        EXPECT_EQ(bench.post("/api/gauges/1/variables", R"({"raw": {"152": 20}})").status, 200);
    }
}

// Each gauge keeps its own clock: a module process that stops answering, one loaded again, or a
// burst of changes to one gauge leaves the other updating at the panel's rate (18 updates, one
// simulated second, a second).
TEST(ServeApi, OneGaugeStoppedOrBusyHoldsBackNoOther) {
    const Bench bench(builtFiles());
    const std::string stoppedFile = bench.get("/api/gauges")[1]["file"];
    const pid_t stopped = bench.moduleProcesses().at(stoppedFile);
    // Simulated seconds gauge 0 went on for, over a second of the clock, while `meanwhile` runs.
    const auto pace = [&](const std::function<void()>& meanwhile) {
        std::atomic<bool> done = false;
        std::thread other([&] {
            while (!done) {
                meanwhile();
            }
        });
        const double before = bench.get("/api/state")[0]["time"];
        const auto asked = std::chrono::steady_clock::now();
        const Json listing = bench.get("/api/gauges");
        const auto listed = std::chrono::steady_clock::now() - asked;
        std::this_thread::sleep_for(1s);
        const double after = bench.get("/api/state")[0]["time"];
        done = true;
        other.join();
        EXPECT_EQ(listing.size(), 2u);
        EXPECT_LT(listed, 2s) << "the listing waited on the other gauge";
        return after - before;
    };
    // The module process and the child that runs the module: its process group.
    ASSERT_EQ(kill(-stopped, SIGSTOP), 0);
    std::this_thread::sleep_for(100ms);
    const double stoppedAt = bench.get("/api/state")[1]["time"];
    const double whileStopped = pace([] { std::this_thread::sleep_for(10ms); });
    EXPECT_EQ(bench.get("/api/state")[1]["time"], stoppedAt) << "gauge 1 was not stopped";
    kill(-stopped, SIGCONT);
    const double duringBurst = pace([&] {
        std::vector<std::thread> burst;
        for (int i = 0; i < 20; ++i) {
            burst.emplace_back([&, i] {
                bench.post("/api/gauges/1/variables",
                           "{\"show\": {\"152\": " + std::to_string(10 + i) + "}}");
            });
        }
        for (std::thread& one : burst) {
            one.join();
        }
    });
    std::cout << "    gauge 0 went on " << whileStopped << " s while gauge 1 was stopped, "
              << duringBurst << " s during bursts of 20 changes to gauge 1, in 1 s\n";
    // The panel's pace is 1 simulated second a second; a gauge held back by the other would
    // not move at all (a stopped module is waited on for 10 s).
    EXPECT_GT(whileStopped, 0.8);
    EXPECT_GT(duringBurst, 0.8);
}

// --script: a file's size is looked at before it is read, a pipe is read, a FIFO's writer is
// waited for a bounded time, and standard input is read for "-".
TEST(ServeCommand, ScriptFilesAreBoundedAFifoWaitsForItsWriterAndABusyPortIsNamed) {
    const std::string program = PANELHOST_EXECUTABLE;
    const auto folder = fixtures::processFolder() / "panelhost-serve-script";
    std::filesystem::create_directories(folder);
    const std::string fifo = (folder / "fifo").string();
    std::filesystem::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string module = builtFiles().at(0);
    const auto run = [&](const std::string& shell) {
        std::string output;
        FILE* pipe = popen(("timeout 20 bash -c '" + shell + "' 2>&1").c_str(), "r");
        char chunk[4096];
        for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
            output.append(chunk, n);
        }
        return std::pair{WEXITSTATUS(pclose(pipe)), output};
    };
    const auto [zeroCode, zero] = run(program + " serve --port 0 --script /dev/zero " + module);
    EXPECT_EQ(zeroCode, 2) << zero;
    EXPECT_NE(zero.find("/dev/zero: larger than 256 KiB"), std::string::npos) << zero;
    const auto [dirCode, dir] = run(program + " serve --port 0 --script / " + module);
    EXPECT_EQ(dirCode, 2) << dir;
    const auto [unwrittenCode, unwritten] =
        run(program + " serve --port 0 --script " + fifo + " " + module);
    EXPECT_EQ(unwrittenCode, 2) << unwritten;
    EXPECT_NE(unwritten.find(fifo + ": no program opened it for writing within 5 s"),
              std::string::npos)
        << unwritten;
    // Served ones print their address once the scenarios are read, and are stopped then; a
    // FIFO's writer may come a moment later.
    const std::string out = (folder / "out").string();
    const struct {
        std::string script, meanwhile;
    } served[] = {{"--script " + fifo, "(sleep 1; echo 0 135 1 >" + fifo + ") & "},
                  {"--script - < <(echo 0 135 1)", ""},
                  {"--script <(echo 0 135 1)", ""}};
    for (const auto& [script, meanwhile] : served) {
        SCOPED_TRACE(script);
        // The last case's output would show an address before this server has started.
        std::filesystem::remove(out);
        const auto [code, output] =
            run(program + " serve --port 0 " + module + " " + script + " >" + out +
                " 2>&1 & server=$!; " + meanwhile + "until grep -q http: " + out +
                " || ! kill -0 $server 2>/dev/null; do sleep 0.05; done; kill -INT $server; " +
                "wait $server; code=$?; cat " + out + "; exit $code");
        EXPECT_EQ(code, 0) << output;
        EXPECT_NE(output.find("http://127.0.0.1:"), std::string::npos) << output;
    }
    std::filesystem::remove_all(folder);

    // A port another program listens on: refused with the reason and what to do.
    const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t length = sizeof address;
    getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
    const auto [busyCode, busy] =
        run(program + " serve --port " + std::to_string(ntohs(address.sin_port)) + " " + module);
    close(taken);
    EXPECT_EQ(busyCode, 2) << busy;
    EXPECT_NE(busy.find("Address already in use"), std::string::npos) << busy;
    EXPECT_NE(busy.find("--port 0 for a free one"), std::string::npos) << busy;
}

} // namespace
} // namespace panelhost
