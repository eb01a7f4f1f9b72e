// The panel system's side of the services table: two tables of stubs that record every call
// in order, with the table it came through, and do what the gauges rely on the host doing.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace driver {

struct ServiceCall {
    int table; // 1 or 2
    uint32_t word;
    std::vector<uint32_t> args;

    bool operator==(const ServiceCall&) const = default;
};
std::string describe(const std::vector<ServiceCall>& calls);

// The host's record of a loaded bitmap: the gauge reads the size 4 bytes into it.
struct LoadedBitmap {
    uint32_t tag;
    int32_t width;
    int32_t height;
};

struct HostState {
    uint32_t imageBase = 0;
    uint32_t imageSize = 0;
    uint32_t importTable = 0;
    // Written into the dial's loadedImage by element_list_install.
    LoadedBitmap* loadedBitmap = nullptr;
    // When set, element_list_install also replaces the services table with table 2.
    bool replaceTableOnInstall = false;
    // Served by lookup_var, as the 64-bit pattern of a double.
    uint64_t scalerBits = 0;
    std::vector<ServiceCall> log;
    std::vector<uint32_t> lookups;
    // Faults of the host's own that a stub noticed (a record outside the image).
    std::vector<std::string> problems;

    // The image as the module left it plus what the host wrote since: module code may change
    // none of its own bytes, so after each call the image must equal this copy.
    std::vector<uint8_t> expectedImage;

    // Every host write into the module goes through here, so that the copy keeps up.
    void write(uint32_t address, const void* bytes, uint32_t size) {
        std::memcpy(reinterpret_cast<void*>(address), bytes, size);
        if (inImage(address, size) && !expectedImage.empty()) {
            std::memcpy(expectedImage.data() + (address - imageBase), bytes, size);
        }
    }
    void write32(uint32_t address, uint32_t value) { write(address, &value, sizeof value); }

    bool inImage(uint32_t address, uint32_t size) const {
        return address >= imageBase && address - imageBase <= imageSize &&
               size <= imageSize - (address - imageBase);
    }
};

extern HostState g_host;

// Address of services table 1 or 2 (64 words each).
uint32_t servicesTable(int table);

} // namespace driver
