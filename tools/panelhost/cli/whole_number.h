// Whole-number options: a fraction and a number out of range each get their own message.
#pragma once

#include <CLI/CLI.hpp>

namespace panelhost::cli {

// Accepts a decimal whole number from `min` to `max`: "2.5" must be a whole number, "9" must be
// from 1 to 8. The text is rewritten in plain decimal, since the parser's own conversion would
// read a leading zero as octal; so add it with transform(), as check() discards the rewrite.
CLI::Validator wholeNumber(long long min, long long max);

} // namespace panelhost::cli
