#include "serve/bench_server.h"

#include "gauge/variable_names.h"
#include "render/scenario.h"
#include "serve/gauge_process.h"
#include "serve/png_bytes.h"
#include "serve/web_assets.h"

#include <httplib.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <sys/wait.h>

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

// One module on the bench: its process, what it reported when it started, its latest needles.
struct BenchGauge {
    std::string file;
    std::mutex mutex; // guards everything below, and the process's pipes
    std::optional<FileStamp> stamp;
    std::unique_ptr<GaugeProcess> process;
    Json check; // the check's rules, or null until reported
    Json gauge; // name, size, layers, needles; null when the gauge never started
    std::map<std::string, std::string> pictures; // PNG bytes by name
    Json state;                                  // the needles after the latest update
    std::string fault;
    uint64_t generation = 0; // of the latest change of variables
    uint64_t starts = 0;     // how often the module was (re)loaded
    const GaugeDescription* description = nullptr;
    std::set<uint32_t> readVariables; // needles' own and their further variables
};

Json errorBody(const std::string& message) {
    return Json{{"error", message}};
}

void answer(httplib::Response& response, int status, const Json& body) {
    response.status = status;
    response.set_content(jsonLine(body), "application/json");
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
    std::vector<Json> scripts; // the --script scenarios, parsed once the gauges are known
    httplib::Server http;
    std::thread panel;
    std::mutex panelMutex;
    std::condition_variable panelWake;
    bool stopping = false;

    void start(BenchGauge& gauge);
    void restartIfChanged(BenchGauge& gauge);
    void update(BenchGauge& gauge);
    void runPanel();
    Json gaugeListing(BenchGauge& gauge);
    Json scenarioEvents(const std::string& text, const std::string& name);
    void routes();
};

void BenchServer::State::start(BenchGauge& gauge) {
    gauge.process.reset();
    gauge.check = nullptr;
    gauge.gauge = nullptr;
    gauge.pictures.clear();
    gauge.state = nullptr;
    gauge.fault.clear();
    gauge.readVariables.clear();
    gauge.description = nullptr;
    ++gauge.starts;
    gauge.stamp = stampOf(gauge.file);
    std::vector<std::string> command = options.gaugeCommand;
    command.push_back(gauge.file);
    try {
        gauge.process = std::make_unique<GaugeProcess>(command);
    } catch (const std::exception& error) {
        gauge.fault = error.what();
        return;
    }
    if (auto check = gauge.process->next("check", StartTimeout)) {
        gauge.check = std::move(*check);
    }
    std::optional<Json> hello = gauge.process->next("gauge", StartTimeout);
    if (!hello) {
        gauge.fault = gauge.process->fault();
        return;
    }
    for (Json& layer : (*hello)["layers"]) {
        const std::string name = "layer" + std::to_string(gauge.pictures.size());
        gauge.pictures[name] = fromBase64(layer.value("png", std::string())).value_or("");
        layer.erase("png");
        layer["picture"] = name;
    }
    if (options.catalogue) {
        gauge.description = options.catalogue->find(hello->value("name", std::string()));
    }
    for (Json& needle : (*hello)["needles"]) {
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
    (*hello)["variables"] = variables;
    (*hello)["dialUnit"] = gauge.description ? gauge.description->dialUnit : "";
    gauge.gauge = std::move(*hello);
}

void BenchServer::State::restartIfChanged(BenchGauge& gauge) {
    if (stampOf(gauge.file) != gauge.stamp) {
        start(gauge);
    }
}

void BenchServer::State::update(BenchGauge& gauge) {
    if (!gauge.process || !gauge.process->running()) {
        if (gauge.fault.empty() && gauge.process) {
            gauge.fault = gauge.process->fault();
        }
        return;
    }
    if (auto state = gauge.process->request({{"op", "update"}}, "state", RequestTimeout)) {
        gauge.state = std::move(*state);
    } else {
        gauge.fault = gauge.process->fault();
    }
}

// The panel's clock: every update interval, one update of every gauge.
void BenchServer::State::runPanel() {
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(options.updateInterval));
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        for (auto& gauge : gauges) {
            std::lock_guard lock(gauge->mutex);
            update(*gauge);
        }
        // Module processes' children killed with them come here to be reaped (the command
        // makes this process their subreaper); a module process itself is reaped by its owner,
        // which takes an answer of "no such child" as done.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        next += interval;
        const auto now = std::chrono::steady_clock::now();
        if (next < now) {
            next = now; // a slow update delays the next rather than bunching them
        }
        std::unique_lock lock(panelMutex);
        if (panelWake.wait_until(lock, next, [this] { return stopping; })) {
            return;
        }
    }
}

Json BenchServer::State::gaugeListing(BenchGauge& gauge) {
    Json listing = gauge.gauge.is_null() ? Json::object() : gauge.gauge;
    listing["file"] = gauge.file;
    listing["fault"] = gauge.fault;
    listing["check"] = gauge.check;
    listing["starts"] = gauge.starts;
    return listing;
}

Json BenchServer::State::scenarioEvents(const std::string& text, const std::string& name) {
    VariableNames names;
    for (auto& gauge : gauges) {
        std::lock_guard lock(gauge->mutex);
        if (!gauge->gauge.is_null()) {
            names.add(gauge->gauge.value("name", std::string()), gauge->description);
        }
    }
    const render::VariableNamer namer = [&](std::string_view symbol) {
        return names.resolve(symbol);
    };
    Json events = Json::array();
    for (const render::ScenarioEvent& event : render::parseScenario(text, name, namer)) {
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

void BenchServer::State::routes() {
    http.set_payload_max_length(options.maxBodyBytes);
    // The library's default shares the port with any other listener (SO_REUSEPORT); a port in
    // use must be refused instead. SO_REUSEADDR alone lets a restart take it from TIME_WAIT.
    http.set_socket_options([](socket_t socket) {
        int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    http.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(benchPage), "text/html; charset=utf-8");
    });
    http.Get("/bench.js", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(benchScript), "text/javascript; charset=utf-8");
    });

    // Everything about every gauge; a module whose file changed since it was loaded is loaded
    // again first, so that reloading the page after a rebuild shows the new module.
    http.Get("/api/gauges", [this](const httplib::Request&, httplib::Response& response) {
        Json listing = Json::array();
        for (size_t index = 0; index < gauges.size(); ++index) {
            BenchGauge& gauge = *gauges[index];
            std::lock_guard lock(gauge.mutex);
            restartIfChanged(gauge);
            Json one = gaugeListing(gauge);
            one["index"] = index;
            listing.push_back(std::move(one));
        }
        answer(response, 200, listing);
    });

    http.Get("/api/state", [this](const httplib::Request&, httplib::Response& response) {
        Json states = Json::array();
        for (auto& gauge : gauges) {
            std::lock_guard lock(gauge->mutex);
            states.push_back({{"state", gauge->state},
                              {"fault", gauge->fault},
                              {"generation", gauge->generation},
                              {"starts", gauge->starts}});
        }
        answer(response, 200, states);
    });

    // The gauge at `index` of the path, or an answer that there is none.
    const auto gaugeAt = [this](const httplib::Request& request,
                                httplib::Response& response) -> BenchGauge* {
        const std::string text = request.matches[1];
        if (text.size() > 6 || std::stoul(text) >= gauges.size()) {
            answer(response, 404, errorBody("no gauge " + text + " on this bench"));
            return nullptr;
        }
        return gauges[std::stoul(text)].get();
    };

    http.Get(R"(/api/gauges/(\d+)/pictures/(layer\d+)\.png)",
             [gaugeAt](const httplib::Request& request, httplib::Response& response) {
                 BenchGauge* gauge = gaugeAt(request, response);
                 if (!gauge) {
                     return;
                 }
                 std::lock_guard lock(gauge->mutex);
                 const auto picture = gauge->pictures.find(request.matches[2]);
                 if (picture == gauge->pictures.end()) {
                     answer(response, 404, errorBody("no such picture"));
                     return;
                 }
                 response.set_header("Cache-Control", "no-store");
                 response.set_content(picture->second, "image/png");
             });

    // {"raw": {"135": 16384}, "show": {"135": 2400}}: raw readings, and dial values for the
    // needles' own variables, which the module's process turns into raw readings.
    http.Post(R"(/api/gauges/(\d+)/variables)", [gaugeAt](const httplib::Request& request,
                                                          httplib::Response& response) {
        BenchGauge* gauge = gaugeAt(request, response);
        if (!gauge) {
            return;
        }
        const Json body = Json::parse(request.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) {
            answer(response, 400, errorBody("the body is not a JSON object"));
            return;
        }
        std::lock_guard lock(gauge->mutex);
        if (gauge->gauge.is_null() || !gauge->process || !gauge->process->running()) {
            answer(response, 409, errorBody("the gauge is not running: " + gauge->fault));
            return;
        }
        Json change{{"op", "set"}, {"raw", Json::object()}, {"show", Json::object()}};
        for (const auto& [part, values] : body.items()) {
            if ((part != "raw" && part != "show") || !values.is_object()) {
                answer(response, 400,
                       errorBody("'" + part + "' is none of raw and show, each an object"));
                return;
            }
            for (const auto& [key, value] : values.items()) {
                const auto id = variableKey(key);
                if (!id || !gauge->readVariables.contains(*id)) {
                    answer(response, 400,
                           errorBody("the gauge reads no variable '" + key.substr(0, 20) + "'"));
                    return;
                }
                if (!value.is_number() || !std::isfinite(value.get<double>())) {
                    answer(response, 400, errorBody("variable " + key + ": not a finite number"));
                    return;
                }
                change[part][key] = value.get<double>();
            }
        }
        for (const Json& needle : gauge->gauge["needles"]) {
            const std::string key = std::to_string(needle["variable"].get<uint32_t>());
            if (!change["show"].contains(key) || !needle.contains("lower")) {
                continue;
            }
            const double shown = change["show"][key];
            if (shown < needle["lower"].get<double>() || shown > needle["upper"].get<double>()) {
                answer(response, 400,
                       errorBody("variable " + key + ": " + std::to_string(shown) +
                                 " lies beyond the dial's stops"));
                return;
            }
        }
        for (const auto& [key, value] : change["show"].items()) {
            bool drivesNeedle = false;
            for (const Json& needle : gauge->gauge["needles"]) {
                drivesNeedle =
                    drivesNeedle || std::to_string(needle["variable"].get<uint32_t>()) == key;
            }
            if (!drivesNeedle) {
                answer(response, 400, errorBody("variable " + key + " drives no needle"));
                return;
            }
        }
        change["generation"] = gauge->generation + 1;
        const std::optional<Json> reply = gauge->process->request(change, "set", RequestTimeout);
        if (!reply) {
            gauge->fault = gauge->process->fault();
            answer(response, 409, errorBody("the gauge stopped: " + gauge->fault));
            return;
        }
        gauge->generation += 1;
        if (reply->contains("error")) {
            answer(response, 422, *reply);
            return;
        }
        Json accepted = *reply;
        accepted["generation"] = gauge->generation;
        answer(response, 200, accepted);
    });

    http.Get(R"(/api/gauges/(\d+)/tooltip)",
             [gaugeAt](const httplib::Request& request, httplib::Response& response) {
                 BenchGauge* gauge = gaugeAt(request, response);
                 if (!gauge) {
                     return;
                 }
                 int32_t point[2] = {0, 0};
                 const char* names[2] = {"x", "y"};
                 for (int i = 0; i < 2; ++i) {
                     const std::string text = request.get_param_value(names[i]);
                     char* end = nullptr;
                     const long value = std::strtol(text.c_str(), &end, 10);
                     if (text.empty() || *end != '\0' || value < -100000 || value > 100000) {
                         answer(response, 400,
                                errorBody(std::string(names[i]) + " must be a whole number of "
                                                                  "pixels within 100000"));
                         return;
                     }
                     point[i] = static_cast<int32_t>(value);
                 }
                 std::lock_guard lock(gauge->mutex);
                 if (!gauge->process || !gauge->process->running()) {
                     answer(response, 409, errorBody("the gauge is not running: " + gauge->fault));
                     return;
                 }
                 const auto reply =
                     gauge->process->request({{"op", "tooltip"}, {"x", point[0]}, {"y", point[1]}},
                                             "tooltip", RequestTimeout);
                 if (!reply) {
                     gauge->fault = gauge->process->fault();
                     answer(response, 409, errorBody("the gauge stopped: " + gauge->fault));
                     return;
                 }
                 answer(response, 200, *reply);
             });

    http.Get("/api/scenarios", [this](const httplib::Request&, httplib::Response& response) {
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
        answer(response, 200, listing);
    });

    // A scenario's text, uploaded by the page: parsed here, never looked for on disk.
    http.Post("/api/scenarios", [this](const httplib::Request& request,
                                       httplib::Response& response) {
        try {
            answer(response, 200, {{"events", scenarioEvents(request.body, "uploaded scenario")}});
        } catch (const render::ScenarioError& error) {
            answer(response, 400, errorBody(error.what()));
        }
    });

    http.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
            answer(response, 400, errorBody("the request cannot be understood"));
        });
}

BenchServer::BenchServer(BenchOptions options) : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
    for (const std::string& file : state_->options.files) {
        auto gauge = std::make_unique<BenchGauge>();
        gauge->file = file;
        state_->gauges.push_back(std::move(gauge));
    }
    state_->routes();
}

void BenchServer::startModules() {
    for (auto& gauge : state_->gauges) {
        std::lock_guard lock(gauge->mutex);
        state_->start(*gauge);
    }
}

BenchServer::~BenchServer() {
    stop();
    if (state_->panel.joinable()) {
        state_->panel.join();
    }
    for (auto& gauge : state_->gauges) {
        std::lock_guard lock(gauge->mutex);
        gauge->process.reset();
    }
}

int BenchServer::bind(const std::string& address, int port) {
    if (port == 0) {
        return state_->http.bind_to_any_port(address.c_str());
    }
    return state_->http.bind_to_port(address.c_str(), port) ? port : -1;
}

void BenchServer::run() {
    state_->panel = std::thread([this] { state_->runPanel(); });
    state_->http.listen_after_bind();
    stop();
}

void BenchServer::stop() {
    {
        std::lock_guard lock(state_->panelMutex);
        state_->stopping = true;
    }
    state_->panelWake.notify_all();
    state_->http.stop();
}

} // namespace panelhost::serve
