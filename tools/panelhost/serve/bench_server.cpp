#include "serve/bench_server.h"

#include "dialvalue/scenario.h"
#include "gauge/variable_names.h"
#include "serve/bench_protocol.h"
#include "serve/gauge_process.h"
#include "serve/http_server.h"
#include "serve/png_bytes.h"
#include "serve/request_body.h"
#include "serve/web_assets.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace panelhost::serve {
namespace {

using namespace std::chrono_literals;

// How long a module's process may take: to check and install (the check runs the artwork rules),
// and to answer one request (finding a raw reading runs the value routine thousands of times).
constexpr auto StartTimeout = 120s;
constexpr auto RequestTimeout = 10s;

struct FileStamp {
    std::filesystem::file_time_type modified{};
    uintmax_t size = 0;
    bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stampOf(const std::string& file) {
    std::error_code error;
    FileStamp stamp;
    stamp.modified = std::filesystem::last_write_time(file, error);
    if (error) {
        return std::nullopt;
    }
    stamp.size = std::filesystem::file_size(file, error);
    if (error) {
        return std::nullopt;
    }
    return stamp;
}

// A line for the terminal from what a page sent: one line, no control characters (a terminal
// would take an escape sequence as a command), at most 500 bytes.
std::string terminalLine(std::string text) {
    text = text.substr(0, 500);
    std::replace_if(
        text.begin(), text.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, ' ');
    return text;
}

// One module on the bench. Its process belongs to a thread of its own, which runs the panel's
// updates on the gauge's own schedule and the requests queued for it in between; nothing else
// waits on the process. What the pages see is published under the mutex.
struct BenchGauge {
    size_t index = 0;
    std::string file;

    // The worker's own.
    std::unique_ptr<GaugeProcess> process;
    std::optional<FileStamp> stamp;
    const GaugeDescription* description = nullptr;
    std::set<uint32_t> readVariables; // needles' own and their further variables
    std::vector<GaugeNeedle> needles; // as the module reported them
    std::string fault;
    uint64_t generation = 0;               // of the latest change of variables
    uint64_t starts = 0;                   // how often the module was (re)loaded
    std::optional<StateMessage> lastState; // the module's latest
    // The gauge's time goes on with the wall clock: each update by the time since the last.
    std::chrono::steady_clock::time_point clock;
    double step = 1.0 / 18.0; // the module's own update interval, for the soak's fixed steps

    // Published, under the mutex.
    std::mutex mutex;
    Json listing = Json::object();               // what GET /api/gauges says of it
    std::optional<FileStamp> listedStamp;        // the file's when last listed
    std::map<std::string, std::string> pictures; // PNG bytes by name
    Json event = Json::object();                 // the latest state event
    std::deque<std::function<void()>> jobs;
    std::condition_variable wake;
    bool stopping = false;
    std::thread worker;
};

Json errorBody(const std::string& message) {
    return Json{{"error", message}};
}

HttpAnswer jsonAnswer(int status, const Json& body) {
    return {status, "application/json", jsonLine(body), {}};
}

} // namespace

struct BenchServer::State {
    BenchOptions options;
    std::vector<std::unique_ptr<BenchGauge>> gauges;
    std::unique_ptr<HttpServer> http;
    std::mutex streamsMutex;
    std::vector<std::shared_ptr<EventStream>> streams;

    // On the gauge's worker.
    void start(BenchGauge& gauge);
    // Publishes the state unless `quietly` (an update that only brings the gauge up to now).
    void update(BenchGauge& gauge, bool quietly = false);
    void publish(BenchGauge& gauge, bool always);
    Json applyChange(BenchGauge& gauge, SetRequest change, int& status);
    Json listGauge(BenchGauge& gauge, const GaugeMessage& hello,
                   std::map<std::string, std::string>& pictures);
    void runWorker(BenchGauge& gauge);

    void post(BenchGauge& gauge, std::function<void()> job);
    // To every page; an event not yet sent to a page is replaced by a later one of its `key`.
    void broadcast(const std::string& key, const std::string& event, const std::string& data);
    dialvalue::VariableNamer variableNamer(BenchGauge& gauge);
    Json scenarioEvents(const std::string& text, const std::string& name);
    // The routes, by group; each says whether the request was its own.
    void handle(const std::shared_ptr<HttpExchange>& exchange);
    bool routePage(const std::shared_ptr<HttpExchange>& exchange);
    bool routeListing(const std::shared_ptr<HttpExchange>& exchange);
    bool routeState(const std::shared_ptr<HttpExchange>& exchange);
    bool routeScenarios(const std::shared_ptr<HttpExchange>& exchange);
    bool routeLog(const std::shared_ptr<HttpExchange>& exchange);
    bool routeGauge(const std::shared_ptr<HttpExchange>& exchange);
    bool routePicture(BenchGauge& gauge, const std::string& rest,
                      const std::shared_ptr<HttpExchange>& exchange);
    bool routeVariables(BenchGauge& gauge, const std::string& rest,
                        const std::shared_ptr<HttpExchange>& exchange);
    bool routeRestart(BenchGauge& gauge, const std::string& rest,
                      const std::shared_ptr<HttpExchange>& exchange);
    bool routeTooltip(BenchGauge& gauge, const std::string& rest,
                      const std::shared_ptr<HttpExchange>& exchange);
};

// The page's picture of the gauge: its hello with the bitmaps served apart (into `pictures`),
// the dial's stops on each needle and every variable it reads, named from its description.
Json BenchServer::State::listGauge(BenchGauge& gauge, const GaugeMessage& hello,
                                   std::map<std::string, std::string>& pictures) {
    Json listing = encode(ModuleMessage{hello});
    listing.erase("type");
    for (size_t index = 0; index < hello.layers.size(); ++index) {
        const std::string name = "layer" + std::to_string(index);
        pictures[name] = fromBase64(hello.layers[index].png).value_or("");
        listing["layers"][index].erase("png");
        listing["layers"][index]["picture"] = name;
    }
    if (options.catalogue) {
        gauge.description = options.catalogue->find(hello.name);
    }
    for (Json& needle : listing["needles"]) {
        if (gauge.description) {
            needle["lower"] = gauge.description->value.lowerStop;
            needle["upper"] = gauge.description->value.upperStop;
        }
    }
    for (const GaugeNeedle& needle : hello.needles) {
        gauge.readVariables.insert(needle.variable);
        gauge.readVariables.insert(needle.further.begin(), needle.further.end());
    }
    gauge.needles = hello.needles;
    Json variables = Json::array();
    for (const uint32_t id : gauge.readVariables) {
        Json variable{{"id", id}, {"symbol", ""}, {"meaning", ""}, {"unit", "raw"}};
        if (const GaugeVariable* known =
                gauge.description ? gauge.description->variable(id) : nullptr) {
            variable["symbol"] = known->symbol;
            variable["meaning"] = known->meaning;
            variable["unit"] = known->unit;
        }
        variables.push_back(variable);
    }
    listing["variables"] = variables;
    listing["dialUnit"] = gauge.description ? gauge.description->dialUnit : "";
    return listing;
}

void BenchServer::State::start(BenchGauge& gauge) {
    gauge.process.reset();
    gauge.fault.clear();
    gauge.readVariables.clear();
    gauge.needles.clear();
    gauge.description = nullptr;
    gauge.lastState.reset();
    ++gauge.starts;
    gauge.stamp = stampOf(gauge.file);
    Json check;
    std::optional<GaugeMessage> hello;
    std::vector<std::string> command = options.gaugeCommand;
    command.push_back(gauge.file);
    try {
        gauge.process = std::make_unique<GaugeProcess>(command);
        if (auto reported = gauge.process->next<CheckMessage>(StartTimeout)) {
            check = encode(ModuleMessage{std::move(*reported)});
        }
        hello = gauge.process->next<GaugeMessage>(StartTimeout);
        if (!hello) {
            gauge.fault = gauge.process->fault();
        } else if (hello->updateInterval > 0 && hello->updateInterval <= 1) {
            gauge.step = hello->updateInterval;
        }
    } catch (const std::exception& error) {
        gauge.fault = error.what();
    }
    std::map<std::string, std::string> pictures;
    Json listing = hello ? listGauge(gauge, *hello, pictures) : Json::object();
    listing["file"] = gauge.file;
    listing["check"] = check;
    listing["starts"] = gauge.starts;
    listing["index"] = gauge.index;
    gauge.clock = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(gauge.mutex);
        gauge.listing = std::move(listing);
        gauge.pictures = std::move(pictures);
        gauge.listedStamp = gauge.stamp;
    }
    if (!gauge.fault.empty()) {
        std::cerr << "panelhost serve: " << gauge.file << ": " << gauge.fault << "\n";
    }
    publish(gauge, true);
}

// One update, as far on in the gauge's time as the wall clock went since the last; however many
// changes come, and whenever, the gauge lives one second a second. With no pause between updates
// (the soak's pace) each is one of the module's own intervals.
void BenchServer::State::update(BenchGauge& gauge, bool quietly) {
    if (!gauge.process || !gauge.process->running()) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const double seconds = options.updateInterval > 0
                               ? std::chrono::duration<double>(now - gauge.clock).count()
                               : gauge.step;
    gauge.clock = now;
    if (auto state = gauge.process->request<StateMessage>(UpdateRequest{seconds}, RequestTimeout)) {
        gauge.lastState = std::move(*state);
        if (!quietly) {
            publish(gauge, false);
        }
    } else {
        gauge.fault = gauge.process->fault();
        std::cerr << "panelhost serve: " << gauge.file << ": " << gauge.fault << "\n";
        publish(gauge, true);
    }
}

// The gauge's state as every page sees it: the raw variables, each needle's value, direction
// and shown bearing, the fault. Sent to the pages when it changed (or `always`).
void BenchServer::State::publish(BenchGauge& gauge, bool always) {
    StateMessage state = gauge.lastState.value_or(StateMessage{});
    for (const uint32_t id : gauge.readVariables) {
        state.variables.try_emplace(id, 0.0);
    }
    const Json encoded = encode(ModuleMessage{state});
    const Json& needles = encoded["needles"];
    const Json& variables = encoded["variables"];
    Json event{{"index", gauge.index}, {"needles", needles},     {"variables", variables},
               {"fault", gauge.fault}, {"starts", gauge.starts}, {"generation", gauge.generation},
               {"time", state.time}};
    {
        std::lock_guard lock(gauge.mutex);
        if (!always && gauge.event.value("needles", Json()) == needles &&
            gauge.event.value("variables", Json()) == variables &&
            gauge.event.value("generation", uint64_t{0}) == gauge.generation) {
            gauge.event["time"] = event["time"];
            return;
        }
        gauge.event = event;
    }
    broadcast("state " + std::to_string(gauge.index), "state",
              event.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void BenchServer::State::broadcast(const std::string& key, const std::string& event,
                                   const std::string& data) {
    std::lock_guard lock(streamsMutex);
    std::erase_if(streams, [&](const std::shared_ptr<EventStream>& stream) {
        return !stream->send(key, event, data);
    });
}

// The symbols of the gauge's description, for a change that names its variables so.
dialvalue::VariableNamer BenchServer::State::variableNamer(BenchGauge& gauge) {
    auto names = std::make_shared<VariableNames>();
    {
        std::lock_guard lock(gauge.mutex);
        if (gauge.listing.contains("name") && gauge.listing["name"].is_string()) {
            const std::string name = gauge.listing["name"];
            names->add(name, options.catalogue ? options.catalogue->find(name) : nullptr);
        }
    }
    return [names](std::string_view symbol) { return names->resolve(symbol); };
}

// Applies a change of variables, already read; answers what to send back.
Json BenchServer::State::applyChange(BenchGauge& gauge, SetRequest change, int& status) {
    if (!gauge.process || !gauge.process->running() || gauge.needles.empty()) {
        status = 409;
        return errorBody("the gauge is not running: " + gauge.fault);
    }
    for (const VariableValues* part : {&change.raw, &change.show}) {
        for (const auto& [id, value] : *part) {
            if (!gauge.readVariables.contains(id)) {
                status = 400;
                return errorBody("the gauge reads no variable " + std::to_string(id));
            }
        }
    }
    change.generation = gauge.generation + 1;
    // The time up to the change goes by with the variables as they were: a needle turns toward
    // a new value only from the moment it is set.
    if (options.updateInterval > 0) {
        update(gauge, true);
        if (!gauge.process->running()) {
            status = 409;
            return errorBody("the gauge stopped: " + gauge.fault);
        }
    }
    const std::optional<SetReply> reply = gauge.process->request<SetReply>(change, RequestTimeout);
    if (!reply) {
        gauge.fault = gauge.process->fault();
        std::cerr << "panelhost serve: " << gauge.file << ": " << gauge.fault << "\n";
        publish(gauge, true);
        status = 409;
        return errorBody("the gauge stopped: " + gauge.fault);
    }
    Json answer = encode(ModuleMessage{*reply});
    // A refusal is the solver's, in its own words (a dial value outside the stops, one no raw
    // reading gives, a variable that drives no needle); nothing changed.
    if (!reply->error.empty()) {
        status = 400;
        return answer;
    }
    gauge.generation += 1;
    // The change shows at once: an update now (as far on as the clock went since the change was
    // made), and the panel's next one an interval later.
    if (options.updateInterval > 0) {
        update(gauge);
    }
    status = 200;
    answer["generation"] = gauge.generation;
    return answer;
}

// The gauge's own clock: an update every interval, and queued requests as they come; a slow
// module or a long request delays this gauge alone.
void BenchServer::State::runWorker(BenchGauge& gauge) {
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(options.updateInterval));
    auto next = std::chrono::steady_clock::now();
    bool updated = false;
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(gauge.mutex);
            gauge.wake.wait_until(lock, next,
                                  [&] { return gauge.stopping || !gauge.jobs.empty(); });
            if (gauge.stopping) {
                return;
            }
            // An update that is due goes first, taking turns with requests: a burst of requests
            // never stops the clock, nor a clock with no pause the requests.
            if (!gauge.jobs.empty() && (updated || std::chrono::steady_clock::now() < next)) {
                job = std::move(gauge.jobs.front());
                gauge.jobs.pop_front();
            }
        }
        updated = !job;
        if (job) {
            const uint64_t before = gauge.generation;
            job();
            if (gauge.generation != before) {
                next = std::chrono::steady_clock::now() + interval;
            }
            continue;
        }
        update(gauge);
        reapOrphans();
        next += interval;
        const auto now = std::chrono::steady_clock::now();
        if (next < now) {
            next = now + interval; // a slow update delays the next rather than bunching them
        }
    }
}

void BenchServer::State::post(BenchGauge& gauge, std::function<void()> job) {
    {
        std::lock_guard lock(gauge.mutex);
        gauge.jobs.push_back(std::move(job));
    }
    gauge.wake.notify_all();
}

Json BenchServer::State::scenarioEvents(const std::string& text, const std::string& name) {
    VariableNames names;
    for (auto& gauge : gauges) {
        std::lock_guard lock(gauge->mutex);
        if (gauge->listing.contains("name")) {
            const std::string gaugeName = gauge->listing["name"];
            names.add(gaugeName, options.catalogue ? options.catalogue->find(gaugeName) : nullptr);
        }
    }
    const dialvalue::VariableNamer namer = [&](std::string_view symbol) {
        return names.resolve(symbol);
    };
    const auto parsed = dialvalue::parseScenario(text, name, namer);
    if (parsed.size() > options.maxScenarioEvents) {
        throw dialvalue::ScenarioError(name, parsed[options.maxScenarioEvents].line,
                                       "more than " + std::to_string(options.maxScenarioEvents) +
                                           " events; the bench plays at most that many");
    }
    Json events = Json::array();
    for (const dialvalue::ScenarioEvent& event : parsed) {
        // A unit word after a dial value must be the dial's, as for animate.
        if (event.shown && !event.unit.empty()) {
            if (const auto unit = names.checkUnit(event.variableId, event.unit);
                !unit.refusal.empty()) {
                throw dialvalue::ScenarioError(name, event.line, unit.refusal);
            }
        }
        events.push_back({{"seconds", event.seconds},
                          {"variable", event.variableId},
                          {"value", event.value},
                          {"shown", event.shown}});
    }
    return events;
}

// The routes, a group a step: each answers the requests that are its own and says whether it did.
using Exchange = std::shared_ptr<HttpExchange>;

namespace {

bool isGet(const HttpRequest& request) {
    return request.method == "GET" || request.method == "HEAD";
}

} // namespace

void BenchServer::State::handle(const Exchange& exchange) {
    if (!(routePage(exchange) || routeListing(exchange) || routeState(exchange) ||
          routeScenarios(exchange) || routeLog(exchange) || routeGauge(exchange))) {
        exchange->answer(jsonAnswer(404, errorBody("no such page")));
    }
}

// The page and its script.
bool BenchServer::State::routePage(const Exchange& exchange) {
    const HttpRequest& request = exchange->request();
    if (isGet(request) && request.path == "/") {
        exchange->answer({200, "text/html; charset=utf-8", std::string(benchPage), {}});
        return true;
    }
    if (isGet(request) && request.path == "/bench.js") {
        exchange->answer({200, "text/javascript; charset=utf-8", std::string(benchScript), {}});
        return true;
    }
    return false;
}

// Everything about every gauge; a module whose file changed since it was loaded is loaded
// again first, so that reloading the page after a rebuild shows the new module.
bool BenchServer::State::routeListing(const Exchange& exchange) {
    const HttpRequest& request = exchange->request();
    if (!isGet(request) || request.path != "/api/gauges") {
        return false;
    }
    // Only the gauges whose files changed are waited for, each loaded again on its thread.
    struct Gathering {
        std::mutex mutex;
        size_t left = 1;
    };
    auto gathering = std::make_shared<Gathering>();
    const auto answerWhenDone = [this, gathering, exchange] {
        std::lock_guard lock(gathering->mutex);
        if (--gathering->left > 0) {
            return;
        }
        Json listing = Json::array();
        for (auto& each : gauges) {
            std::lock_guard gaugeLock(each->mutex);
            Json entry = each->listing;
            entry["fault"] = each->event.value("fault", std::string());
            listing.push_back(std::move(entry));
        }
        exchange->answer(jsonAnswer(200, listing));
    };
    for (auto& one : gauges) {
        BenchGauge& gauge = *one;
        const auto stamp = stampOf(gauge.file);
        std::lock_guard lock(gauge.mutex);
        if (stamp == gauge.listedStamp) {
            continue;
        }
        gauge.listedStamp = stamp;
        {
            std::lock_guard gatheringLock(gathering->mutex);
            ++gathering->left;
        }
        gauge.jobs.push_back([this, &gauge, answerWhenDone] {
            if (stampOf(gauge.file) != gauge.stamp) {
                start(gauge);
            }
            answerWhenDone();
        });
        gauge.wake.notify_all();
    }
    answerWhenDone();
    return true;
}

// Every gauge's state now; and as events, now and then each change as it happens.
bool BenchServer::State::routeState(const Exchange& exchange) {
    const HttpRequest& request = exchange->request();
    if (isGet(request) && request.path == "/api/state") {
        Json states = Json::array();
        for (auto& gauge : gauges) {
            std::lock_guard lock(gauge->mutex);
            states.push_back(gauge->event);
        }
        exchange->answer(jsonAnswer(200, states));
        return true;
    }
    if (isGet(request) && request.path == "/api/events") {
        auto stream = exchange->openStream();
        std::lock_guard lock(streamsMutex);
        for (auto& gauge : gauges) {
            std::lock_guard gaugeLock(gauge->mutex);
            stream->send("state " + std::to_string(gauge->index), "state",
                         gauge->event.dump(-1, ' ', false, Json::error_handler_t::replace));
        }
        streams.push_back(std::move(stream));
        return true;
    }
    return false;
}

// The --script scenarios, parsed; and a scenario's text, uploaded by the page with its file's
// name: parsed here, never looked for on disk.
bool BenchServer::State::routeScenarios(const Exchange& exchange) {
    const HttpRequest& request = exchange->request();
    if (request.path != "/api/scenarios") {
        return false;
    }
    if (isGet(request)) {
        Json listing = Json::array();
        for (const BenchScenario& scenario : options.scenarios) {
            Json one{{"name", scenario.name}};
            try {
                one["events"] = scenarioEvents(scenario.text, scenario.name);
            } catch (const dialvalue::ScenarioError& error) {
                one["error"] = error.what();
            }
            listing.push_back(std::move(one));
        }
        exchange->answer(jsonAnswer(200, listing));
        return true;
    }
    if (request.method != "POST") {
        return false;
    }
    std::string notJson;
    const Json body = parseBody(request.body, notJson).value_or(Json());
    if (!notJson.empty()) {
        exchange->answer(jsonAnswer(400, errorBody(notJson)));
        return true;
    }
    if (!body.is_object() || !body.contains("text") || !body["text"].is_string() ||
        (body.contains("name") && !body["name"].is_string())) {
        exchange->answer(
            jsonAnswer(400, errorBody("the body is not {\"name\": ..., \"text\": ...}")));
        return true;
    }
    const std::string name = body.value("name", std::string("uploaded scenario")).substr(0, 200);
    try {
        exchange->answer(jsonAnswer(200, {{"events", scenarioEvents(body["text"], name)}}));
    } catch (const dialvalue::ScenarioError& error) {
        std::cerr << "panelhost serve: " << terminalLine(error.what()) << "\n";
        exchange->answer(jsonAnswer(400, errorBody(error.what())));
    }
    return true;
}

// A page's own error, one line in the terminal.
bool BenchServer::State::routeLog(const Exchange& exchange) {
    const HttpRequest& request = exchange->request();
    if (request.method != "POST" || request.path != "/api/log") {
        return false;
    }
    std::string notJson;
    const Json body = parseBody(request.body, notJson).value_or(Json());
    if (!notJson.empty()) {
        exchange->answer(jsonAnswer(400, errorBody(notJson)));
        return true;
    }
    if (!body.is_object() || !body.contains("message") || !body["message"].is_string()) {
        exchange->answer(jsonAnswer(400, errorBody("the body is not {\"message\": ...}")));
        return true;
    }
    const Json where = body.value("where", Json(""));
    std::cerr << "panelhost serve: page: "
              << terminalLine((where.is_string() ? where.get<std::string>() : "?") + ": " +
                              body["message"].get<std::string>())
              << "\n";
    exchange->answer(jsonAnswer(200, Json::object()));
    return true;
}

// /api/gauges/N/...: one gauge's pictures, variables, restart and tooltips.
bool BenchServer::State::routeGauge(const Exchange& exchange) {
    const std::string& path = exchange->request().path;
    const std::string prefix = "/api/gauges/";
    if (!path.starts_with(prefix)) {
        return false;
    }
    const size_t slash = path.find('/', prefix.size());
    const std::string number = path.substr(prefix.size(), slash - prefix.size());
    if (slash == std::string::npos || number.empty() || number.size() > 6 ||
        number.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(number) >= gauges.size()) {
        exchange->answer(
            jsonAnswer(404, errorBody("no gauge " + number.substr(0, 20) + " on this bench")));
        return true;
    }
    BenchGauge& gauge = *gauges[std::stoul(number)];
    const std::string rest = path.substr(slash + 1);
    if (!(routePicture(gauge, rest, exchange) || routeVariables(gauge, rest, exchange) ||
          routeRestart(gauge, rest, exchange) || routeTooltip(gauge, rest, exchange))) {
        exchange->answer(jsonAnswer(404, errorBody("no such page")));
    }
    return true;
}

// The dial (layer0) and each needle, upright. Served whole: a Range is not taken.
bool BenchServer::State::routePicture(BenchGauge& gauge, const std::string& rest,
                                      const Exchange& exchange) {
    if (!isGet(exchange->request()) || !rest.starts_with("pictures/") || !rest.ends_with(".png")) {
        return false;
    }
    const std::string name = rest.substr(9, rest.size() - 13);
    std::lock_guard lock(gauge.mutex);
    const auto picture = gauge.pictures.find(name);
    if (picture == gauge.pictures.end()) {
        exchange->answer(jsonAnswer(404, errorBody("no such picture")));
    } else {
        exchange->answer({200, "image/png", picture->second, {}});
    }
    return true;
}

// {"raw": {"154": 9600}, "show": {"135": 2400}}: raw readings, and dial values for the needles'
// own variables, which the module's process turns into raw readings; read as the command line
// reads --var and --show, and refused in its words.
bool BenchServer::State::routeVariables(BenchGauge& gauge, const std::string& rest,
                                        const Exchange& exchange) {
    const HttpRequest& request = exchange->request();
    if (request.method != "POST" || rest != "variables") {
        return false;
    }
    VariableChange read = readVariableChange(request.body, variableNamer(gauge));
    if (!read.refusal.empty()) {
        exchange->answer(jsonAnswer(400, errorBody(read.refusal)));
        return true;
    }
    post(gauge, [this, &gauge, change = std::move(read.change), exchange] {
        int status = 200;
        Json answer = applyChange(gauge, change, status);
        exchange->answer(jsonAnswer(status, answer));
    });
    return true;
}

// The module started again, after it died or whenever the page asks.
bool BenchServer::State::routeRestart(BenchGauge& gauge, const std::string& rest,
                                      const Exchange& exchange) {
    if (exchange->request().method != "POST" || rest != "restart") {
        return false;
    }
    post(gauge, [this, &gauge, exchange] {
        start(gauge);
        std::lock_guard lock(gauge.mutex);
        Json listing = gauge.listing;
        listing["fault"] = gauge.fault;
        exchange->answer(jsonAnswer(200, listing));
    });
    return true;
}

// The tooltip at a point of the gauge frame, ?x=X&y=Y.
bool BenchServer::State::routeTooltip(BenchGauge& gauge, const std::string& rest,
                                      const Exchange& exchange) {
    const HttpRequest& request = exchange->request();
    if (!isGet(request) || rest != "tooltip") {
        return false;
    }
    int32_t point[2] = {0, 0};
    const char* names[2] = {"x", "y"};
    for (int i = 0; i < 2; ++i) {
        const std::string text = request.parameter(names[i]);
        char* end = nullptr;
        const long value = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || value < -100000 || value > 100000) {
            exchange->answer(
                jsonAnswer(400, errorBody(std::string(names[i]) +
                                          " must be a whole number of pixels within 100000")));
            return true;
        }
        point[i] = static_cast<int32_t>(value);
    }
    post(gauge, [this, &gauge, point = std::array{point[0], point[1]}, exchange] {
        if (!gauge.process || !gauge.process->running()) {
            return exchange->answer(
                jsonAnswer(409, errorBody("the gauge is not running: " + gauge.fault)));
        }
        const auto reply = gauge.process->request<TooltipReply>(TooltipRequest{point[0], point[1]},
                                                                RequestTimeout);
        if (!reply) {
            gauge.fault = gauge.process->fault();
            publish(gauge, true);
            return exchange->answer(
                jsonAnswer(409, errorBody("the gauge stopped: " + gauge.fault)));
        }
        exchange->answer(jsonAnswer(200, encode(ModuleMessage{*reply})));
    });
    return true;
}

BenchServer::BenchServer(BenchOptions options) : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
    for (const std::string& file : state_->options.files) {
        auto gauge = std::make_unique<BenchGauge>();
        gauge->index = state_->gauges.size();
        gauge->file = file;
        gauge->listing = {{"file", file}, {"index", gauge->index}};
        state_->gauges.push_back(std::move(gauge));
    }
    HttpLimits limits;
    limits.bodyBytes = state_->options.maxBodyBytes;
    state_->http = std::make_unique<HttpServer>(
        limits, [this](const std::shared_ptr<HttpExchange>& exchange) { state_->handle(exchange); },
        [](const std::string& notice) { std::cerr << "panelhost serve: " << notice << "\n"; });
}

void BenchServer::startModules() {
    // Each gauge starts on its own worker, all at once; this waits for the last.
    std::mutex mutex;
    std::condition_variable done;
    size_t left = state_->gauges.size();
    for (auto& gauge : state_->gauges) {
        BenchGauge& one = *gauge;
        one.worker = std::thread([this, &one] { state_->runWorker(one); });
        state_->post(one, [&, gaugePtr = &one] {
            state_->start(*gaugePtr);
            std::lock_guard lock(mutex);
            --left;
            done.notify_all();
        });
    }
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return left == 0; });
    // A --script scenario that cannot play says so here too, not on the page alone.
    for (const BenchScenario& scenario : state_->options.scenarios) {
        try {
            state_->scenarioEvents(scenario.text, scenario.name);
        } catch (const dialvalue::ScenarioError& error) {
            std::cerr << "panelhost serve: " << error.what() << "\n";
        }
    }
}

BenchServer::~BenchServer() {
    stop();
    for (auto& gauge : state_->gauges) {
        if (gauge->worker.joinable()) {
            gauge->worker.join();
        }
        gauge->process.reset();
        gauge->jobs.clear(); // requests never answered hold their connections
    }
    // The streams' connections belong to the server's event loop: they go before it does.
    {
        std::lock_guard lock(state_->streamsMutex);
        state_->streams.clear();
    }
    state_->http.reset();
}

int BenchServer::bind(const std::string& address, int port, std::string& why) {
    try {
        return state_->http->bind(address, port);
    } catch (const std::exception& error) {
        why = error.what();
        return -1;
    }
}

void BenchServer::run() {
    state_->http->run();
    stop();
}

void BenchServer::stop() {
    for (auto& gauge : state_->gauges) {
        {
            std::lock_guard lock(gauge->mutex);
            gauge->stopping = true;
        }
        gauge->wake.notify_all();
    }
    state_->http->stop();
}

} // namespace panelhost::serve
