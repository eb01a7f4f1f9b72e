// One damaged-bytes case of a parser's tests: a fixture's bytes, changed by `apply`, must make
// the parser throw an ImageError naming the file, the fault and, where given, its offset.
#pragma once

#include "image/image_error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace panelhost::fixtures {

struct Damage {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> apply;
    const char* message;
    std::optional<uint64_t> offset = {};
    friend void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }
};

// Runs `parse` on the damaged bytes and checks the error it must throw for `file`.
template <typename Parse>
void expectDamageNamed(const Damage& damage, const std::string& file, Parse parse) {
    try {
        parse();
        ADD_FAILURE() << "no error for: " << damage.name;
    } catch (const ImageError& error) {
        EXPECT_EQ(error.file(), file);
        EXPECT_NE(error.reason().find(damage.message), std::string::npos) << error.what();
        if (damage.offset) {
            EXPECT_EQ(error.offset(), damage.offset) << error.what();
        }
    }
}

} // namespace panelhost::fixtures
