/*
 * Loads a 32-bit PE module file into a PeImage. PeReader checks the headers, builds the image laid
 * out at its preferred base, and collects exports, imported library names, relocations, the TLS
 * callback list and numbered resources. read fixes the order: headers before sections, since
 * sections are placed by header fields, and layout before directories, since every directory is
 * read by RVA from the laid-out image rather than the file. Every failure is an ImageError; failAt
 * maps an RVA back to a file offset when raw data holds it. layOut copies the image and applies
 * the recorded fixups for another base, and the lookup methods search the collected lists in
 * order.
 */
#include "image/pe_image.h"

#include "image/byte_reader.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <set>

namespace panelhost {

namespace {

// The only machine value the file header may carry.
constexpr uint16_t kMachineI386 = 0x014C;
// The optional header magic that is accepted; any other format is rejected.
constexpr uint16_t kPe32Magic = 0x010B;
// File characteristics bit; layOut refuses to move an image that has it set.
constexpr uint16_t kRelocsStripped = 0x0001;
constexpr uint32_t kMaxSections = 96; // what the system loader accepts
constexpr uint32_t kMaxDirectories = 16;
// One limit serves both the image size and the total bytes copied out for resources.
constexpr uint32_t kMaxImageSize = PeImage::MaxImageSize;
// 64 MiB, checked in fromFile before the read and again in readSignatures for fromBytes.
constexpr uint64_t kMaxFileSize = 64u << 20;
// Caps how far nameAt scans for a terminating zero.
constexpr uint32_t kMaxNameLength = 256;
constexpr uint32_t kMaxImportedLibraries = 256;
constexpr uint32_t kMaxResources = 4096;

// Data directory slots.
constexpr uint32_t kExportDirectory = 0, kImportDirectory = 1, kResourceDirectory = 2,
                   kRelocationDirectory = 5, kTlsDirectory = 9;

// Offsets within the optional header (PE32).
constexpr uint32_t kEntryPointField = 16, kImageBaseField = 28, kSectionAlignmentField = 32,
                   kFileAlignmentField = 36, kSystemVersionField = 40, kSubsystemVersionField = 48,
                   kImageSizeField = 56, kHeaderSizeField = 60, kChecksumField = 64,
                   kDllCharacteristicsField = 70, kDirectoryCountField = 92, kDirectoriesField = 96;
// Within each header: name at 0, virtual size at 8, address at 12, raw size at 16, raw offset at
// 20, characteristics at 36.
constexpr uint32_t kSectionHeaderSize = 40;

// Relocation entry kinds: padding, and the one fixup a 32-bit image uses.
constexpr uint16_t kRelocationPadding = 0, kRelocationHighLow = 3;

// The optional header's checksum of a file: its 16-bit words summed with end-around carry, the
// checksum field itself left out, plus the file's length.
uint32_t fileChecksum(const std::vector<uint8_t>& bytes, uint64_t checksumOffset) {
    // Each 16-bit word is added and the sum folded back to 16 bits plus carry at once. For
    // example, 0xFFFF + 0x0002 = 0x10001 folds to 0x0001 + 1 = 0x0002.
    uint32_t sum = 0;
    for (uint64_t at = 0; at < bytes.size(); at += 2) {
        // The two words of the 4-byte checksum field are skipped, so the stored value does not
        // count toward its own sum.
        if (at == checksumOffset || at == checksumOffset + 2) {
            continue;
        }
        // A file of odd length ends with its last byte as a word whose high byte is 0.
        const uint32_t word = bytes[at] | (at + 1 < bytes.size() ? bytes[at + 1] << 8 : 0);
        sum += word;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    // The length is added after the last fold and is not folded itself.
    return sum + static_cast<uint32_t>(bytes.size());
}

bool isPowerOfTwo(uint32_t value) {
    // value & (value - 1) clears the lowest set bit, so it is 0 only when one bit is set, as in
    // 0x1000.
    return value != 0 && (value & (value - 1)) == 0;
}

uint64_t alignUp(uint64_t value, uint32_t alignment) {
    // Rounds up to the next multiple: alignUp(0x1234, 0x1000) is 0x2000, and 0x2000 stays 0x2000.
    return (value + alignment - 1) / alignment * alignment;
}

// What a section occupies in memory: a virtual size of 0 means the raw size.
uint64_t extentOf(const Section& s) {
    // This extent decides placement checks, address lookup in sectionAt and how much raw data
    // layOutPreferred copies.
    return s.virtualSize ? s.virtualSize : s.rawSize;
}

// Sections are numbered from 1 in messages.
std::string sectionLabel(size_t index, const Section& s) {
    return "section " + std::to_string(index + 1) + " (" + s.name + ")";
}

struct Directory {
    uint32_t rva = 0, size = 0;
    uint64_t fieldOffset = 0; // of the directory entry in the file
    // An RVA of 0 marks the directory absent, whatever its size says.
    bool present() const { return rva != 0; }
};

} // namespace

// Reads one file into a PeImage: headers, then sections and the laid-out image, then the
// directories, each read by RVA from the laid-out image with bounds checked.
class PeReader {
public:
    // bytes_ is declared before in_, so in_ spans the vector this reader owns. The ByteReader
    // constructor keeps its own copy of name before the body moves name into image_.
    PeReader(std::vector<uint8_t> bytes, std::string name)
        : bytes_(std::move(bytes)), in_(bytes_, name) {
        image_.name_ = std::move(name);
        image_.fileSize_ = bytes_.size();
    }

    // Each step reads fields the previous ones set: positions from readHeaders, sections from
    // readSections, and the laid-out image that all directory reads use.
    PeImage read() {
        readHeaders();
        readSections();
        layOutPreferred();
        readExports();
        readImports();
        readRelocations();
        readTls();
        readResources();
        // Moving out leaves the reader spent; it is not used after read.
        return std::move(image_);
    }

private:
    // --- reads by RVA from the laid-out image ------------------------------------------

    [[noreturn]] void failAt(uint32_t rva, const std::string& reason) const {
        // An RVA in the headers or in a section's raw data gets a file offset. Otherwise, as in a
        // zero-filled tail, the message names the RVA and no offset is given.
        auto offset = image_.fileOffsetOf(rva);
        in_.fail(reason + (offset ? "" : " at RVA " + hex(rva)), offset);
    }

    bool inImage(uint64_t rva, uint64_t length) const {
        // Comparing rva with the size first keeps the subtraction from wrapping. With a size of
        // 0x3000, rva 0x2FFE and length 4 fail, since only 2 bytes remain.
        return rva <= image_.image_.size() && length <= image_.image_.size() - rva;
    }

    uint32_t u32At(uint64_t rva, const std::string& what) const {
        // A fresh reader over the laid-out image only does the bounds test. Errors go through
        // failAt, so they report file offsets rather than image positions.
        return mappedAt(ByteReader(image_.image_, image_.name_).tryU32(rva), rva, what);
    }
    uint16_t u16At(uint64_t rva, const std::string& what) const {
        return mappedAt(ByteReader(image_.image_, image_.name_).tryU16(rva), rva, what);
    }
    // A value read from the laid-out image, or the fault of one that lies outside it.
    template <typename Value>
    Value mappedAt(std::optional<Value> value, uint64_t rva, const std::string& what) const {
        // Callers pass 64-bit sums that may exceed 32 bits, so the RVA is clamped before failAt
        // takes it.
        if (!value)
            failAt(static_cast<uint32_t>(std::min<uint64_t>(rva, UINT32_MAX)),
                   what + " lies outside the image");
        return *value;
    }

    // A zero-terminated name at `rva`; `where` locates the pointer that led here.
    std::string nameAt(uint32_t rva, uint32_t where, const std::string& what) const {
        // A start outside the image is reported at `where`, the pointer that led here, not at the
        // name.
        if (rva >= image_.image_.size())
            failAt(where, what + " RVA " + hex(rva) + " lies outside the image");
        std::string name;
        for (uint64_t at = rva; at < image_.image_.size(); ++at) {
            char c = static_cast<char>(image_.image_[at]);
            if (c == 0)
                return name;
            // Up to 256 characters are taken; a 257th non-zero byte ends the scan as unterminated.
            if (name.size() == kMaxNameLength)
                break;
            name += c;
        }
        // Reached both after 256 characters without a zero and when the image ends first.
        failAt(where, what + " at RVA " + hex(rva) + " is not terminated within " +
                          std::to_string(kMaxNameLength) + " bytes of the image");
    }

    // --- headers and sections ----------------------------------------------------------

    // A part of the file that the file ends before: most often a download or copy cut short.
    // `end` is the file size that `part` needs.
    [[noreturn]] void failTruncated(const std::string& part, uint64_t end,
                                    std::optional<uint64_t> offset,
                                    const std::string& detail = "") const {
        in_.fail("truncated: " + part + " needs " + std::to_string(end) + " bytes, the file has " +
                     std::to_string(bytes_.size()) + detail,
                 offset);
    }

    // The headers in the order the file has them, each field checked as it is read.
    void readHeaders() {
        // Each step depends on positions found by the one before: pe_, then optional_, then the
        // directory count and the optional header size.
        readSignatures();
        const uint16_t optionalSize = readFileHeader();
        const uint32_t directoryCount = readOptionalHeader(optionalSize);
        checkOptionalHeader(optionalSize, directoryCount);
        readDirectories(directoryCount);
        placeSectionTable(optionalSize);
    }

    // The file's size, the DOS header and the PE signature it points at.
    void readSignatures() {
        if (bytes_.size() > kMaxFileSize)
            in_.fail("file of " + std::to_string(bytes_.size()) + " bytes exceeds the limit of " +
                         std::to_string(kMaxFileSize),
                     {});
        // 0x40 bytes cover the DOS header, including the PE header offset at 0x3C.
        if (bytes_.size() < 0x40)
            failTruncated("the DOS header", 0x40, 0);
        if (in_.u16(0, "DOS signature") != 0x5A4D)
            in_.fail("no DOS signature \"MZ\"", 0);
        pe_ = in_.u32(0x3C, "PE header offset");
        // 24 bytes are the 4-byte signature plus the 20-byte file header. A shortfall is reported
        // at 0x3C, where the pointer lies.
        if (!in_.fits(pe_, 24))
            failTruncated("the PE header at " + hex(pe_), uint64_t{pe_} + 24, 0x3C);
        if (in_.u32(pe_, "PE signature") != 0x00004550)
            in_.fail("no PE signature \"PE\\0\\0\"", pe_);
    }

    // The file header: machine, section count, time stamp; the optional header's size.
    uint16_t readFileHeader() {
        // The file header follows the 4-byte signature: count at +2, time stamp at +4, optional
        // size at +16, characteristics at +18.
        const uint64_t coff = pe_ + 4;
        const uint16_t machine = in_.u16(coff, "machine");
        if (machine != kMachineI386)
            in_.fail("machine " + hex(machine) + " is not 32-bit x86 (0x14C)", coff);
        sectionCount_ = in_.u16(coff + 2, "section count");
        // A count of 0 or above 96 is rejected, which also bounds the size of the section table.
        if (sectionCount_ == 0 || sectionCount_ > kMaxSections)
            in_.fail(std::to_string(sectionCount_) + " sections; expected 1 to " +
                         std::to_string(kMaxSections),
                     coff + 2);
        image_.timeDateStamp_ = in_.u32(coff + 4, "time stamp");
        const uint16_t optionalSize = in_.u16(coff + 16, "optional header size");
        image_.fileCharacteristics_ = in_.u16(coff + 18, "file characteristics");

        // The optional header starts right after the 20-byte file header.
        optional_ = coff + 20;
        return optionalSize;
    }

    // The optional header's fields; the number of data directories it states.
    uint32_t readOptionalHeader(uint16_t optionalSize) {
        // optional_ - 4 is coff + 16, where the size was read, so a bad size is reported there.
        const uint64_t sizeField = optional_ - 4; // the file header's last field but one
        // Smaller than 96 bytes, the header cannot reach the data directories.
        if (optionalSize < kDirectoriesField)
            in_.fail("optional header size " + std::to_string(optionalSize) +
                         " is too small for a PE32 optional header",
                     sizeField);
        // The whole stated optional header must lie in the file before its fixed-offset fields are
        // read.
        if (!in_.fits(optional_, optionalSize))
            failTruncated("the optional header", optional_ + optionalSize, optional_);
        const uint16_t magic = in_.u16(optional_, "optional header magic");
        if (magic != kPe32Magic)
            in_.fail("optional header magic " + hex(magic) + " is not PE32 (0x10B)", optional_);

        image_.entryPointRva_ = in_.u32(optional_ + kEntryPointField, "entry point");
        image_.preferredBase_ = in_.u32(optional_ + kImageBaseField, "image base");
        sectionAlignment_ = in_.u32(optional_ + kSectionAlignmentField, "section alignment");
        fileAlignment_ = in_.u32(optional_ + kFileAlignmentField, "file alignment");
        image_.imageSize_ = in_.u32(optional_ + kImageSizeField, "image size");
        image_.headerSize_ = in_.u32(optional_ + kHeaderSizeField, "header size");
        image_.dllCharacteristics_ =
            in_.u16(optional_ + kDllCharacteristicsField, "DLL characteristics");
        image_.systemVersion_ = {in_.u16(optional_ + kSystemVersionField, "system version"),
                                 in_.u16(optional_ + kSystemVersionField + 2, "system version")};
        image_.subsystemVersion_ = {
            in_.u16(optional_ + kSubsystemVersionField, "subsystem version"),
            in_.u16(optional_ + kSubsystemVersionField + 2, "subsystem version")};
        image_.checksum_ = in_.u32(optional_ + kChecksumField, "checksum");
        // The sum covers the whole file; both the stored and the computed value go into the image.
        image_.computedChecksum_ = fileChecksum(bytes_, optional_ + kChecksumField);
        // The count sits just before the directories, at offset 92.
        return in_.u32(optional_ + kDirectoriesField - 4, "data directory count");
    }

    // What the loader demands of the optional header's fields.
    void checkOptionalHeader(uint16_t optionalSize, uint32_t directoryCount) const {
        if (image_.preferredBase_ % 0x10000 != 0)
            in_.fail("preferred base " + hex(image_.preferredBase_) +
                         " is not a multiple of 64 KiB",
                     optional_ + kImageBaseField);
        if (!isPowerOfTwo(sectionAlignment_))
            in_.fail("section alignment " + hex(sectionAlignment_) + " is not a power of two",
                     optional_ + kSectionAlignmentField);
        if (!isPowerOfTwo(fileAlignment_) || fileAlignment_ > sectionAlignment_)
            in_.fail("file alignment " + hex(fileAlignment_) +
                         " is not a power of two no larger than the section alignment",
                     optional_ + kFileAlignmentField);
        if (image_.imageSize_ == 0 || image_.imageSize_ > kMaxImageSize)
            in_.fail("image size " + hex(image_.imageSize_) + " is 0 or exceeds the limit of " +
                         hex(kMaxImageSize),
                     optional_ + kImageSizeField);
        // Each directory is 8 bytes and all must fit the stated size. A 224-byte header holds 96 +
        // 16 * 8 = 224, so 16 fit.
        if (directoryCount > kMaxDirectories ||
            kDirectoriesField + uint64_t{directoryCount} * 8 > optionalSize)
            in_.fail(std::to_string(directoryCount) +
                         " data directories do not fit the optional header of " +
                         std::to_string(optionalSize) + " bytes",
                     optional_ + kDirectoryCountField);
    }

    void readDirectories(uint32_t directoryCount) {
        // All 16 slots are filled. Slots past the stated count keep RVA 0 and so read as absent,
        // while their fieldOffset still serves in messages.
        for (uint32_t i = 0; i < std::size(directories_); ++i) {
            Directory& d = directories_[i];
            d.fieldOffset = optional_ + kDirectoriesField + 8 * i;
            if (i < directoryCount) {
                d.rva = in_.u32(d.fieldOffset, "data directory");
                d.size = in_.u32(d.fieldOffset + 4, "data directory");
            }
        }
    }

    // The section table follows the optional header, within the header area.
    void placeSectionTable(uint16_t optionalSize) {
        // The table is placed by the stated optional size, not by a fixed header length.
        sectionTable_ = optional_ + optionalSize;
        const uint64_t tableEnd = sectionTable_ + uint64_t{sectionCount_} * kSectionHeaderSize;
        if (!in_.fits(sectionTable_, tableEnd - sectionTable_))
            failTruncated("the section table", tableEnd, sectionTable_);
        // These three checks keep headerSize within the table end, the image size and the file.
        // The header copy in layOutPreferred then stays inside both buffers.
        if (image_.headerSize_ < tableEnd)
            in_.fail("header size " + hex(image_.headerSize_) +
                         " does not cover the section table, which ends at " + hex(tableEnd),
                     optional_ + kHeaderSizeField);
        if (image_.headerSize_ > image_.imageSize_)
            in_.fail("header size " + hex(image_.headerSize_) + " exceeds the image size " +
                         hex(image_.imageSize_),
                     optional_ + kHeaderSizeField);
        if (image_.headerSize_ > bytes_.size())
            failTruncated("the header area", image_.headerSize_, optional_ + kHeaderSizeField);
    }

    void readSections() {
        // Sections must rise in address: each starts at or after the headers, or at the end of the
        // previous section rounded up to the section alignment.
        uint64_t previousEnd = image_.headerSize_;
        for (uint32_t i = 0; i < sectionCount_; ++i) {
            const uint64_t at = sectionTable_ + uint64_t{i} * kSectionHeaderSize;
            Section s;
            auto rawName = in_.bytes(at, 8, "section name");
            // The name runs to the first zero, or the full 8 bytes if there is none.
            s.name.assign(rawName.begin(), std::find(rawName.begin(), rawName.end(), 0));
            s.virtualSize = in_.u32(at + 8, "section virtual size");
            s.virtualAddress = in_.u32(at + 12, "section address");
            s.rawSize = in_.u32(at + 16, "section raw size");
            s.rawOffset = in_.u32(at + 20, "section raw offset");
            s.characteristics = in_.u32(at + 36, "section characteristics");
            const std::string label = sectionLabel(i, s);

            // A raw size of 0 means no file data, so the raw offset is then not checked.
            if (s.rawSize != 0 && !in_.fits(s.rawOffset, s.rawSize))
                failTruncated(label, uint64_t{s.rawOffset} + s.rawSize, at + 16,
                              " (raw data " + hex(s.rawOffset) + " + " + hex(s.rawSize) + ")");
            if (s.virtualAddress % sectionAlignment_ != 0)
                in_.fail(label + " address " + hex(s.virtualAddress) +
                             " is not aligned to the section alignment " + hex(sectionAlignment_),
                         at + 12);
            // For example, a section at 0x1000 with extent 0x234 and alignment 0x1000 forces the
            // next to start at 0x2000 or later.
            if (s.virtualAddress < previousEnd)
                in_.fail(label + " at " + hex(s.virtualAddress) + " overlaps " +
                             (i == 0 ? std::string("the headers")
                                     : sectionLabel(i - 1, image_.sections_.back())) +
                             ", which end at " + hex(previousEnd),
                         at + 12);
            const uint64_t end = uint64_t{s.virtualAddress} + extentOf(s);
            // With the ascending check, this keeps each section's copy inside the image buffer.
            if (extentOf(s) == 0 || end > image_.imageSize_)
                in_.fail(label + " of size " + hex(extentOf(s)) + " at " + hex(s.virtualAddress) +
                             " is empty or ends beyond the image size " + hex(image_.imageSize_),
                         at + 8);
            previousEnd = alignUp(end, sectionAlignment_);
            image_.sections_.push_back(std::move(s));
        }
        if (image_.entryPointRva_ >= image_.imageSize_)
            in_.fail("entry point RVA " + hex(image_.entryPointRva_) + " lies outside the image",
                     optional_ + kEntryPointField);
        // Indexed by directory slot; slots 3 and 4 are never looked up here and hold empty
        // strings.
        const char* names[] = {"export", "import", "resource", "", "", "relocation"};
        for (uint32_t i :
             {kExportDirectory, kImportDirectory, kResourceDirectory, kRelocationDirectory}) {
            const Directory& d = directories_[i];
            // Only these four directories are checked against the image size here; TLS reads are
            // bounded one by one through u32At.
            if (d.present() && uint64_t{d.rva} + d.size > image_.imageSize_)
                in_.fail(std::string(names[i]) + " directory (RVA " + hex(d.rva) + ", " +
                             hex(d.size) + " bytes) lies outside the image of " +
                             hex(image_.imageSize_) + " bytes",
                         d.fieldOffset);
        }
    }

    void layOutPreferred() {
        auto& image = image_.image_;
        // Zero-filled, so memory with no raw data behind it reads as 0.
        image.assign(image_.imageSize_, 0);
        std::copy_n(bytes_.begin(), image_.headerSize_, image.begin());
        for (const Section& s : image_.sections_) {
            // Raw data past the section's extent is file alignment fill, not section content.
            const uint64_t loaded = std::min<uint64_t>(s.rawSize, extentOf(s));
            // A section whose raw size is below its virtual size is copied up to its raw size; for
            // example, virtual 0x100 with raw 0x200 copies 0x100 bytes.
            std::copy_n(bytes_.begin() + s.rawOffset, loaded, image.begin() + s.virtualAddress);
        }
    }

    // --- directories -------------------------------------------------------------------

    void readExports() {
        const Directory& d = directories_[kExportDirectory];
        if (!d.present())
            return;
        // The fields below sit in this 40-byte header: name pointer at +12, ordinal base at +16,
        // counts at +20 and +24, table pointers at +28 to +36.
        if (d.size < 40)
            in_.fail("export directory of " + std::to_string(d.size) +
                         " bytes is smaller than its 40-byte header",
                     d.fieldOffset);
        const uint32_t at = d.rva;
        const uint32_t nameRva = u32At(at + 12, "export library name pointer");
        const uint32_t base = u32At(at + 16, "export ordinal base");
        const uint32_t addressCount = u32At(at + 20, "export address count");
        const uint32_t nameCount = u32At(at + 24, "export name count");
        const uint32_t addresses = u32At(at + 28, "export address table pointer");
        const uint32_t names = u32At(at + 32, "export name table pointer");
        const uint32_t nameOrdinals = u32At(at + 36, "export name ordinal table pointer");

        // The tables a linker writes lie inside the directory, so its size bounds them.
        if (40 + uint64_t{addressCount} * 4 + uint64_t{nameCount} * 6 > d.size)
            failAt(at + 20, "export directory lists " + std::to_string(addressCount) +
                                " addresses and " + std::to_string(nameCount) +
                                " names, more than its " + std::to_string(d.size) +
                                " bytes can hold");
        // Each name needs a slot, so there can be no more names than addresses.
        if (nameCount > addressCount)
            failAt(at + 24, "export directory names " + std::to_string(nameCount) +
                                " exports but has " + std::to_string(addressCount) + " addresses");
        // Ordinals are 16-bit, so base plus count may reach 65536 but not exceed it.
        if (uint64_t{base} + addressCount > 0x10000)
            failAt(at + 16, "export ordinals from " + std::to_string(base) + " for " +
                                std::to_string(addressCount) + " addresses exceed 65535");
        image_.exportLibraryName_ = nameAt(nameRva, at + 12, "export library name");
        image_.exportOrdinalBase_ = base;

        // Names indexed by address slot; a slot left empty is an export with no name.
        std::vector<std::string> slotNames(addressCount);
        for (uint32_t i = 0; i < nameCount; ++i) {
            const std::string entry = "export name " + std::to_string(i);
            // The 32-bit position of the name pointer, kept so a bad name is reported where its
            // pointer lies.
            const uint32_t pointerAt = names + 4 * i;
            const uint32_t rva = u32At(uint64_t{names} + 4 * i, entry + " pointer");
            const uint16_t slot = u16At(uint64_t{nameOrdinals} + 2 * i, entry + " ordinal");
            std::string name = nameAt(rva, pointerAt, entry);
            if (slot >= addressCount)
                failAt(nameOrdinals + 2 * i, entry + " \"" + name + "\" refers to address slot " +
                                                 std::to_string(slot) + " of " +
                                                 std::to_string(addressCount));
            // When two names point at one slot, the first keeps it and the later one is dropped.
            if (slotNames[slot].empty())
                slotNames[slot] = std::move(name);
        }
        for (uint32_t i = 0; i < addressCount; ++i) {
            const uint32_t rva = u32At(uint64_t{addresses} + 4 * i, "export address");
            if (rva == 0)
                continue; // an unused ordinal
            if (rva >= image_.imageSize_)
                failAt(addresses + 4 * i, "export ordinal " + std::to_string(base + i) +
                                              " address " + hex(rva) + " lies outside the image");
            // Exports are listed in slot order, with ordinal = base + slot: base 1, slot 0 gives
            // ordinal 1.
            image_.exports_.push_back({base + i, std::move(slotNames[i]), rva});
        }
    }

    void readImports() {
        const Directory& d = directories_[kImportDirectory];
        if (!d.present())
            return;
        // Set as soon as the directory is present, even when its first descriptor is the
        // terminator.
        image_.hasImportDirectory_ = true;
        // Descriptors run to the null one whatever the directory's size says, as the system
        // loader reads them; the image bounds the walk.
        for (uint64_t at = d.rva;; at += 20) {
            // Each descriptor is 20 bytes, with the lookup table pointer at +0, name at +12 and
            // address table at +16. Only these three fields decide the end.
            const uint32_t nameRva = u32At(at + 12, "import library name pointer");
            if (nameRva == 0 && u32At(at, "import lookup table pointer") == 0 &&
                u32At(at + 16, "import address table pointer") == 0)
                return; // the terminating descriptor
            // Checked before each append, so at most 256 names are kept and a 257th descriptor
            // fails.
            if (image_.importedLibraries_.size() == kMaxImportedLibraries)
                failAt(static_cast<uint32_t>(at), "import directory lists more than " +
                                                      std::to_string(kMaxImportedLibraries) +
                                                      " libraries");
            image_.importedLibraries_.push_back(
                nameAt(nameRva, static_cast<uint32_t>(at + 12), "import library name"));
        }
    }

    // The directory and its callback list, which holds addresses (not RVAs) up to a null one.
    void readTls() {
        const Directory& d = directories_[kTlsDirectory];
        if (!d.present())
            return;
        TlsDirectory tls;
        tls.rva = d.rva;
        // The callback list's address sits at +12 of the TLS directory.
        tls.callbackListVa = u32At(uint64_t{d.rva} + 12, "TLS directory");
        if (tls.callbackListVa != 0) {
            // The image is laid out at its preferred base, so subtracting that base gives the RVA.
            // VA 0x10003000 on base 0x10000000 gives 0x3000. A VA below the base wraps to a large
            // value that u32At rejects as outside the image.
            const uint32_t list = tls.callbackListVa - image_.preferredBase_;
            for (uint64_t at = list;; at += 4) {
                const uint32_t callback =
                    u32At(at, "TLS callback list at " + hex(tls.callbackListVa));
                if (callback == 0)
                    break;
                // The cap is checked before each append, so a list with no null end stops with an
                // error.
                if (tls.callbacks.size() == PeImage::MaxTlsCallbacks)
                    failAt(list, "TLS callback list lists more than " +
                                     std::to_string(PeImage::MaxTlsCallbacks) + " callbacks");
                tls.callbacks.push_back(callback);
            }
        }
        // tls_ is set only when the TLS directory is present.
        image_.tls_ = std::move(tls);
    }

    void readRelocations() {
        const Directory& d = directories_[kRelocationDirectory];
        if (!d.present())
            return;
        auto& fixups = image_.relocations_;
        const uint64_t end = uint64_t{d.rva} + d.size;
        // Each block is an 8-byte header (page RVA, block size) followed by 16-bit entries. The
        // top 4 bits give the kind and the low 12 the offset in the page: 0x3A10 is kind 3 at page
        // + 0xA10.
        for (uint64_t block = d.rva; block < end;) {
            const uint32_t blockRva = static_cast<uint32_t>(block);
            if (end - block < 8)
                failAt(blockRva, "relocation directory ends in a partial block of " +
                                     std::to_string(end - block) + " bytes");
            const uint32_t page = u32At(block, "relocation block page");
            const uint32_t size = u32At(block + 4, "relocation block size");
            // The size covers the header, must be even for whole entries and must not pass the
            // directory's end; the loop then steps block by block.
            if (size < 8 || size % 2 != 0 || size > end - block)
                failAt(blockRva + 4, "relocation block size " + std::to_string(size) +
                                         " is not an even size from 8 to the " +
                                         std::to_string(end - block) +
                                         " bytes left in the directory");
            // Only the page is checked here; each target is checked below with its 4 bytes.
            if (page >= image_.imageSize_)
                failAt(blockRva, "relocation block page " + hex(page) + " lies outside the image");
            for (uint64_t entry = block + 8; entry < block + size; entry += 2) {
                const uint16_t word = u16At(entry, "relocation entry");
                const uint16_t kind = word >> 12;
                const uint64_t target = uint64_t{page} + (word & 0x0FFF);
                if (kind == kRelocationPadding)
                    continue;
                if (kind != kRelocationHighLow)
                    failAt(static_cast<uint32_t>(entry),
                           "relocation type " + std::to_string(kind) + " at " + hex(target) +
                               " is not supported (only 32-bit HIGHLOW fixups are)");
                if (!inImage(target, 4))
                    failAt(static_cast<uint32_t>(entry),
                           "relocation at " + hex(target) + " runs past the end of the image");
                // Targets are stored as RVAs into the laid-out image that layOut patches.
                fixups.push_back(static_cast<uint32_t>(target));
            }
            block += size;
        }
        // Sorting lets the duplicate and overlap checks below compare neighbours only.
        std::sort(fixups.begin(), fixups.end());
        // A fixup listed twice would move its word twice.
        auto twice = std::adjacent_find(fixups.begin(), fixups.end());
        if (twice != fixups.end())
            failAt(d.rva, "relocation at " + hex(*twice) + " is listed twice");
        // Fixups less than 4 apart would patch shared bytes, as 0x1000 and 0x1002 would.
        for (size_t i = 1; i < fixups.size(); ++i)
            if (fixups[i] - fixups[i - 1] < 4)
                failAt(d.rva, "relocations at " + hex(fixups[i - 1]) + " and " + hex(fixups[i]) +
                                  " overlap");
    }

    // The resource tree has exactly three levels: type, identifier, language; the language
    // level leads to data entries. Entries with string names are not addressable by number
    // and are skipped.
    void readResources() {
        const Directory& d = directories_[kResourceDirectory];
        if (!d.present())
            return;
        // Kept so the recursive walk and readResourceData can bound offsets by the directory's
        // size.
        resourceDirectory_ = d;
        // The root table is at resource offset 0. A bad root is reported at the directory RVA
        // itself.
        walkResourceLevel(0, 0, {}, d.rva);
    }

    // `pointerRva` locates the entry that leads to this table (the root's: the directory), so
    // that a table out of place is reported where the bad pointer lies.
    void walkResourceLevel(uint32_t offset, int level, std::array<uint32_t, 2> path,
                           uint32_t pointerRva) {
        const Directory& d = resourceDirectory_;
        // Table offsets in entries are relative to the start of the resource directory.
        const uint32_t tableRva = d.rva + offset;
        // Remembering each table offset stops cycles and also rejects a table shared by two
        // entries.
        if (!visited_.insert(offset).second)
            failAt(pointerRva, "resource directory loop: the table at resource offset " +
                                   hex(offset) + " is reached twice");
        // Every table starts with a 16-byte header; its entry counts are at +12 (named) and +14
        // (numbered).
        if (uint64_t{offset} + 16 > d.size)
            failAt(pointerRva, "resource table at resource offset " + hex(offset) +
                                   " lies outside the resource directory of " + hex(d.size) +
                                   " bytes");
        const uint32_t named = u16At(tableRva + 12, "resource named entry count");
        const uint32_t numbered = u16At(tableRva + 14, "resource entry count");
        // Entries are 8 bytes each and all must lie inside the directory.
        if (uint64_t{offset} + 16 + (named + numbered) * 8ull > d.size)
            failAt(tableRva + 12, "resource table lists " + std::to_string(named + numbered) +
                                      " entries, past the end of the resource directory");
        // Named entries come first in the table, so starting at `named` skips them.
        for (uint32_t i = named; i < named + numbered; ++i) {
            const uint32_t entryRva = tableRva + 16 + 8 * i;
            const uint32_t id = u32At(entryRva, "resource entry");
            const uint32_t target = u32At(entryRva + 4, "resource entry");
            // The high bit of the first word marks a name, which a numbered entry must not have.
            if (id & 0x80000000)
                failAt(entryRva, "resource entry " + std::to_string(i) +
                                     " is counted as numbered but has a name");
            // The high bit of the second word marks a subtable; the low 31 bits are its offset.
            const bool isTable = target & 0x80000000;
            if (level < 2 && !isTable)
                failAt(entryRva + 4, "resource entry " + std::to_string(id) + " at level " +
                                         std::to_string(level + 1) +
                                         " leads to data; the tree must be 3 levels deep");
            if (level == 2 && isTable)
                failAt(entryRva + 4, "resource entry " + std::to_string(id) +
                                         " at the language level leads to another table; the "
                                         "tree must be 3 levels deep");
            if (level < 2) {
                // The path gathers the type at level 0 and the identifier at level 1.
                std::array<uint32_t, 2> next = path;
                next[level] = id;
                walkResourceLevel(target & 0x7FFFFFFF, level + 1, next, entryRva + 4);
            } else {
                // At the language level the target is a data entry offset, used as is since its
                // high bit is clear.
                readResourceData(target, entryRva + 4, {path[0], path[1], id});
            }
        }
    }

    void readResourceData(uint32_t offset, uint32_t pointerRva, std::array<uint32_t, 3> key) {
        const Directory& d = resourceDirectory_;
        // A data entry holds the data's RVA at +0 and its size at +4 within its 16 bytes.
        if (uint64_t{offset} + 16 > d.size)
            failAt(pointerRva, "resource data entry at resource offset " + hex(offset) +
                                   " lies outside the resource directory of " + hex(d.size) +
                                   " bytes");
        const uint32_t entryRva = d.rva + offset;
        const uint32_t rva = u32At(entryRva, "resource data pointer");
        const uint32_t size = u32At(entryRva + 4, "resource data size");
        const std::string label = "resource " + std::to_string(key[0]) + "/" +
                                  std::to_string(key[1]) + "/" + std::to_string(key[2]);
        // The data's RVA points into the image, not into the resource directory, so the image
        // bounds it.
        if (!inImage(rva, size))
            failAt(entryRva, label + " data (RVA " + hex(rva) + ", " + hex(size) +
                                 " bytes) lies outside the image");
        if (image_.resources_.size() == kMaxResources)
            failAt(entryRva, label + " is one more than the " + std::to_string(kMaxResources) +
                                 " resources a module may hold");
        // Several entries may share one data block; the copies together stay bounded.
        resourceBytes_ += size;
        // Counts every copy, so entries sharing one block are each counted toward the limit.
        if (resourceBytes_ > kMaxImageSize)
            failAt(entryRva,
                   label + " brings the resource data past " + hex(kMaxImageSize) + " bytes");
        const auto first = image_.image_.begin() + rva;
        // The data is copied out of the laid-out image into the resource record.
        image_.resources_.push_back({key[0], key[1], key[2], rva, {first, first + size}});
    }

    std::vector<uint8_t> bytes_;
    ByteReader in_;
    PeImage image_;
    // File offsets of the PE signature, the optional header and the section table, set by
    // readHeaders and used by later steps.
    uint64_t pe_ = 0, optional_ = 0, sectionTable_ = 0;
    uint32_t sectionCount_ = 0, sectionAlignment_ = 0, fileAlignment_ = 0;
    Directory directories_[kMaxDirectories];
    Directory resourceDirectory_;
    // Resource table offsets already walked.
    std::set<uint32_t> visited_;
    uint64_t resourceBytes_ = 0;
};

// Every parse goes through PeReader::read.
PeImage PeImage::fromBytes(std::vector<uint8_t> bytes, std::string name) {
    return PeReader(std::move(bytes), std::move(name)).read();
}

// The size is checked before the buffer is allocated.
PeImage PeImage::fromFile(const std::filesystem::path& path) {
    const std::string name = path.string();
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error)
        throw ImageError(name, "cannot read the file: " + error.message());
    if (size > kMaxFileSize)
        throw ImageError(name, "file of " + std::to_string(size) + " bytes exceeds the limit of " +
                                   std::to_string(kMaxFileSize));
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> bytes(size);
    // A file that yields fewer bytes than its stated size is an error.
    if (!file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
        throw ImageError(name, "cannot read the file");
    return fromBytes(std::move(bytes), name);
}

// Returns the first section whose range holds rva; sections do not overlap, so at most one
// matches.
const Section* PeImage::sectionAt(uint32_t rva) const {
    for (const Section& s : sections_)
        if (rva >= s.virtualAddress && rva - s.virtualAddress < extentOf(s))
            return &s;
    return nullptr;
}

std::optional<uint32_t> PeImage::fileOffsetOf(uint32_t rva) const {
    // The headers are copied from file offset 0, so their RVAs equal their file offsets.
    if (rva < headerSize_)
        return rva;
    const Section* s = sectionAt(rva);
    // An RVA in the zero-filled tail past a section's raw data has no file offset.
    if (!s || rva - s->virtualAddress >= s->rawSize)
        return {};
    return s->rawOffset + (rva - s->virtualAddress);
}

std::optional<Export> PeImage::exportByName(std::string_view name) const {
    for (const Export& e : exports_)
        if (!e.name.empty() && e.name == name)
            return e;
    return {};
}

std::optional<Export> PeImage::exportByOrdinal(uint32_t ordinal) const {
    for (const Export& e : exports_)
        if (e.ordinal == ordinal)
            return e;
    return {};
}

const Resource* PeImage::findResource(uint32_t type, uint32_t id) const {
    for (const Resource& r : resources_)
        if (r.type == type && r.id == id)
            return &r;
    return nullptr;
}

std::vector<uint8_t> PeImage::layOut(uint32_t base) const {
    // The image must end at or below 4 GiB and start on a 64 KiB boundary.
    if (uint64_t{base} + imageSize_ > 0x100000000ull || base % 0x10000 != 0)
        throw ImageError(name_, "cannot place the image of " + hex(imageSize_) + " bytes at " +
                                    hex(base) + ": not 64 KiB aligned or past 4 GiB");
    // Relocations are stripped, so only the preferred base itself is allowed.
    if (base != preferredBase_ && (fileCharacteristics_ & kRelocsStripped))
        throw ImageError(name_, "image has its relocations stripped and cannot move from " +
                                    hex(preferredBase_) + " to " + hex(base));
    std::vector<uint8_t> image = image_;
    // The delta wraps modulo 2^32, so a lower base works too. Preferred 0x10000000 with base
    // 0x00400000 gives 0xF0400000, and 0x10001234 plus that delta becomes 0x00401234.
    const uint32_t delta = base - preferredBase_;
    for (uint32_t rva : relocations_) {
        // Each fixup was checked to have 4 bytes in the image, so these indices stay in range.
        uint32_t word = static_cast<uint32_t>(image[rva]) | image[rva + 1] << 8 |
                        image[rva + 2] << 16 | static_cast<uint32_t>(image[rva + 3]) << 24;
        word += delta;
        for (int i = 0; i < 4; ++i)
            image[rva + i] = static_cast<uint8_t>(word >> (8 * i));
    }
    return image;
}

} // namespace panelhost
