#pragma once

#include "image/dib.h"
#include "image/image_error.h"
#include "image/version_info.h"

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace panelhost {

// A version the optional header states: major.minor.
struct HeaderVersion {
    uint16_t major = 0, minor = 0;
    auto operator<=>(const HeaderVersion&) const = default;
    std::string text() const { return std::to_string(major) + "." + std::to_string(minor); }
};

struct Section {
    std::string name;
    uint32_t virtualAddress, virtualSize, rawOffset, rawSize, characteristics;

    bool readable() const { return characteristics & 0x40000000; }
    bool writable() const { return characteristics & 0x80000000; }
    bool executable() const { return characteristics & 0x20000000; }
};

struct Export {
    uint32_t ordinal;
    std::string name; // empty for an export by ordinal only
    uint32_t rva;
};

struct Resource {
    uint32_t type, id, language;
    uint32_t rva;
    std::vector<uint8_t> data;
};

// The thread-data (TLS) directory: what the system loader sets up for each thread and the
// callbacks it runs at load, before the library's entry point.
struct TlsDirectory {
    uint32_t rva = 0;                // of the directory
    uint32_t callbackListVa = 0;     // AddressOfCallBacks, 0 for none
    std::vector<uint32_t> callbacks; // addresses as stored (at the preferred base)
};

// A 32-bit Windows library read from its file: headers, sections, exports, imports, base
// relocations and resources, all validated. Everything is read through bounded reads; a
// malformed file gives an ImageError naming the file, the fault and its file offset.
class PeImage {
public:
    // A gauge module holds a little code, its records and a few bitmaps (ours map about
    // 120 KiB); 4 MiB leaves room for many full-size bitmaps while bounding what a hostile
    // header makes the reader, the host and the emulator allocate and map for every load.
    static constexpr uint32_t MaxImageSize = 4u << 20;

    static PeImage fromFile(const std::filesystem::path& path);
    static PeImage fromBytes(std::vector<uint8_t> bytes, std::string name);

    const std::string& name() const { return name_; }
    uint32_t preferredBase() const { return preferredBase_; }
    uint32_t imageSize() const { return imageSize_; }
    uint32_t headerSize() const { return headerSize_; }
    uint32_t entryPointRva() const { return entryPointRva_; }
    uint16_t fileCharacteristics() const { return fileCharacteristics_; }
    uint16_t dllCharacteristics() const { return dllCharacteristics_; }
    uint32_t timeDateStamp() const { return timeDateStamp_; }
    uint64_t fileSize() const { return fileSize_; }
    bool isDll() const { return fileCharacteristics_ & 0x2000; }
    // The operating-system and subsystem versions the image asks its loader for.
    HeaderVersion systemVersion() const { return systemVersion_; }
    HeaderVersion subsystemVersion() const { return subsystemVersion_; }
    // The checksum the optional header states (0: none), and the one the file's bytes give.
    uint32_t checksum() const { return checksum_; }
    uint32_t computedChecksum() const { return computedChecksum_; }

    const std::vector<Section>& sections() const { return sections_; }
    const Section* sectionAt(uint32_t rva) const; // null if outside every section

    const std::string& exportLibraryName() const { return exportLibraryName_; }
    uint32_t exportOrdinalBase() const { return exportOrdinalBase_; }
    const std::vector<Export>& exports() const { return exports_; } // by ordinal
    std::optional<Export> exportByName(std::string_view name) const;
    std::optional<Export> exportByOrdinal(uint32_t ordinal) const;

    // Names of the imported libraries; an import directory that is present but lists none
    // shows only in hasImportDirectory().
    std::vector<std::string> importedLibraries() const { return importedLibraries_; }
    bool hasImportDirectory() const { return hasImportDirectory_; }

    const std::vector<uint32_t>& relocations() const { return relocations_; } // HIGHLOW, sorted

    // The TLS directory, when the file has one.
    const std::optional<TlsDirectory>& tls() const { return tls_; }
    // Most TLS callbacks read: the list runs to a null entry, and a longer one is refused.
    static constexpr size_t MaxTlsCallbacks = 64;

    const std::vector<Resource>& resources() const { return resources_; }
    const Resource* findResource(uint32_t type, uint32_t id) const; // any language

    // imageSize() bytes: headers and sections at their RVAs, zero fill, every 32-bit fixup
    // moved for `base`. Throws ImageError if the image cannot be placed there.
    std::vector<uint8_t> layOut(uint32_t base) const;

    // File offset of the byte that lands at `rva`, if a file byte does.
    std::optional<uint32_t> fileOffsetOf(uint32_t rva) const;

private:
    friend class PeReader;
    PeImage() = default;

    std::string name_;
    uint64_t fileSize_ = 0;
    uint32_t preferredBase_ = 0, imageSize_ = 0, headerSize_ = 0, entryPointRva_ = 0;
    uint32_t timeDateStamp_ = 0;
    uint16_t fileCharacteristics_ = 0, dllCharacteristics_ = 0;
    HeaderVersion systemVersion_, subsystemVersion_;
    uint32_t checksum_ = 0, computedChecksum_ = 0;
    std::vector<Section> sections_;
    std::string exportLibraryName_;
    uint32_t exportOrdinalBase_ = 0;
    std::vector<Export> exports_;
    std::vector<std::string> importedLibraries_;
    bool hasImportDirectory_ = false;
    std::vector<uint32_t> relocations_;
    std::optional<TlsDirectory> tls_;
    std::vector<Resource> resources_;
    std::vector<uint8_t> image_; // laid out at the preferred base
};

} // namespace panelhost
