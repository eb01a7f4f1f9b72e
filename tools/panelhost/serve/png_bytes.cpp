/*
 * Turns an RGBA frame into PNG bytes in memory through libpng's simplified write API, and turns
 * bytes into standard base64 text and back so that a picture can travel inside a JSON line.
 * pngBytes encodes twice: a sizing pass with no buffer, then a pass into a string of that size.
 * base64 and fromBase64 share one alphabet and the usual '=' padding, so whatever base64 writes,
 * fromBase64 reads back to the same bytes.
 */
#include "serve/png_bytes.h"

#include <png.h>

#include <stdexcept>

namespace panelhost::serve {

std::string pngBytes(const render::RgbaImage& image) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With a null buffer libpng only reports in `size` how many bytes the PNG needs; a row stride
    // of 0 lets libpng take the rows as packed width * 4 bytes.
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) {
        throw std::runtime_error(std::string("cannot encode a PNG: ") + png.message);
    }
    std::string bytes(size, '\0');
    if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
        throw std::runtime_error(std::string("cannot encode a PNG: ") + png.message);
    }
    // After the second pass `size` holds the bytes actually written, so the string keeps exactly
    // those.
    bytes.resize(size);
    return bytes;
}

namespace {
constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64(std::string_view bytes) {
    std::string text;
    // Every started group of three bytes becomes four characters: 4 bytes give (4 + 2) / 3 * 4 =
    // 8.
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t at = 0; at < bytes.size(); at += 3) {
        const size_t left = bytes.size() - at;
        uint32_t group = static_cast<uint8_t>(bytes[at]) << 16;
        group |= left > 1 ? static_cast<uint8_t>(bytes[at + 1]) << 8 : 0;
        group |= left > 2 ? static_cast<uint8_t>(bytes[at + 2]) : 0;
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        // A last group of one byte yields two digits and "==", of two bytes three digits and "=".
        text += left > 1 ? alphabet[(group >> 6) & 63] : '=';
        text += left > 2 ? alphabet[group & 63] : '=';
    }
    return text;
}

std::optional<std::string> fromBase64(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string bytes;
    for (size_t at = 0; at < text.size(); at += 4) {
        uint32_t group = 0;
        int padding = 0;
        for (size_t i = 0; i < 4; ++i) {
            const char c = text[at + i];
            uint32_t digit = 0;
            // An '=' counts only in the third or fourth place of the last group, and once padding
            // starts a real digit is refused, so "A=BC" and "AB=C" both give nothing; each '='
            // still shifts in a zero digit so the group stays 24 bits.
            if (c == '=' && at + 4 == text.size() && i >= 2) {
                ++padding;
            } else if (const size_t found = alphabet.find(c);
                       found != std::string_view::npos && padding == 0) {
                digit = static_cast<uint32_t>(found);
            } else {
                return std::nullopt;
            }
            group = group << 6 | digit;
        }
        // Padding drops trailing bytes: a last group "AB==" yields one byte, "ABC=" two.
        bytes += static_cast<char>(group >> 16);
        if (padding < 2) {
            bytes += static_cast<char>((group >> 8) & 255);
        }
        if (padding < 1) {
            bytes += static_cast<char>(group & 255);
        }
    }
    return bytes;
}

} // namespace panelhost::serve
