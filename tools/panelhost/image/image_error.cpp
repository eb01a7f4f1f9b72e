/*
 * Builds the text ImageError reports: hex writes a number as 0x with upper-case digits, and
 * describe joins file, reason and an optional offset into the what() message.
 */
#include "image/image_error.h"

#include "image/byte_reader.h"

#include <cstdio>

namespace panelhost {

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

namespace {
std::string describe(const std::string& file, const std::string& reason,
                     std::optional<uint64_t> offset) {
    std::string text = file + ": " + reason;
    if (offset)
        text += " (offset " + hex(*offset) + ")";
    return text;
}
} // namespace

// The full message is formed first; file, reason and offset are also kept apart for callers.
ImageError::ImageError(std::string file, std::string reason, std::optional<uint64_t> offset)
    : std::runtime_error(describe(file, reason, offset)), file_(std::move(file)),
      reason_(std::move(reason)), offset_(offset) {}

} // namespace panelhost
