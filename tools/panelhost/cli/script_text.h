// A scenario file's text as `serve` and `animate` read it: "-" for standard input, a pipe or a
// device read up to a limit, a file's size looked at before it is read, nothing waited on for long.
#pragma once

#include <cstddef>
#include <string>

namespace panelhost::cli {

// Reads `path` into `text`; returns why it cannot (empty when read).
std::string readScriptText(const std::string& path, size_t limit, std::string& text);

// The name a scenario goes by in messages: its path, or "standard input" for "-".
inline std::string scriptName(const std::string& path) {
    return path == "-" ? "standard input" : path;
}

} // namespace panelhost::cli
