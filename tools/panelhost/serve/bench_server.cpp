#include "serve/bench_server.h"

#include "gauge/variable_names.h"
#include "render/scenario.h"
#include "serve/gauge_process.h"
#include "serve/http_server.h"
#include "serve/png_bytes.h"
#include "serve/web_assets.h"

#include <algorithm>
#include <array>
#include <charconv>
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

// The shortest text that reads back as the same number.
std::string numberText(double value) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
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
    Json needles = Json::array();     // as the module reported them, with the dial's stops
    std::string fault;
    uint64_t generation = 0; // of the latest change of variables
    uint64_t starts = 0;     // how often the module was (re)loaded
    Json lastState;          // the module's latest state message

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

// A variable number written as a JSON key: decimal digits only, within 32 bits.
std::optional<uint32_t> variableKey(const std::string& key) {
    if (key.empty() || key.size() > 10 ||
        key.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const uint64_t value = std::stoull(key);
    if (value > UINT32_MAX) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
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
    void update(BenchGauge& gauge);
    void publish(BenchGauge& gauge, bool always);
    Json applyChange(BenchGauge& gauge, const Json& body, int& status);
    void runWorker(BenchGauge& gauge);

    void post(BenchGauge& gauge, std::function<void()> job);
    void broadcast(const std::string& event, const std::string& data);
    Json scenarioEvents(const std::string& text, const std::string& name);
    void handle(const std::shared_ptr<HttpExchange>& exchange);
    void handleGauge(BenchGauge& gauge, const std::string& rest,
                     const std::shared_ptr<HttpExchange>& exchange);
};

void BenchServer::State::start(BenchGauge& gauge) {
    gauge.process.reset();
    gauge.fault.clear();
    gauge.readVariables.clear();
    gauge.needles = Json::array();
    gauge.description = nullptr;
    gauge.lastState = nullptr;
    ++gauge.starts;
    gauge.stamp = stampOf(gauge.file);
    Json check;
    Json hello;
    std::map<std::string, std::string> pictures;
    std::vector<std::string> command = options.gaugeCommand;
    command.push_back(gauge.file);
    try {
        gauge.process = std::make_unique<GaugeProcess>(command);
        if (auto reported = gauge.process->next("check", StartTimeout)) {
            check = std::move(*reported);
        }
        if (auto reported = gauge.process->next("gauge", StartTimeout)) {
            hello = std::move(*reported);
        } else {
            gauge.fault = gauge.process->fault();
        }
    } catch (const std::exception& error) {
        gauge.fault = error.what();
    }
    if (!hello.is_null()) {
        for (Json& layer : hello["layers"]) {
            const std::string name = "layer" + std::to_string(pictures.size());
            pictures[name] = fromBase64(layer.value("png", std::string())).value_or("");
            layer.erase("png");
            layer["picture"] = name;
        }
        if (options.catalogue) {
            gauge.description = options.catalogue->find(hello.value("name", std::string()));
        }
        for (Json& needle : hello["needles"]) {
            const uint32_t variable = needle["variable"];
            gauge.readVariables.insert(variable);
            for (const uint32_t further : needle["further"]) {
                gauge.readVariables.insert(further);
            }
            if (gauge.description) {
                needle["lower"] = gauge.description->value.lowerStop;
                needle["upper"] = gauge.description->value.upperStop;
            }
        }
        gauge.needles = hello["needles"];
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
        hello["variables"] = variables;
        hello["dialUnit"] = gauge.description ? gauge.description->dialUnit : "";
        hello.erase("type");
    }
    Json listing = hello.is_null() ? Json::object() : hello;
    listing["file"] = gauge.file;
    listing["check"] = check;
    listing["starts"] = gauge.starts;
    listing["index"] = gauge.index;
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

void BenchServer::State::update(BenchGauge& gauge) {
    if (!gauge.process || !gauge.process->running()) {
        return;
    }
    if (auto state = gauge.process->request({{"op", "update"}}, "state", RequestTimeout)) {
        gauge.lastState = std::move(*state);
        publish(gauge, false);
    } else {
        gauge.fault = gauge.process->fault();
        std::cerr << "panelhost serve: " << gauge.file << ": " << gauge.fault << "\n";
        publish(gauge, true);
    }
}

// The gauge's state as every page sees it: the raw variables, each needle's value, direction
// and shown bearing, the fault. Sent to the pages when it changed (or `always`).
void BenchServer::State::publish(BenchGauge& gauge, bool always) {
    Json variables = Json::object();
    for (const uint32_t id : gauge.readVariables) {
        variables[std::to_string(id)] = 0.0;
    }
    Json needles = Json::array();
    if (gauge.lastState.is_object()) {
        for (const auto& [key, value] : gauge.lastState["variables"].items()) {
            variables[key] = value;
        }
        needles = gauge.lastState["needles"];
    }
    Json event{{"index", gauge.index},
               {"needles", needles},
               {"variables", variables},
               {"fault", gauge.fault},
               {"starts", gauge.starts},
               {"generation", gauge.generation},
               {"time", gauge.lastState.is_object() ? gauge.lastState["time"] : Json(0.0)}};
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
    broadcast("state", event.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void BenchServer::State::broadcast(const std::string& event, const std::string& data) {
    std::lock_guard lock(streamsMutex);
    std::erase_if(streams, [&](const std::shared_ptr<EventStream>& stream) {
        return !stream->send(event, data);
    });
}

// Applies a change of variables, already known to be well formed; answers what to send back.
Json BenchServer::State::applyChange(BenchGauge& gauge, const Json& body, int& status) {
    if (!gauge.process || !gauge.process->running() || gauge.needles.empty()) {
        status = 409;
        return errorBody("the gauge is not running: " + gauge.fault);
    }
    Json change{{"op", "set"}, {"raw", Json::object()}, {"show", Json::object()}};
    for (const auto& [part, values] : body.items()) {
        for (const auto& [key, value] : values.items()) {
            const auto id = variableKey(key);
            if (!id || !gauge.readVariables.contains(*id)) {
                status = 400;
                return errorBody("the gauge reads no variable '" + key.substr(0, 20) + "'");
            }
            change[part][key] = value.get<double>();
        }
    }
    for (const auto& [key, value] : change["show"].items()) {
        const Json* driven = nullptr;
        for (const Json& needle : gauge.needles) {
            if (std::to_string(needle["variable"].get<uint32_t>()) == key) {
                driven = &needle;
            }
        }
        if (!driven) {
            status = 400;
            return errorBody("variable " + key + " drives no needle");
        }
        const double shown = value;
        if (driven->contains("lower") && (shown < (*driven)["lower"].get<double>() ||
                                          shown > (*driven)["upper"].get<double>())) {
            status = 400;
            return errorBody("variable " + key + ": " + numberText(shown) +
                             " is outside the dial, " + numberText((*driven)["lower"]) + " to " +
                             numberText((*driven)["upper"]));
        }
    }
    change["generation"] = gauge.generation + 1;
    const std::optional<Json> reply = gauge.process->request(change, "set", RequestTimeout);
    if (!reply) {
        gauge.fault = gauge.process->fault();
        std::cerr << "panelhost serve: " << gauge.file << ": " << gauge.fault << "\n";
        publish(gauge, true);
        status = 409;
        return errorBody("the gauge stopped: " + gauge.fault);
    }
    gauge.generation += 1;
    // The change shows at once: an update now, and the panel's next one an interval later.
    update(gauge);
    if (reply->contains("error")) {
        status = 422;
        return *reply;
    }
    status = 200;
    Json accepted = *reply;
    accepted["generation"] = gauge.generation;
    return accepted;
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
    const render::VariableNamer namer = [&](std::string_view symbol) {
        return names.resolve(symbol);
    };
    const auto parsed = render::parseScenario(text, name, namer);
    if (parsed.size() > options.maxScenarioEvents) {
        throw render::ScenarioError(name, parsed[options.maxScenarioEvents].line,
                                    "more than " + std::to_string(options.maxScenarioEvents) +
                                        " events; the bench plays at most that many");
    }
    Json events = Json::array();
    for (const render::ScenarioEvent& event : parsed) {
        // A unit word after a dial value must be the dial's, as for animate.
        if (event.shown && !event.unit.empty()) {
            if (const auto unit = names.checkUnit(event.variableId, event.unit);
                !unit.refusal.empty()) {
                throw render::ScenarioError(name, event.line, unit.refusal);
            }
        }
        events.push_back({{"seconds", event.seconds},
                          {"variable", event.variableId},
                          {"value", event.value},
                          {"shown", event.shown}});
    }
    return events;
}

void BenchServer::State::handle(const std::shared_ptr<HttpExchange>& exchange) {
    const HttpRequest& request = exchange->request();
    const bool get = request.method == "GET" || request.method == "HEAD";
    const std::string& path = request.path;
    if (get && path == "/") {
        return exchange->answer({200, "text/html; charset=utf-8", std::string(benchPage), {}});
    }
    if (get && path == "/bench.js") {
        return exchange->answer(
            {200, "text/javascript; charset=utf-8", std::string(benchScript), {}});
    }
    // Everything about every gauge; a module whose file changed since it was loaded is loaded
    // again first, so that reloading the page after a rebuild shows the new module.
    if (get && path == "/api/gauges") {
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
        return;
    }
    if (get && path == "/api/state") {
        Json states = Json::array();
        for (auto& gauge : gauges) {
            std::lock_guard lock(gauge->mutex);
            states.push_back(gauge->event);
        }
        return exchange->answer(jsonAnswer(200, states));
    }
    // Every gauge's state now, then each change as it happens.
    if (get && path == "/api/events") {
        auto stream = exchange->openStream();
        std::lock_guard lock(streamsMutex);
        for (auto& gauge : gauges) {
            std::lock_guard gaugeLock(gauge->mutex);
            stream->send("state",
                         gauge->event.dump(-1, ' ', false, Json::error_handler_t::replace));
        }
        streams.push_back(std::move(stream));
        return;
    }
    if (get && path == "/api/scenarios") {
        Json listing = Json::array();
        for (const BenchScenario& scenario : options.scenarios) {
            Json one{{"name", scenario.name}};
            try {
                one["events"] = scenarioEvents(scenario.text, scenario.name);
            } catch (const render::ScenarioError& error) {
                one["error"] = error.what();
            }
            listing.push_back(std::move(one));
        }
        return exchange->answer(jsonAnswer(200, listing));
    }
    // A scenario's text, uploaded by the page with its file's name: parsed here, never looked
    // for on disk.
    if (request.method == "POST" && path == "/api/scenarios") {
        const Json body = Json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("text") || !body["text"].is_string() ||
            (body.contains("name") && !body["name"].is_string())) {
            return exchange->answer(
                jsonAnswer(400, errorBody("the body is not {\"name\": ..., \"text\": ...}")));
        }
        const std::string name =
            body.value("name", std::string("uploaded scenario")).substr(0, 200);
        try {
            return exchange->answer(
                jsonAnswer(200, {{"events", scenarioEvents(body["text"], name)}}));
        } catch (const render::ScenarioError& error) {
            std::cerr << "panelhost serve: " << terminalLine(error.what()) << "\n";
            return exchange->answer(jsonAnswer(400, errorBody(error.what())));
        }
    }
    // A page's own error, one line in the terminal.
    if (request.method == "POST" && path == "/api/log") {
        const Json body = Json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("message") || !body["message"].is_string()) {
            return exchange->answer(
                jsonAnswer(400, errorBody("the body is not {\"message\": ...}")));
        }
        const Json where = body.value("where", Json(""));
        std::cerr << "panelhost serve: page: "
                  << terminalLine((where.is_string() ? where.get<std::string>() : "?") + ": " +
                                  body["message"].get<std::string>())
                  << "\n";
        return exchange->answer(jsonAnswer(200, Json::object()));
    }
    const std::string prefix = "/api/gauges/";
    if (path.starts_with(prefix)) {
        const size_t slash = path.find('/', prefix.size());
        const std::string number = path.substr(prefix.size(), slash - prefix.size());
        if (slash == std::string::npos || number.empty() || number.size() > 6 ||
            number.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(number) >= gauges.size()) {
            return exchange->answer(
                jsonAnswer(404, errorBody("no gauge " + number.substr(0, 20) + " on this bench")));
        }
        return handleGauge(*gauges[std::stoul(number)], path.substr(slash + 1), exchange);
    }
    exchange->answer(jsonAnswer(404, errorBody("no such page")));
}

void BenchServer::State::handleGauge(BenchGauge& gauge, const std::string& rest,
                                     const std::shared_ptr<HttpExchange>& exchange) {
    const HttpRequest& request = exchange->request();
    const bool get = request.method == "GET" || request.method == "HEAD";
    // The dial (layer0) and each needle, upright. Served whole: a Range is not taken.
    if (get && rest.starts_with("pictures/") && rest.ends_with(".png")) {
        const std::string name = rest.substr(9, rest.size() - 13);
        std::lock_guard lock(gauge.mutex);
        const auto picture = gauge.pictures.find(name);
        if (picture == gauge.pictures.end()) {
            return exchange->answer(jsonAnswer(404, errorBody("no such picture")));
        }
        return exchange->answer({200, "image/png", picture->second, {}});
    }
    // {"raw": {"135": 16384}, "show": {"135": 2400}}: raw readings, and dial values for the
    // needles' own variables, which the module's process turns into raw readings.
    if (request.method == "POST" && rest == "variables") {
        const Json body = Json::parse(request.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) {
            return exchange->answer(jsonAnswer(400, errorBody("the body is not a JSON object")));
        }
        for (const auto& [part, values] : body.items()) {
            if ((part != "raw" && part != "show") || !values.is_object()) {
                return exchange->answer(
                    jsonAnswer(400, errorBody("'" + part.substr(0, 20) +
                                              "' is none of raw and show, each an object")));
            }
            for (const auto& [key, value] : values.items()) {
                if (!value.is_number() || !std::isfinite(value.get<double>())) {
                    return exchange->answer(jsonAnswer(
                        400, errorBody("variable " + key.substr(0, 20) + ": not a finite number")));
                }
            }
        }
        post(gauge, [this, &gauge, body, exchange] {
            int status = 200;
            Json answer = applyChange(gauge, body, status);
            exchange->answer(jsonAnswer(status, answer));
        });
        return;
    }
    // The module started again, after it died or whenever the page asks.
    if (request.method == "POST" && rest == "restart") {
        post(gauge, [this, &gauge, exchange] {
            start(gauge);
            std::lock_guard lock(gauge.mutex);
            Json listing = gauge.listing;
            listing["fault"] = gauge.fault;
            exchange->answer(jsonAnswer(200, listing));
        });
        return;
    }
    if (get && rest == "tooltip") {
        int32_t point[2] = {0, 0};
        const char* names[2] = {"x", "y"};
        for (int i = 0; i < 2; ++i) {
            const std::string text = request.parameter(names[i]);
            char* end = nullptr;
            const long value = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || value < -100000 || value > 100000) {
                return exchange->answer(
                    jsonAnswer(400, errorBody(std::string(names[i]) +
                                              " must be a whole number of pixels within 100000")));
            }
            point[i] = static_cast<int32_t>(value);
        }
        post(gauge, [this, &gauge, point = std::array{point[0], point[1]}, exchange] {
            if (!gauge.process || !gauge.process->running()) {
                return exchange->answer(
                    jsonAnswer(409, errorBody("the gauge is not running: " + gauge.fault)));
            }
            const auto reply = gauge.process->request(
                {{"op", "tooltip"}, {"x", point[0]}, {"y", point[1]}}, "tooltip", RequestTimeout);
            if (!reply) {
                gauge.fault = gauge.process->fault();
                publish(gauge, true);
                return exchange->answer(
                    jsonAnswer(409, errorBody("the gauge stopped: " + gauge.fault)));
            }
            exchange->answer(jsonAnswer(200, *reply));
        });
        return;
    }
    exchange->answer(jsonAnswer(404, errorBody("no such page")));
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
    state_->http =
        std::make_unique<HttpServer>(limits, [this](const std::shared_ptr<HttpExchange>& exchange) {
            state_->handle(exchange);
        });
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
        } catch (const render::ScenarioError& error) {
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
