/*
 * Formats rule details as text; number() keeps one decimal only for values that are not whole, so
 * 500.0 gives "500" and 2.5 gives "2.5".
 */
#include "rules/rule_text.h"

#include <cmath>
#include <cstdio>

namespace panelhost {

std::string fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string number(double value) {
    return fixed(value, value == std::round(value) ? 0 : 1);
}

// Seventeen significant digits are enough for any double to read back as the same value.
std::string exactNumber(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::string pointText(PixelPoint p) {
    return "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")";
}

std::string sizeText(PixelPoint size) {
    return std::to_string(size.x) + " x " + std::to_string(size.y);
}

} // namespace panelhost
