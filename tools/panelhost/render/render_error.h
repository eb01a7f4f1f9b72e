#pragma once

#include <stdexcept>
#include <string>

namespace panelhost::render {

// A scene, setting or output file the renderer cannot use; what() says which and why.
class RenderError : public std::runtime_error {
public:
    explicit RenderError(const std::string& message) : std::runtime_error(message) {}
};

} // namespace panelhost::render
