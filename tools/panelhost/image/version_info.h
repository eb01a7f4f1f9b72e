#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace panelhost {

struct Resource;

// The version resource: the fixed file information and the string and translation tables.
struct VersionInfo {
    uint32_t fileVersionMS, fileVersionLS, productVersionMS, productVersionLS, fileFlagsMask,
        fileFlags, fileOS, fileType, fileSubtype, fileDateMS, fileDateLS;
    std::vector<std::string> stringTableKeys;                 // e.g. "040904b0"
    std::vector<std::pair<std::string, std::string>> strings; // in stored order, as UTF-8
    std::vector<std::pair<uint16_t, uint16_t>> translations;  // (language, code page)
};

// Parses a version resource. Errors name `fileName` and give the offset within the resource.
VersionInfo parseVersionInfo(const Resource& resource, const std::string& fileName);

} // namespace panelhost
