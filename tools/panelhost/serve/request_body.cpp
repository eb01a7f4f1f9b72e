/*
 * Reads what a page sends: parseBody turns any text into nlohmann JSON or a one-line fault with
 * line and column, and readVariableChange runs an event reader over a change of variables.
 * ChangeReader tracks its depth (0 outside, 1 inside the body object, 2 inside a raw or show
 * part), the current part and the current variable; keys at depth 1 choose the part, keys at depth
 * 2 choose the variable, and each number is read from its own text by the dialvalue readers. The
 * first refusal is kept and stops the parse, so the result holds either the whole change or the
 * reason.
 */
#include "serve/request_body.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace panelhost::serve {
namespace {

constexpr size_t QuotedBytes = 100;

// A text from a page, for a message: whole up to a hundred bytes, control characters written as
// \xNN so that a message stays one line.
std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text.substr(0, QuotedBytes)) {
        // Control characters and DEL become \xNN (a newline is written \x0A); bytes from 0x80 up
        // are kept as they are.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + (text.size() > QuotedBytes ? "..." : "");
}

std::string inQuotes(std::string_view text) {
    return "'" + printable(text) + "'";
}

// "line 2, column 5" of the byte at `offset` (both from 1).
std::string place(std::string_view text, size_t offset) {
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    const size_t lineStart = before.rfind('\n');
    const size_t column = offset - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Where and why reading stopped, `read` bytes into `text` (the reader's count: the byte it could
// not take is the last of them, or the text ended).
std::string stoppedAt(std::string_view text, size_t read) {
    // A count of 0 or past the end means the reader ran out of text; otherwise the byte at read -
    // 1 is the one it could not take, quoted when printable ASCII and shown in hex otherwise.
    if (read == 0 || read > text.size()) {
        return "at " + place(text, text.size()) + ": the text ends before the JSON does";
    }
    const auto byte = static_cast<unsigned char>(text[read - 1]);
    std::string what;
    if (byte < 0x20 || byte >= 0x7f) {
        char name[48];
        std::snprintf(name, sizeof name, "byte 0x%02X", byte);
        what = name;
    } else {
        what = "'" + std::string(1, static_cast<char>(byte)) + "'";
    }
    return "at " + place(text, read - 1) + ": " + what + " cannot stand there in JSON";
}

// A change of variables read event by event, so that each number's own text is seen (the JSON
// reader would turn 1e-400 into 0 and keep the last of two equal keys).
class ChangeReader : public nlohmann::json_sax<Json> {
public:
    // Both `body` and `named` are held by reference, so they must outlive the reader;
    // readVariableChange keeps both for the whole parse.
    ChangeReader(std::string_view body, const dialvalue::VariableNamer& named)
        : body_(body), named_(named) {}

    VariableChange result;

    // Every scalar that is not a number, and every array, goes to notANumber, whose words depend
    // on where it stands; end_array is never reached because start_array already stopped the
    // parse.
    bool null() override { return notANumber(); }
    bool boolean(bool) override { return notANumber(); }
    bool string(string_t&) override { return notANumber(); }
    bool binary(binary_t&) override { return notANumber(); }
    bool start_array(size_t) override { return notANumber(); }
    bool end_array() override { return false; }

    // Integers are written back as decimal text, and a float's parsed double is ignored for its
    // source text, so every number passes through the same text readers as --var and --show.
    bool number_integer(number_integer_t value) override {
        return number(static_cast<double>(value), std::to_string(value));
    }
    bool number_unsigned(number_unsigned_t value) override {
        return number(static_cast<double>(value), std::to_string(value));
    }
    bool number_float(number_float_t, const string_t& text) override { return number(0, text); }

    // An object opens the body at depth 0 or a part at depth 1 once a part key was taken; an
    // object anywhere else is refused as not a number.
    bool start_object(size_t) override {
        if (depth_ == 1 && part_) {
            depth_ = 2;
            return true;
        }
        if (depth_ == 0) {
            depth_ = 1;
            return true;
        }
        return notANumber();
    }
    // Clearing part_ makes the next depth-1 key choose its part afresh.
    bool end_object() override {
        --depth_;
        part_ = nullptr;
        return true;
    }
    bool key(string_t& key) override {
        if (depth_ == 1) {
            return takePart(key);
        }
        return takeVariable(key);
    }

    bool parse_error(size_t read, const std::string& token,
                     const nlohmann::detail::exception& error) override {
        // A number beyond a double's range: refused as --var refuses it.
        if (error.id == 406) {
            // Inside a part, an overflowing number is refused by value() in the words --var or
            // --show would use; elsewhere the message names the body's number.
            return refuse(depth_ == 2 && part_ ? value(token).refusal
                                               : "the body's number " + inQuotes(token) + " " +
                                                     dialvalue::TooLargeForADouble);
        }
        return refuse("the body is not JSON: " + stoppedAt(body_, read));
    }

private:
    struct Value {
        double value = 0;
        std::string refusal;
    };

    bool refuse(const std::string& why) {
        if (result.refusal.empty()) {
            result.refusal = why;
        }
        return false;
    }

    // The set catches a part given twice, which a plain JSON reader would merge silently by
    // keeping the last.
    bool takePart(const std::string& name) {
        const bool raw = name == "raw";
        if (!raw && name != "show") {
            return refuse(inQuotes(name) + " is none of raw and show, each an object");
        }
        if (!parts_.insert(name).second) {
            return refuse("'" + name + "' is given twice; give each part once");
        }
        part_ = raw ? &result.change.raw : &result.change.show;
        partName_ = name;
        return true;
    }

    bool takeVariable(const std::string& key) {
        const dialvalue::VariableNumber number = dialvalue::readVariableNumber(key);
        if (number.form == dialvalue::VariableNumber::Form::Number) {
            variable_ = number.id;
        } else if (number.form == dialvalue::VariableNumber::Form::NotANumber && named_) {
            const auto id = named_(key);
            if (const auto* why = std::get_if<std::string>(&id)) {
                return refuse(*why);
            }
            variable_ = std::get<uint32_t>(id);
        } else {
            return refuse(dialvalue::variableNumberRefusal(printable(key), number.form));
        }
        const std::string named = "variable " + std::to_string(variable_);
        if (part_->contains(variable_)) {
            return refuse(named + " is named twice in this change; name each variable once");
        }
        // A variable may stand in one part only: the same id in raw and show is refused, whichever
        // part comes first.
        VariableValues& other =
            part_ == &result.change.raw ? result.change.show : result.change.raw;
        if (other.contains(variable_)) {
            return refuse(named + " is given both a raw reading and a dial value in this change; "
                                  "give it one");
        }
        return true;
    }

    // A value's text read as --var reads a raw reading and --show a dial value.
    Value value(const std::string& text) const {
        // For example "variable 135: '1e-400' " followed by the reader's own words.
        const std::string prefix = "variable " + std::to_string(variable_) + ": '" + text + "' ";
        if (part_ == &result.change.raw) {
            const dialvalue::RawValueText read = dialvalue::readRawValue(text);
            if (read.fault != dialvalue::RawValueText::Fault::None) {
                return {0, prefix + dialvalue::rawValueRefusal(read)};
            }
            return {read.value, {}};
        }
        const dialvalue::DialValueText read = dialvalue::readDialValue(text);
        // Every dial value fault gives the same wording, while a raw fault keeps rawValueRefusal's
        // own.
        if (read.fault != dialvalue::DialValueText::Fault::None) {
            return {0, prefix + "is not a finite number"};
        }
        return {read.value, {}};
    }

    bool number(double, const std::string& text) {
        // A number directly in the body, or as a part's value, is not at depth 2 and is refused by
        // position.
        if (depth_ != 2) {
            return notANumber();
        }
        Value read = value(text);
        if (!read.refusal.empty()) {
            return refuse(read.refusal);
        }
        (*part_)[variable_] = read.value;
        return true;
    }

    // Anything but a number where a variable's value stands, or anything but an object where
    // the body or a part stands.
    bool notANumber() {
        // Depth 0 covers a body like 5 or [1]; at depth 1 the part just named held something other
        // than an object.
        if (depth_ == 0) {
            return refuse("the body is not a JSON object; send {\"raw\": {\"135\": 16384}} or "
                          "{\"show\": {\"135\": 2400}}");
        }
        if (depth_ == 1) {
            return refuse(inQuotes(partName_) + " is none of raw and show, each an object");
        }
        return refuse("variable " + std::to_string(variable_) + ": the value is not a number");
    }

    std::string_view body_;
    const dialvalue::VariableNamer& named_;
    int depth_ = 0;
    VariableValues* part_ = nullptr; // the part whose variables are being read
    std::set<std::string> parts_;
    std::string partName_;
    uint32_t variable_ = 0;
};

} // namespace

std::optional<Json> parseBody(std::string_view text, std::string& fault) {
    try {
        // error.byte gives the reading position that stoppedAt turns into a line and column; an
        // overflowing number raises out_of_range rather than a parse error.
        return Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& error) {
        fault = "the body is not JSON: " + stoppedAt(text, error.byte);
    } catch (const Json::out_of_range&) {
        fault = "the body is not JSON we can read: a number in it is beyond the largest a 64-bit "
                "float holds";
    } catch (const Json::exception&) {
        fault = "the body is not JSON";
    }
    return std::nullopt;
}

VariableChange readVariableChange(std::string_view body, const dialvalue::VariableNamer& named) {
    ChangeReader reader(body, named);
    // sax_parse's own result is not needed: a stop leaves its reason in result.refusal.
    Json::sax_parse(body.begin(), body.end(), &reader);
    return std::move(reader.result);
}

} // namespace panelhost::serve
