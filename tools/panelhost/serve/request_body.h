// What a page sends the bench, read the way the command line reads the same things: a change
// of variables (`{"raw": {"135": 16384}, "show": {"170": 2400}}`) with its keys read as --var's
// variables and its numbers from their text as --var and --show read theirs, so that what one
// refuses the other refuses, in the same words. A body that is no JSON is refused in our words,
// with the line and column where the reading stopped.
#pragma once

#include "dialvalue/dial_value_text.h"
#include "serve/bench_protocol.h"

#include <optional>
#include <string>
#include <string_view>

namespace panelhost::serve {

// `text` as JSON, or nothing and `fault` saying why ("at line 1, column 8: the text ends before
// the JSON does").
std::optional<Json> parseBody(std::string_view text, std::string& fault);

struct VariableChange {
    SetRequest change;   // raw readings and dial values by variable; its generation unset
    std::string refusal; // why the body is refused; empty when it is read
};

// Reads a change of variables. Keys are variable numbers (135, 0x87) or, through `named`,
// symbols; a variable named twice, or given both a raw reading and a dial value, is refused, as
// is a value whose text reads as another number (1e-400 would read as 0).
VariableChange readVariableChange(std::string_view body, const dialvalue::VariableNamer& named);

} // namespace panelhost::serve
