// The live bench's HTTP API, against `panelhost serve` running the built modules: bad requests
// get 4xx answers and leave the server up, a change of variables moves the needle no faster
// than its turn rate, and a module that kills its process shows its fault while the others run.
#include "gauge/gauge_description.h"
#include "host/layout.h"
#include "module_builds.h"
#include "patched_module.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace panelhost {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// `panelhost serve --port 0` on `files`, stopped with Ctrl-C's signal at the end.
class Bench {
public:
    explicit Bench(const std::vector<std::string>& files,
                   const std::vector<std::string>& options = {}) {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        std::vector<std::string> words = {PANELHOST_EXECUTABLE, "serve", "--port", "0"};
        words.insert(words.end(), files.begin(), files.end());
        words.insert(words.end(), options.begin(), options.end());
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            std::vector<char*> argv;
            for (std::string& word : words) {
                argv.push_back(word.data());
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        // "panelhost serve: http://127.0.0.1:PORT/ (Ctrl-C stops)"
        std::string printed;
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
            port_ = std::stoi(printed.substr(at + 10));
        }
    }
    ~Bench() {
        if (pid_ > 0) {
            kill(pid_, SIGINT);
            int status = 0;
            waitpid(pid_, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
    }

    httplib::Client client() const {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(30, 0);
        return client;
    }
    Json get(const std::string& path) const {
        const auto answer = client().Get(path.c_str());
        EXPECT_TRUE(answer) << path;
        EXPECT_EQ(answer ? answer->status : 0, 200) << path;
        return answer ? Json::parse(answer->body, nullptr, false) : Json();
    }
    // Polls the needles' state until `ready` holds for gauge `index` (bounded).
    Json stateWhen(size_t index, const std::function<bool(const Json&)>& ready) const {
        Json state;
        for (int i = 0; i < 200; ++i) {
            state = get("/api/state").at(index);
            if (ready(state)) {
                break;
            }
            std::this_thread::sleep_for(25ms);
        }
        return state;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

std::vector<std::string> builtFiles() {
    std::vector<std::string> files;
    for (const auto& build : fixtures::moduleBuilds()) {
        if (build.toolchain == "gnu") {
            files.push_back(build.file.string());
        }
    }
    return files;
}

TEST(ServeApi, BadRequestsAreRefusedWithFourHundredsAndTheServerStaysUp) {
    const Bench bench(builtFiles());
    struct Case {
        const char* what;
        bool post;
        std::string path, body;
        int status;
    };
    const Case cases[] = {
        {"malformed JSON", true, "/api/gauges/0/variables", "{\"raw\":", 400},
        {"JSON that is no object", true, "/api/gauges/0/variables", "[1, 2]", 400},
        {"unknown part", true, "/api/gauges/0/variables", R"({"speed": {"135": 1}})", 400},
        {"unknown gauge", true, "/api/gauges/2/variables", "{}", 404},
        {"huge gauge index", true, "/api/gauges/99999999999999999999/variables", "{}", 404},
        {"variable the gauge does not read", true, "/api/gauges/0/variables",
         R"({"raw": {"152": 1}})", 400},
        {"variable that is no number", true, "/api/gauges/0/variables", R"({"raw": {"x": 1}})",
         400},
        {"value that is a string", true, "/api/gauges/0/variables", R"({"raw": {"135": "nan"}})",
         400},
        {"value beyond a double", true, "/api/gauges/0/variables", R"({"raw": {"135": 1e999}})",
         400},
        {"dial value beyond the stops", true, "/api/gauges/0/variables",
         R"({"show": {"135": 9000}})", 400},
        {"dial value for a scaler", true, "/api/gauges/0/variables", R"({"show": {"154": 2}})",
         400},
        {"body over the limit", true, "/api/gauges/0/variables",
         "{\"raw\": {\"135\": 1" + std::string(1 << 20, '0') + "}}", 413},
        {"scenario with a bad line", true, "/api/scenarios", "0 135 fast\n", 400},
        {"scenario in another dial's unit", true, "/api/scenarios", "0 show 135 25inHg\n", 400},
        {"tooltip without a point", false, "/api/gauges/0/tooltip", "", 400},
        {"tooltip far outside", false, "/api/gauges/0/tooltip?x=1&y=99999999999", "", 400},
        {"tooltip at no number", false, "/api/gauges/0/tooltip?x=1e2&y=3", "", 400},
        {"path traversal", false, "/../../../etc/passwd", "", 404},
        {"encoded traversal", false, "/api/gauges/0/pictures/..%2F..%2Fetc%2Fpasswd.png", "", 404},
        {"picture of no layer", false, "/api/gauges/0/pictures/layer9.png", "", 404},
        {"unknown file", false, "/index.php", "", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = bench.client();
        const auto answer = c.post ? client.Post(c.path.c_str(), c.body, "application/json")
                                   : client.Get(c.path.c_str());
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status) << answer->body;
    }
    const Json gauges = bench.get("/api/gauges");
    ASSERT_EQ(gauges.size(), 2u);
    EXPECT_EQ(gauges[0]["fault"], "");
    EXPECT_EQ(gauges[1]["fault"], "");
}

TEST(ServeApi, ADialValueTurnsTheNeedleNoFasterThanItsRateAndTheTooltipIsTheMouseLists) {
    const Bench bench(builtFiles());
    auto client = bench.client();
    const auto set =
        client.Post("/api/gauges/0/variables", R"({"raw": {"154": 9600}, "show": {"135": 2400}})",
                    "application/json");
    ASSERT_TRUE(set);
    ASSERT_EQ(set->status, 200) << set->body;
    const Json answer = Json::parse(set->body);
    EXPECT_EQ(answer["raw"]["135"], 16384) << set->body;

    // Each update may turn the needle by 360 degrees a second, 20 at 18 updates a second.
    double lastShown = bench.get("/api/state")[0]["state"]["needles"][0]["shown"];
    double lastTime = bench.get("/api/state")[0]["state"]["time"];
    const Json settled = bench.stateWhen(0, [&](const Json& state) {
        const Json& needle = state["state"]["needles"][0];
        const double shown = needle["shown"], time = state["state"]["time"];
        EXPECT_LE(std::abs(shown - lastShown), 360 * (time - lastTime) + 1e-6);
        lastShown = shown;
        lastTime = time;
        return needle["value"] == 2400.0 && shown == needle["direction"].get<double>();
    });
    EXPECT_EQ(settled["state"]["needles"][0]["value"], 2400.0);
    EXPECT_EQ(settled["state"]["needles"][0]["shown"], settled["state"]["needles"][0]["direction"]);
    EXPECT_EQ(settled["state"]["needles"][1]["value"], 500.0) << "engine 2 moved too";

    // An uploaded scenario is parsed with the gauges' names for their variables.
    const auto parsed =
        client.Post("/api/scenarios",
                    "0 Eng1RpmScaler 9600 # idle\n1.5 show eng1tachometer 2400rpm\n", "text/plain");
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->status, 200) << parsed->body;
    const Json events = Json::parse(parsed->body)["events"];
    ASSERT_EQ(events.size(), 2u) << parsed->body;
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
    // A folder of this run's own: other checkouts may run the same test at the same time.
    const auto folder = std::filesystem::temp_directory_path() /
                        ("panelhost-serve-gauge-data-" + std::to_string(getpid()));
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
    const auto folder = std::filesystem::temp_directory_path() / "panelhost-serve-test";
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
    const auto set = bench.client().Post("/api/gauges/1/variables", R"({"raw": {"135": 1}})",
                                         "application/json");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->status, 409);

    // The good gauges go on updating.
    const double before = bench.get("/api/state")[0]["state"]["time"];
    const Json later = bench.stateWhen(
        0, [&](const Json& state) { return state["state"]["time"].get<double>() > before + 0.2; });
    EXPECT_GT(later["state"]["time"].get<double>(), before + 0.2);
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

} // namespace
} // namespace panelhost
