// The bench's protocol: every request and message reads back as it was written, and a message
// that is malformed or unknown (a module process runs untrusted code) is refused with what is
// wrong, never a crash; the server's end of a module process ends one that sends such a message.
#include "serve/bench_protocol.h"
#include "serve/gauge_process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace panelhost::serve {
namespace {

using namespace std::chrono_literals;

// Each value must survive encode, then jsonLine, parseLine and decode, and come back equal. The
// cases sit at the edges of their types: the largest 32- and 64-bit unsigned values, INT32_MAX, a
// negative coordinate, and a fraction whose digits must come through its text form unchanged.
TEST(BenchProtocol, EveryRequestAndMessageReadsBackAsWritten) {
    const std::vector<Request> requests{
        UpdateRequest{},
        UpdateRequest{0.0123456789},
        SetRequest{{{154, 9600}, {UINT32_MAX, -0.5}}, {{135, 2400.25}}, 7},
        SetRequest{{}, {}, UINT64_MAX},
        TooltipRequest{-3, INT32_MAX},
    };
    for (const Request& request : requests) {
        const std::string line = jsonLine(encode(request));
        // jsonLine ends each line in '\n'; it is cut off before parsing, as a reader splitting a
        // stream into lines would do.
        ASSERT_EQ(line.back(), '\n');
        EXPECT_EQ(decodeRequest(parseLine(line.substr(0, line.size() - 1))), request) << line;
    }
    // Both empty defaults and filled messages are covered, along with hexadecimal element numbers,
    // a non-ASCII label and an interval of 1.0 / 18, which has no exact binary form.
    const std::vector<ModuleMessage> messages{
        CheckMessage{},
        CheckMessage{{{"structure", "exports the gauge table", "PASS", false, ""},
                      {"behaviour", "value routine", "FAIL", true, "19.999995 for 20"}}},
        GaugeMessage{"dualtach",
                     302,
                     302,
                     {{false, 0, {0, 0}, {0, 0}, "iVBORw0KGgo="},
                      {true, 0x10003000, {151, 151}, {-6, 45}, ""}},
                     {{0x10003000, 135, {154}}, {0x10003100, 170, {}}},
                     1.0 / 18},
        StateMessage{{{0x10003000, 2400, 219.04, 218.5}}, {{135, 16384}, {154, 9600}}, 3, 12.5},
        StateMessage{},
        SetReply{{{135, 16384}, {154, 1}}, ""},
        SetReply{{}, "variable 135: 9000 is outside the dial, 500 to 3500"},
        TooltipReply{0xA020, "tooltip 0xA020 \u00b7 engine 1"},
        FaultMessage{"the process running the module was killed by SIGKILL"},
    };
    for (const ModuleMessage& message : messages) {
        const std::string line = jsonLine(encode(message));
        EXPECT_EQ(decodeMessage(parseLine(line.substr(0, line.size() - 1))), message) << line;
    }
}

// Each line must make decoding throw ProtocolError whose text contains the expected phrase.
// Matching a part of the text lets the decoder add context around it, such as which field of which
// array entry failed.
TEST(BenchProtocol, AMalformedOrUnknownMessageNamesWhatIsWrong) {
    const struct {
        std::string line;
        std::string error;
    } cases[] = {
        {"{\"type\": \"state\", ", "a line that is no JSON"},
        {"[1, 2]", "a message is not a JSON object"},
        {"{}", "a message has no 'type'"},
        {R"({"type": 5})", "a message: 'type' is not a string"},
        {R"({"type": "launch"})", "unknown message type 'launch'"},
        {R"({"type": "state", "needles": [], "variables": {}, "generation": 1})",
         "the state message has no 'time'"},
        {R"({"type": "state", "needles": {}, "variables": {}, "generation": 1, "time": 0})",
         "the state message: 'needles' is not an array"},
        {R"({"type": "state", "needles": [{"element": 1, "value": "2400", "direction": 0,
             "shown": 0}], "variables": {}, "generation": 1, "time": 0})",
         "the state message's needles[0]: 'value' is not a number"},
        {R"({"type": "state", "needles": [], "variables": {"abc": 1}, "generation": 1,
             "time": 0})",
         "the state message: 'variables' names no variable: 'abc'"},
        {R"({"type": "state", "needles": [], "variables": {"4294967296": 1}, "generation": 1,
             "time": 0})",
         "'variables' names no variable: '4294967296'"},
        {R"({"type": "state", "needles": [], "variables": {"135": null}, "generation": 1,
             "time": 0})",
         "'variables' gives variable 135 no number"},
        {R"({"type": "state", "needles": [], "variables": {}, "generation": -1, "time": 0})",
         "the state message: 'generation' is out of range"},
        {R"({"type": "state", "needles": [], "variables": {},
             "generation": 18446744073709551616, "time": 0})",
         "the state message: 'generation' is not a whole number"},
        {R"({"type": "tooltip", "id": 1.5, "label": ""})",
         "the tooltip message: 'id' is not a whole number"},
        {R"({"type": "tooltip", "id": 4294967296, "label": ""})",
         "the tooltip message: 'id' is out of range"},
        {R"({"type": "tooltip", "id": 1, "label": ["a"]})",
         "the tooltip message: 'label' is not a string"},
        {R"({"type": "set"})", "the set message has no 'raw'"},
        {R"({"type": "set", "error": false})", "the set message: 'error' is not a string"},
        {R"({"type": "fault"})", "the fault message has no 'message'"},
        {R"({"type": "check", "rules": [{"group": "g", "rule": "r", "status": "PASS",
             "failed": false, "detail": ""}, {"group": "g", "rule": "r", "status": "FAIL",
             "failed": "yes", "detail": ""}]})",
         "the check message's rules[1]: a check rule: 'failed' is not true or false"},
        {R"({"type": "gauge", "name": "g", "width": 1e10, "height": 1, "layers": [],
             "needles": [], "updateInterval": 0.05})",
         "the gauge message: 'width' is not a whole number"},
        {R"({"type": "gauge", "name": "g", "width": 1, "height": 1, "layers": [{"kind":
             "sprite", "anchor": {"x": 0, "y": 0}, "bitmapAnchor": {"x": 0, "y": 0},
             "png": ""}], "needles": [], "updateInterval": 0.05})",
         "the gauge message's layers[0]: 'kind' is neither static nor needle"},
        {R"({"type": "gauge", "name": "g", "width": 1, "height": 1, "layers": [{"kind":
             "static", "anchor": {"x": 0}, "bitmapAnchor": {"x": 0, "y": 0}, "png": ""}],
             "needles": [], "updateInterval": 0.05})",
         "the gauge message's layers[0]'s anchor has no 'y'"},
        {R"({"type": "gauge", "name": "g", "width": 1, "height": 1, "layers": [],
             "needles": [{"element": 1, "variable": 135, "further": [154, -1]}],
             "updateInterval": 0.05})",
         "the gauge message's needles[0]: 'further' holds no variable number at 1"},
        // Nested deeper than anything the bench sends: refused, not a crash.
        {std::string(100000, '[') + std::string(100000, ']'), "a message is not a JSON object"},
    };
    for (const auto& [line, error] : cases) {
        try {
            decodeMessage(parseLine(line));
            // Only the first 200 characters are printed, because the last case is 200,000
            // characters long.
            ADD_FAILURE() << "taken: " << line.substr(0, 200);
        } catch (const ProtocolError& thrown) {
            EXPECT_NE(std::string(thrown.what()).find(error), std::string::npos)
                << line.substr(0, 200) << "\n  said: " << thrown.what();
        }
    }
}

// The same check as for messages, for requests that a module process would decode.
TEST(BenchProtocol, AMalformedOrUnknownRequestNamesWhatIsWrong) {
    const struct {
        std::string line;
        std::string error;
    } cases[] = {
        {R"({"op": "fly"})", "unknown request 'fly'"},
        {R"({"type": "update"})", "a request has no 'op'"},
        {R"({"op": "update"})", "an update request has no 'seconds'"},
        {R"({"op": "update", "seconds": -0.01})",
         "an update request: 'seconds' is not a finite number of seconds"},
        {R"({"op": "set", "raw": {}, "show": {"135": "2400"}, "generation": 1})",
         "a set request: 'show' gives variable 135 no number"},
        {R"({"op": "set", "raw": {}, "show": {}})", "a set request has no 'generation'"},
        {R"({"op": "tooltip", "x": 2147483648, "y": 0})", "a tooltip request: 'x' is out of range"},
    };
    // A negative update time and a tooltip x one past INT32_MAX must both be refused by range, not
    // accepted.
    for (const auto& [line, error] : cases) {
        try {
            decodeRequest(parseLine(line));
            ADD_FAILURE() << "taken: " << line;
        } catch (const ProtocolError& thrown) {
            EXPECT_NE(std::string(thrown.what()).find(error), std::string::npos)
                << line << "\n  said: " << thrown.what();
        }
    }
}

// Stand-ins for a module process, each a shell script; the server's end waits for the gauge.
TEST(BenchProtocol, AModuleProcessThatSendsWhatTheServerCannotReadIsEndedWithWhatWasWrong) {
    const std::string check = R"({"type":"check","rules":[]})";
    // The smallest gauge message that decodes: 1 by 1 with no layers and no needles, standing in
    // for a module's hello.
    const std::string gauge = R"({"type":"gauge","name":"g","width":1,"height":1,"layers":[],)"
                              R"("needles":[],"updateInterval":0.05})";
    // Most scripts sleep 5 s after their output, so the process is still alive when the bad line
    // arrives; it counts as ended only because the server's end stops it.
    const struct {
        std::string script;
        std::string fault; // empty: the gauge message comes through
    } cases[] = {
        {"echo '" + check + "'; echo '" + gauge + "'; sleep 5", ""},
        {"echo '" + check + "'; echo '{\"type\":\"launch\"}'; sleep 5",
         "the process running the module sent unknown message type 'launch'"},
        {"echo '{\"type\":\"state\",\"needles\":7}'; echo '" + gauge + "'; sleep 5",
         "the process running the module sent the state message: 'needles' is not an array"},
        {"echo '{\"type\":\"check\"'; sleep 5",
         "the process running the module sent a line that is no JSON"},
        // A line cut off by the process's death: the death is what is reported.
        {"printf '{\"type\":\"gau'; exit 3",
         "the process running the module ended with exit code 3 without a word"},
        // ... or the fault its parent reports after it.
        {"printf '{\"type\":\"gau'; echo; echo '{\"type\":\"fault\",\"message\":\"aborted\"}'; "
         "sleep 5",
         "aborted"},
        {"while :; do echo '{\"type\":\"tooltip\",\"id\":1,\"label\":\"\"}'; done",
         "the process running the module sent more than 16 messages nobody asked for"},
        {"head -c 17000000 /dev/zero | tr '\\0' a; sleep 5",
         "the process running the module sent a line longer than 16 MiB"},
    };
    for (const auto& [script, fault] : cases) {
        // Each case starts a fresh process that runs /bin/sh -c with the script.
        GaugeProcess process({"/bin/sh", "-c", script});
        // Waits up to 10 s for the gauge message. In the first case a check message comes before
        // it and is taken; in the third, a state message first is refused for its contents, not
        // for coming early.
        const std::optional<GaugeMessage> hello = process.next<GaugeMessage>(10s);
        // An empty `fault` marks the one script that should get through: the gauge arrives and the
        // process is left running.
        if (fault.empty()) {
            ASSERT_TRUE(hello) << script << ": " << process.fault();
            EXPECT_EQ(hello->name, "g");
            EXPECT_TRUE(process.running());
        } else {
            // Every refused script must end with no gauge and a process no longer running. The
            // fault text must match exactly, each with its own lead-in, such as "sent", "ended
            // with exit code" or the parent's own fault message.
            EXPECT_FALSE(hello) << script;
            EXPECT_FALSE(process.running()) << script;
            // The flood case is refused after 16 unasked messages. The last case sends 17,000,000
            // bytes with no newline, more than 16 MiB (16,777,216 bytes).
            EXPECT_EQ(process.fault(), fault) << script;
        }
    }
}

} // namespace
} // namespace panelhost::serve
