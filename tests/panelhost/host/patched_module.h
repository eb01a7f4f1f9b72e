// Modules made to misbehave by writing bytes over a built module's file: code or record words,
// addressed as the module lies when loaded at its preferred base (where an address written into
// code needs no fixup).
#pragma once

#include "host/gauge_host.h"
#include "host/layout.h"
#include "module_builds.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <vector>

namespace panelhost::fixtures {

inline std::vector<uint8_t> fileBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<uint8_t> le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// Machine code from pieces: opcodes and 32-bit words.
inline std::vector<uint8_t> code(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// A host on the module at its preferred base, where its records can be looked up.
inline HostOptions atPreferredBase(const PeImage& image) {
    HostOptions options;
    options.base = image.preferredBase();
    return options;
}

// Writes `patch` over the file bytes that hold `address` of the image at its preferred base.
inline void patchAt(std::vector<uint8_t>& bytes, const PeImage& image, uint32_t address,
                    std::span<const uint8_t> patch) {
    const uint32_t offset = image.fileOffsetOf(address - image.preferredBase()).value();
    std::copy(patch.begin(), patch.end(), bytes.begin() + offset);
}

inline void patchWordAt(std::vector<uint8_t>& bytes, const PeImage& image, uint32_t address,
                        uint32_t word) {
    patchAt(bytes, image, address, le32(word));
}

// The module's file with `body` written over the start of the gauge routine that the header
// names at `routineOffset` (layout::gaugeHeader::drawRoutine, ...).
inline std::vector<uint8_t> withGaugeRoutine(const ModuleBuild& build, uint32_t routineOffset,
                                             std::span<const uint8_t> body) {
    const PeImage& image = moduleImage(build);
    GaugeHost probe(image, atPreferredBase(image));
    std::vector<uint8_t> bytes = fileBytes(build.file);
    patchAt(bytes, image, probe.cpu().readWord(probe.gaugeHeader() + routineOffset), body);
    return bytes;
}

// The draw routine turned into `jmp $`.
inline std::vector<uint8_t> withLoopingDraw(const ModuleBuild& build) {
    const uint8_t loop[] = {0xEB, 0xFE};
    return withGaugeRoutine(build, layout::gaugeHeader::drawRoutine, loop);
}

// The file with a TLS directory in the zero fill at the end of its headers, listing one
// callback whose code is `body`.
inline std::vector<uint8_t> withTlsCallback(const ModuleBuild& build, const PeImage& image,
                                            std::span<const uint8_t> body) {
    std::vector<uint8_t> bytes = fileBytes(build.file);
    const uint32_t at = image.headerSize() - 48; // directory 24 bytes, list 8, code 16
    EXPECT_TRUE(std::all_of(bytes.begin() + at, bytes.begin() + image.headerSize(),
                            [](uint8_t b) { return b == 0; }));
    const uint32_t base = image.preferredBase();
    const auto put = [&](uint32_t offset, uint32_t word) {
        const auto w = le32(word);
        std::copy(w.begin(), w.end(), bytes.begin() + offset);
    };
    put(at + 12, base + at + 24); // AddressOfCallBacks
    put(at + 24, base + at + 32); // the list: one callback, then null
    std::copy(body.begin(), body.end(), bytes.begin() + at + 32);
    const uint32_t peHeader = bytes[0x3C] | bytes[0x3D] << 8;
    put(peHeader + 24 + 96 + 8 * 9, at); // data directory 9
    put(peHeader + 24 + 96 + 8 * 9 + 4, 24);
    return bytes;
}

inline std::filesystem::path writeFile(const std::filesystem::path& path,
                                       const std::vector<uint8_t>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
}

} // namespace panelhost::fixtures
