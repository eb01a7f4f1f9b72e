// The bench's protocol between the server and a module process: one JSON object a line, requests
// from the server on the module process's standard input ("op": update, set, tooltip), messages
// from the module process on its standard output ("type": check, gauge, state, set, tooltip,
// fault). Each message is a type here with one encoding and one decoding. The module process
// runs untrusted code, so what the server reads from it is decoded field by field: anything
// unknown, missing or of the wrong kind is a ProtocolError naming what is wrong.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace panelhost::serve {

using Json = nlohmann::json;

class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Variables by number; in JSON an object keyed by the number in decimal.
using VariableValues = std::map<uint32_t, double>;

// Server to module process.

// Runs one panel update, `seconds` of the gauge's time after the last (the server's clock says how
// many: the gauge's time goes with the wall clock); answered by a StateMessage.
struct UpdateRequest {
    double seconds = 0; // finite, and not negative
    bool operator==(const UpdateRequest&) const = default;
};

// A change of variables: raw readings, and dial values for needles' variables that the module
// process turns into raw readings. Answered by a SetReply.
struct SetRequest {
    VariableValues raw;
    VariableValues show;
    uint64_t generation = 0; // of the change, carried by the states after it
    bool operator==(const SetRequest&) const = default;
};

// The tooltip at a point of the gauge frame; answered by a TooltipReply.
struct TooltipRequest {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const TooltipRequest&) const = default;
};

using Request = std::variant<UpdateRequest, SetRequest, TooltipRequest>;

// Module process to server.

// One rule of the check, as decided.
struct CheckedRule {
    std::string group;
    std::string rule;
    std::string status;
    bool failed = false;
    std::string detail;
    bool operator==(const CheckedRule&) const = default;
};

// The module's check, sent once before the gauge starts.
struct CheckMessage {
    std::vector<CheckedRule> rules;
    bool operator==(const CheckMessage&) const = default;
};

struct LayerPoint {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const LayerPoint&) const = default;
};

// A layer of the gauge as the page draws it: a static bitmap, or a needle drawn upright.
struct GaugeLayer {
    bool needle = false;
    uint32_t element = 0; // the needle's element record; a static layer has none
    LayerPoint anchor;
    LayerPoint bitmapAnchor;
    std::string png; // the bitmap as PNG, in base64
    bool operator==(const GaugeLayer&) const = default;
};

struct GaugeNeedle {
    uint32_t element = 0;
    uint32_t variable = 0;
    std::vector<uint32_t> further; // further variables its value routine reads
    bool operator==(const GaugeNeedle&) const = default;
};

// The gauge, once installed: its name, size, layers bottom first, needles.
struct GaugeMessage {
    std::string name;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<GaugeLayer> layers;
    std::vector<GaugeNeedle> needles;
    double updateInterval = 0;
    bool operator==(const GaugeMessage&) const = default;
};

struct NeedleState {
    uint32_t element = 0;
    double value = 0;
    double direction = 0;
    double shown = 0;
    bool operator==(const NeedleState&) const = default;
};

// The gauge's state after an update.
struct StateMessage {
    std::vector<NeedleState> needles;
    VariableValues variables;
    uint64_t generation = 0;
    double time = 0; // simulated seconds
    bool operator==(const StateMessage&) const = default;
};

// A change taken (the raw readings it set, dial values solved included) or refused (why).
struct SetReply {
    VariableValues raw;
    std::string error; // empty when the change was taken
    bool operator==(const SetReply&) const = default;
};

struct TooltipReply {
    uint32_t id = 0;
    std::string label;
    bool operator==(const TooltipReply&) const = default;
};

// The module process cannot go on; it ends after this.
struct FaultMessage {
    std::string message;
    bool operator==(const FaultMessage&) const = default;
};

using ModuleMessage =
    std::variant<CheckMessage, GaugeMessage, StateMessage, SetReply, TooltipReply, FaultMessage>;

Json encode(const Request& request);
Json encode(const ModuleMessage& message);
Json encode(const CheckedRule& rule);

// Throw ProtocolError naming the message, the field and what is wrong with it.
Request decodeRequest(const Json& json);
ModuleMessage decodeMessage(const Json& json);
CheckedRule decodeCheckedRule(const Json& json);

// A JSON line as the other side reads it; text that is no valid UTF-8 is replaced, never thrown
// over (a module's strings may hold any bytes).
std::string jsonLine(const Json& json);
// One line (without its newline) parsed: ProtocolError if it is no JSON.
Json parseLine(std::string_view line);

// A variable number written as a JSON key: decimal digits only, within 32 bits.
std::optional<uint32_t> variableKey(const std::string& key);

} // namespace panelhost::serve
