// The words rule details are written in, one spelling for every rule: numbers, points, sizes.
#pragma once

#include "geometry/geometry.h"

#include <string>

namespace panelhost {

std::string fixed(double value, int decimals = 2); // "117.40"
std::string number(double value);                  // "500", or "2.5" with one decimal
std::string exactNumber(double value);             // reads back as the same double: "1e+300"
std::string pointText(PixelPoint p);               // "(150, 149)"
std::string sizeText(PixelPoint size);             // "302 x 302"

} // namespace panelhost
