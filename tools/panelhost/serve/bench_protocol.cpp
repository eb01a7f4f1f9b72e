/*
 * Converts between JSON and the bench protocol's requests and module messages. Every decoder reads
 * through Fields, which throws ProtocolError naming the object and the field at fault, and nested
 * decoders extend that name (as in "the gauge message's layers[2]'s anchor") so an error says
 * where it arose. Requests are told apart by "op" and module messages by "type", and each encoder
 * writes the same field names its decoder reads. One JSON value travels per line: jsonLine ends
 * one with a newline and parseLine turns one back into JSON.
 */
#include "serve/bench_protocol.h"

#include <cmath>
#include <limits>

namespace panelhost::serve {
namespace {

// Overloaded-lambdas helper for std::visit; the deduction guide lets Overloaded{...} be written
// without template arguments.
template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

// A JSON object read field by field, each fault named with the message and the field.
class Fields {
public:
    // Keeps a reference to json, which must outlive this object; anything but an object is refused
    // at once, so later lookups can assume one.
    Fields(const Json& json, std::string what) : json_(json), what_(std::move(what)) {
        if (!json_.is_object()) {
            throw ProtocolError(what_ + " is not a JSON object");
        }
    }

    // A missing field is always an error; a field that may be absent is tested with has() before
    // it is read.
    const Json& at(const char* name) const {
        const auto field = json_.find(name);
        if (field == json_.end()) {
            throw ProtocolError(what_ + " has no '" + name + "'");
        }
        return *field;
    }
    bool has(const char* name) const { return json_.contains(name); }

    [[noreturn]] void fail(const char* name, const std::string& why) const {
        throw ProtocolError(what_ + ": '" + name + "' " + why);
    }

    // Any JSON number is accepted, whole or fractional, with no range test.
    double number(const char* name) const {
        const Json& field = at(name);
        if (!field.is_number()) {
            fail(name, "is not a number");
        }
        return field.get<double>();
    }
    // Accepts only JSON integers that fit Whole. For int32_t, 3000000000 is stored unsigned and
    // fails "is out of range"; -5 is stored signed and passes the min test, and the value < 0
    // branch skips the max test since a negative would wrap when cast to uint64_t. A float such as
    // 2.0 fails "is not a whole number"; for an unsigned Whole, min is 0, so negatives are out of
    // range.
    template <class Whole> Whole whole(const char* name) const {
        const Json& field = at(name);
        if (field.is_number_unsigned()) {
            if (field.get<uint64_t>() <= uint64_t(std::numeric_limits<Whole>::max())) {
                return static_cast<Whole>(field.get<uint64_t>());
            }
        } else if (field.is_number_integer()) {
            const int64_t value = field.get<int64_t>();
            if (value >= int64_t(std::numeric_limits<Whole>::min()) &&
                (value < 0 || uint64_t(value) <= uint64_t(std::numeric_limits<Whole>::max()))) {
                return static_cast<Whole>(value);
            }
        } else {
            fail(name, "is not a whole number");
        }
        fail(name, "is out of range");
    }
    std::string text(const char* name) const {
        const Json& field = at(name);
        if (!field.is_string()) {
            fail(name, "is not a string");
        }
        return field.get<std::string>();
    }
    bool flag(const char* name) const {
        const Json& field = at(name);
        if (!field.is_boolean()) {
            fail(name, "is not true or false");
        }
        return field.get<bool>();
    }
    const Json& array(const char* name) const {
        const Json& field = at(name);
        if (!field.is_array()) {
            fail(name, "is not an array");
        }
        return field;
    }
    // Keys must be variable numbers as variableKey reads them; a bad key is quoted cut to 20
    // characters so a huge key cannot swell the message, while the second message can quote the
    // key whole since it has already passed variableKey's ten-digit limit.
    VariableValues variables(const char* name) const {
        const Json& field = at(name);
        if (!field.is_object()) {
            fail(name, "is not an object");
        }
        VariableValues values;
        for (const auto& [key, value] : field.items()) {
            const auto id = variableKey(key);
            if (!id) {
                fail(name, "names no variable: '" + key.substr(0, 20) + "'");
            }
            if (!value.is_number()) {
                fail(name, "gives variable " + key + " no number");
            }
            values[*id] = value.get<double>();
        }
        return values;
    }
    const std::string& what() const { return what_; }

private:
    const Json& json_;
    std::string what_;
};

// Keys are the variable numbers in decimal, the form variableKey reads back.
Json variablesJson(const VariableValues& values) {
    Json json = Json::object();
    for (const auto& [id, value] : values) {
        json[std::to_string(id)] = value;
    }
    return json;
}

Json pointJson(LayerPoint point) {
    return Json{{"x", point.x}, {"y", point.y}};
}

LayerPoint decodePoint(const Fields& fields, const char* name) {
    const Fields point(fields.at(name), fields.what() + "'s " + name);
    return {point.whole<int32_t>("x"), point.whole<int32_t>("y")};
}

// "element" is written only for a needle layer, matching decodeLayer, which reads it only then.
Json encodeLayer(const GaugeLayer& layer) {
    Json json{{"kind", layer.needle ? "needle" : "static"},
              {"anchor", pointJson(layer.anchor)},
              {"bitmapAnchor", pointJson(layer.bitmapAnchor)},
              {"png", layer.png}};
    if (layer.needle) {
        json["element"] = layer.element;
    }
    return json;
}

// "kind" is read first because it decides whether "element" is required.
GaugeLayer decodeLayer(const Json& json, const std::string& what) {
    const Fields fields(json, what);
    GaugeLayer layer;
    const std::string kind = fields.text("kind");
    if (kind != "static" && kind != "needle") {
        fields.fail("kind", "is neither static nor needle");
    }
    layer.needle = kind == "needle";
    if (layer.needle) {
        layer.element = fields.whole<uint32_t>("element");
    }
    layer.anchor = decodePoint(fields, "anchor");
    layer.bitmapAnchor = decodePoint(fields, "bitmapAnchor");
    layer.png = fields.text("png");
    return layer;
}

// Each entry of "further" must be an integer from 0 to UINT32_MAX; -1 or 1.0 fails with the
// entry's index.
GaugeNeedle decodeGaugeNeedle(const Json& json, const std::string& what) {
    const Fields fields(json, what);
    GaugeNeedle needle{fields.whole<uint32_t>("element"), fields.whole<uint32_t>("variable"), {}};
    size_t index = 0;
    for (const Json& further : fields.array("further")) {
        if (!further.is_number_unsigned() || further.get<uint64_t>() > UINT32_MAX) {
            fields.fail("further", "holds no variable number at " + std::to_string(index));
        }
        needle.further.push_back(further.get<uint32_t>());
        ++index;
    }
    return needle;
}

// Only "element" must be whole; value, direction and shown take any JSON number.
NeedleState decodeNeedleState(const Json& json, const std::string& what) {
    const Fields fields(json, what);
    return {fields.whole<uint32_t>("element"), fields.number("value"), fields.number("direction"),
            fields.number("shown")};
}

// Each element of an array field decoded by `decode`, named by its place.
template <class Item, class Decode>
std::vector<Item> decodeArray(const Fields& fields, const char* name, Decode decode) {
    std::vector<Item> items;
    size_t index = 0;
    // The index increments once per item, so a failure names its place, as in "the state message's
    // needles[3]".
    for (const Json& json : fields.array(name)) {
        items.push_back(
            decode(json, fields.what() + "'s " + name + "[" + std::to_string(index++) + "]"));
    }
    return items;
}

// Layers and needles decode item by item through decodeArray, each failure naming its array and
// index.
GaugeMessage decodeGauge(const Fields& fields) {
    GaugeMessage gauge;
    gauge.name = fields.text("name");
    gauge.width = fields.whole<int32_t>("width");
    gauge.height = fields.whole<int32_t>("height");
    gauge.layers = decodeArray<GaugeLayer>(fields, "layers", decodeLayer);
    gauge.needles = decodeArray<GaugeNeedle>(fields, "needles", decodeGaugeNeedle);
    gauge.updateInterval = fields.number("updateInterval");
    return gauge;
}

// A braced initializer evaluates left to right, so with several faulty fields the first reported
// is in the order needles, variables, generation, time.
StateMessage decodeState(const Fields& fields) {
    return {decodeArray<NeedleState>(fields, "needles", decodeNeedleState),
            fields.variables("variables"), fields.whole<uint64_t>("generation"),
            fields.number("time")};
}

// A reply carries either an error or raw values: when "error" is present "raw" is never read, and
// encode writes only one of the two.
SetReply decodeSetReply(const Fields& fields) {
    if (fields.has("error")) {
        return {{}, fields.text("error")};
    }
    return {fields.variables("raw"), {}};
}

} // namespace

// Accepts 1 to 10 decimal digits and nothing else, so no sign or space reaches stoull; ten digits
// is at most 9999999999, which fits uint64_t, and anything above UINT32_MAX, such as "4294967296",
// is refused. Leading zeros pass: "007" gives 7.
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

// Each alternative writes "op" naming itself, the field decodeRequest chooses on.
Json encode(const Request& request) {
    return std::visit(Overloaded{
                          [](const UpdateRequest& update) {
                              return Json{{"op", "update"}, {"seconds", update.seconds}};
                          },
                          [](const SetRequest& set) {
                              return Json{{"op", "set"},
                                          {"raw", variablesJson(set.raw)},
                                          {"show", variablesJson(set.show)},
                                          {"generation", set.generation}};
                          },
                          [](const TooltipRequest& tooltip) {
                              return Json{{"op", "tooltip"}, {"x", tooltip.x}, {"y", tooltip.y}};
                          },
                      },
                      request);
}

// Field for field, the object decodeCheckedRule reads back.
Json encode(const CheckedRule& rule) {
    return {{"group", rule.group},
            {"rule", rule.rule},
            {"status", rule.status},
            {"failed", rule.failed},
            {"detail", rule.detail}};
}

Json encode(const ModuleMessage& message) {
    return std::visit(
        Overloaded{
            [](const CheckMessage& check) {
                Json rules = Json::array();
                for (const CheckedRule& rule : check.rules) {
                    rules.push_back(encode(rule));
                }
                return Json{{"type", "check"}, {"rules", rules}};
            },
            [](const GaugeMessage& gauge) {
                Json layers = Json::array();
                for (const GaugeLayer& layer : gauge.layers) {
                    layers.push_back(encodeLayer(layer));
                }
                Json needles = Json::array();
                for (const GaugeNeedle& needle : gauge.needles) {
                    needles.push_back({{"element", needle.element},
                                       {"variable", needle.variable},
                                       {"further", needle.further}});
                }
                return Json{{"type", "gauge"},
                            {"name", gauge.name},
                            {"width", gauge.width},
                            {"height", gauge.height},
                            {"layers", layers},
                            {"needles", needles},
                            {"updateInterval", gauge.updateInterval}};
            },
            [](const StateMessage& state) {
                Json needles = Json::array();
                for (const NeedleState& needle : state.needles) {
                    needles.push_back({{"element", needle.element},
                                       {"value", needle.value},
                                       {"direction", needle.direction},
                                       {"shown", needle.shown}});
                }
                return Json{{"type", "state"},
                            {"needles", needles},
                            {"variables", variablesJson(state.variables)},
                            {"generation", state.generation},
                            {"time", state.time}};
            },
            [](const SetReply& set) {
                // An empty error means success, so a failing reply must carry text; the decoder
                // tells the two apart only by whether "error" is present.
                if (!set.error.empty()) {
                    return Json{{"type", "set"}, {"error", set.error}};
                }
                return Json{{"type", "set"}, {"raw", variablesJson(set.raw)}};
            },
            [](const TooltipReply& tooltip) {
                return Json{{"type", "tooltip"}, {"id", tooltip.id}, {"label", tooltip.label}};
            },
            [](const FaultMessage& fault) {
                return Json{{"type", "fault"}, {"message", fault.message}};
            },
        },
        message);
}

// The first Fields checks the JSON is an object; the per-operation Fields over the same JSON only
// rename it in messages, such as "an update request". An unknown op is quoted cut to 40
// characters.
Request decodeRequest(const Json& json) {
    const Fields request(json, "a request");
    const std::string op = request.text("op");
    if (op == "update") {
        const Fields update(json, "an update request");
        const double seconds = update.number("seconds");
        // !(seconds >= 0) also refuses NaN, which fails every comparison, and isfinite refuses
        // infinity.
        if (!(seconds >= 0) || !std::isfinite(seconds)) {
            update.fail("seconds", "is not a finite number of seconds, 0 or more");
        }
        return UpdateRequest{seconds};
    }
    if (op == "set") {
        const Fields set(json, "a set request");
        return SetRequest{set.variables("raw"), set.variables("show"),
                          set.whole<uint64_t>("generation")};
    }
    if (op == "tooltip") {
        const Fields tooltip(json, "a tooltip request");
        return TooltipRequest{tooltip.whole<int32_t>("x"), tooltip.whole<int32_t>("y")};
    }
    throw ProtocolError("unknown request '" + op.substr(0, 40) + "'");
}

CheckedRule decodeCheckedRule(const Json& json) {
    const Fields rule(json, "a check rule");
    return {rule.text("group"), rule.text("rule"), rule.text("status"), rule.flag("failed"),
            rule.text("detail")};
}

// The type is read under a generic name, then the rest is read under "the <type> message", with
// the type cut to 40 characters; check rules are rewrapped with their index because
// decodeCheckedRule names only "a check rule".
ModuleMessage decodeMessage(const Json& json) {
    const std::string type = Fields(json, "a message").text("type");
    const Fields fields(json, "the " + type.substr(0, 40) + " message");
    if (type == "check") {
        CheckMessage check;
        size_t index = 0;
        for (const Json& rule : fields.array("rules")) {
            try {
                check.rules.push_back(decodeCheckedRule(rule));
            } catch (const ProtocolError& error) {
                throw ProtocolError("the check message's rules[" + std::to_string(index) +
                                    "]: " + error.what());
            }
            ++index;
        }
        return check;
    }
    if (type == "gauge") {
        return decodeGauge(fields);
    }
    if (type == "state") {
        return decodeState(fields);
    }
    if (type == "set") {
        return decodeSetReply(fields);
    }
    if (type == "tooltip") {
        return TooltipReply{fields.whole<uint32_t>("id"), fields.text("label")};
    }
    if (type == "fault") {
        return FaultMessage{fields.text("message")};
    }
    throw ProtocolError("unknown message type '" + type.substr(0, 40) + "'");
}

// Compact output (indent -1) escapes newlines inside strings, so each message stays on one line;
// invalid UTF-8 is replaced rather than throwing, so dumping does not fail on a bad label.
std::string jsonLine(const Json& json) {
    return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Parsing with exceptions off yields a discarded value on bad input, turned here into a
// ProtocolError that does not quote the line.
Json parseLine(std::string_view line) {
    Json json = Json::parse(line, nullptr, false);
    if (json.is_discarded()) {
        throw ProtocolError("a line that is no JSON");
    }
    return json;
}

} // namespace panelhost::serve
