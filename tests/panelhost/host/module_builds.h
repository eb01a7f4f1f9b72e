// The built gauge modules the tests run, from GAUGE_MODULE_DIRS ("gnu=DIR,msvc=DIR"): the
// environment's if set, else the build's (compiled in, so that test discovery sees every
// module too).
#pragma once

#include "image/pe_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace panelhost::fixtures {

struct ModuleBuild {
    std::string toolchain; // gnu, msvc
    std::string gauge;     // dualtach, dualpres
    std::filesystem::path file;

    std::string label() const { return toolchain + "_" + gauge; }
};

inline void PrintTo(const ModuleBuild& build, std::ostream* out) {
    *out << build.file.string();
}

inline std::vector<ModuleBuild> moduleBuilds(const std::vector<std::string>& gauges = {
                                                 "dualtach", "dualpres"}) {
    std::vector<ModuleBuild> builds;
    const char* dirs = std::getenv("GAUGE_MODULE_DIRS");
    std::stringstream list(dirs ? dirs : GAUGE_MODULE_DIRS_BUILT);
    std::string pair;
    while (std::getline(list, pair, ',')) {
        const auto equals = pair.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        for (const std::string& gauge : gauges) {
            builds.push_back({pair.substr(0, equals), gauge,
                              std::filesystem::path(pair.substr(equals + 1)) / (gauge + ".gau")});
        }
    }
    return builds;
}

// Images are read once per process; GaugeHost keeps a reference to its image.
inline const PeImage& moduleImage(const ModuleBuild& build) {
    static std::map<std::string, PeImage> images;
    const auto found = images.find(build.file.string());
    if (found != images.end()) {
        return found->second;
    }
    return images.emplace(build.file.string(), PeImage::fromFile(build.file)).first->second;
}

// Writes the checksum of the edited bytes into the optional header, as a linker that made them
// would: an edit meant to break one rule leaves the checksum rule kept.
inline void restampChecksum(std::vector<uint8_t>& bytes) {
    const uint32_t at = (bytes[0x3C] | bytes[0x3D] << 8 | bytes[0x3E] << 16) + 24 + 64;
    const uint32_t sum = PeImage::fromBytes(bytes, "edited module").computedChecksum();
    for (uint32_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<uint8_t>(sum >> 8 * i);
    }
}

// Gives the gauge another name everywhere the module states it: the gauge header, the export
// directory's library name and the version resource's ProductName (UTF-16).
inline void renameGauge(std::vector<uint8_t>& bytes, const std::string& from,
                        const std::string& to) {
    ASSERT_EQ(from.size(), to.size());
    for (const bool wide : {false, true}) {
        std::vector<uint8_t> pattern, replacement;
        for (size_t i = 0; i < from.size(); ++i) {
            pattern.push_back(static_cast<uint8_t>(from[i]));
            replacement.push_back(static_cast<uint8_t>(to[i]));
            if (wide) {
                pattern.push_back(0);
                replacement.push_back(0);
            }
        }
        for (auto at = bytes.begin();
             (at = std::search(at, bytes.end(), pattern.begin(), pattern.end())) != bytes.end();) {
            at = std::copy(replacement.begin(), replacement.end(), at);
        }
    }
    restampChecksum(bytes);
}

inline std::string buildName(const ::testing::TestParamInfo<ModuleBuild>& info) {
    return info.param.label();
}

} // namespace panelhost::fixtures
