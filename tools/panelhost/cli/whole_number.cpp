/*
 * Builds a CLI11 validator that parses the option's whole text with from_chars, refuses a partial
 * parse and an out-of-range value with messages of their own, and rewrites accepted text in plain
 * decimal.
 */
#include "cli/whole_number.h"

#include <charconv>
#include <string>

namespace panelhost::cli {

CLI::Validator wholeNumber(long long min, long long max) {
    const std::string range = "from " + std::to_string(min) + " to " + std::to_string(max);
    return CLI::Validator(
        [min, max, range](std::string& text) -> std::string {
            long long value = 0;
            const char* end = text.data() + text.size();
            const auto [stop, error] = std::from_chars(text.data(), end, value);
            // The empty check is needed because from_chars on empty text leaves stop at the start,
            // which is also the end; "2.5" stops at the dot, so stop differs from end.
            if (text.empty() || stop != end) {
                return "'" + text + "' must be a whole number " + range;
            }
            if (error == std::errc::result_out_of_range || value < min || value > max) {
                return "'" + text + "' must be " + range;
            }
            text = std::to_string(value);
            return {};
        },
        range);
}

} // namespace panelhost::cli
