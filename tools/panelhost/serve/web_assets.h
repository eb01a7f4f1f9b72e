// The bench page and its script, compiled in from the files under serve/web/.
#pragma once

#include <string_view>

namespace panelhost::serve {

extern const std::string_view benchPage;   // web/index.html
extern const std::string_view benchScript; // web/bench.js

} // namespace panelhost::serve
