// Errors of the preview layer. Messages name the module file and what stopped the preview.
#pragma once

#include <stdexcept>
#include <string>

namespace panelhost::preview {

// The module cannot be drawn: a bitmap it names is missing or unreadable, its element tree has
// no dial at the root, a needle has no calibration table.
class PreviewError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One of the gauge's routines did not return cleanly, so there is no honest picture to draw.
class RoutineFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace panelhost::preview
