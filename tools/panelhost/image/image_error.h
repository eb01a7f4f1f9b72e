#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace panelhost {

// Everything wrong with a module file or one of its resources: which file, what, and where.
// what() reads "<file>: <reason> (offset 0x1A4)", or without the offset when there is none.
class ImageError : public std::runtime_error {
public:
    ImageError(std::string file, std::string reason, std::optional<uint64_t> offset = {});

    const std::string& file() const { return file_; }
    const std::string& reason() const { return reason_; }
    std::optional<uint64_t> offset() const { return offset_; }

private:
    std::string file_;
    std::string reason_;
    std::optional<uint64_t> offset_;
};

} // namespace panelhost
