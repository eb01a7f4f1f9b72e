#pragma once

// Bounded little-endian reads over untrusted bytes. Every read says whether it fit; the
// checked forms turn a read that does not fit into an ImageError naming the file, the
// field and the offset.

#include "image/image_error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace panelhost {

// "0x1A4": how offsets, addresses and sizes appear in reasons.
std::string hex(uint64_t value);

class ByteReader {
public:
    // `origin` is added to every offset reported in an error, so a reader over part of a
    // file still reports positions in the file.
    ByteReader(std::span<const uint8_t> bytes, const std::string& file, uint64_t origin = 0)
        : bytes_(bytes), file_(file), origin_(origin) {}

    uint64_t size() const { return bytes_.size(); }
    const std::string& file() const { return file_; }
    uint64_t origin() const { return origin_; }

    bool fits(uint64_t offset, uint64_t length) const {
        return offset <= bytes_.size() && length <= bytes_.size() - offset;
    }

    std::optional<uint8_t> tryU8(uint64_t offset) const {
        if (!fits(offset, 1))
            return {};
        return bytes_[offset];
    }
    std::optional<uint16_t> tryU16(uint64_t offset) const {
        if (!fits(offset, 2))
            return {};
        return static_cast<uint16_t>(bytes_[offset] | bytes_[offset + 1] << 8);
    }
    std::optional<uint32_t> tryU32(uint64_t offset) const {
        if (!fits(offset, 4))
            return {};
        return static_cast<uint32_t>(bytes_[offset]) |
               static_cast<uint32_t>(bytes_[offset + 1]) << 8 |
               static_cast<uint32_t>(bytes_[offset + 2]) << 16 |
               static_cast<uint32_t>(bytes_[offset + 3]) << 24;
    }
    std::optional<std::span<const uint8_t>> tryBytes(uint64_t offset, uint64_t length) const {
        if (!fits(offset, length))
            return {};
        return bytes_.subspan(offset, length);
    }

    uint8_t u8(uint64_t offset, std::string_view field) const {
        return need(tryU8(offset), offset, field);
    }
    uint16_t u16(uint64_t offset, std::string_view field) const {
        return need(tryU16(offset), offset, field);
    }
    uint32_t u32(uint64_t offset, std::string_view field) const {
        return need(tryU32(offset), offset, field);
    }
    int32_t i32(uint64_t offset, std::string_view field) const {
        return static_cast<int32_t>(u32(offset, field));
    }
    std::span<const uint8_t> bytes(uint64_t offset, uint64_t length, std::string_view field) const {
        return need(tryBytes(offset, length), offset, field);
    }

    [[noreturn]] void fail(std::string reason, std::optional<uint64_t> offset) const {
        throw ImageError(file_, std::move(reason),
                         offset ? std::optional<uint64_t>(origin_ + *offset) : std::nullopt);
    }

private:
    template <typename T>
    T need(std::optional<T> value, uint64_t offset, std::string_view field) const {
        if (!value)
            fail(std::string(field) + " runs past the end of the data (" + hex(size()) + " bytes)",
                 offset);
        return *value;
    }

    std::span<const uint8_t> bytes_;
    std::string file_;
    uint64_t origin_;
};

} // namespace panelhost
