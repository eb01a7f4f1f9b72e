/*
 * Parses one version resource into a VersionInfo. It checks the root block's key and its
 * fixed-size value, then copies the fixed fields and walks the root's children to collect string
 * tables, strings and translation pairs. VersionReader reads each block's header and UTF-16 key
 * through the shared ByteReader. Its children() steps from block to block on 4-byte boundaries,
 * bounded by the parent's end. Every read goes through ByteReader calls that name the field, and
 * each malformed layout is reported through in.fail with the block's offset. readStrings and
 * readTranslations both append to the same VersionInfo, so entries keep the order in which their
 * blocks appear.
 */
#include "image/version_info.h"

#include "image/byte_reader.h"
#include "image/pe_image.h"

namespace panelhost {

namespace {

constexpr uint32_t kFixedInfoSignature = 0xFEEF04BD;
constexpr uint32_t kFixedInfoSize = 52;

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
uint64_t alignUp4(uint64_t offset) {
    return (offset + 3) & ~uint64_t{3};
}

// Picks the encoded length by range: below 0x80 one byte, below 0x800 two, below 0x10000 three,
// otherwise four. For example, 0xE9 gives 0xC3 0xA9.
void appendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// One node of the version tree: length, value length, type, zero-terminated UTF-16 key, value
// and child nodes, each of the latter two starting on a 32-bit boundary.
struct VersionBlock {
    // Offsets are into the resource data; end is never past the parent's end, which block()
    // checks.
    uint64_t offset, end; // end = offset + length, within the parent
    uint16_t valueLength, type;
    std::string key;
    uint64_t valueOffset; // where the value starts (aligned after the key)
};

class VersionReader {
public:
    VersionReader(const ByteReader& in) : in_(in) {}

    // Reads the zero-terminated UTF-16 text at `offset`, which must end before `end`.
    std::pair<std::string, uint64_t> text(uint64_t offset, uint64_t end,
                                          std::string_view what) const {
        std::string out;
        for (uint64_t at = offset;; at += 2) {
            // The terminator must lie inside the block, so a key or value with no zero unit fails
            // instead of reading into the next block.
            if (at + 2 > end)
                in_.fail(std::string(what) + " is not terminated within its block", offset);
            uint32_t unit = in_.u16(at, what);
            if (unit == 0)
                return {out, at + 2};
            // A high surrogate followed by a low one forms one code point. For example, 0xD83D
            // 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            if (unit >= 0xD800 && unit < 0xDC00 && at + 4 <= end) {
                uint16_t low = in_.u16(at + 2, what);
                if (low >= 0xDC00 && low < 0xE000) {
                    appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                    at += 2;
                    continue;
                }
            }
            // A lone surrogate has no UTF-8 form: show the replacement character.
            appendUtf8(out, unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);
        }
    }

    VersionBlock block(uint64_t offset, uint64_t parentEnd) const {
        VersionBlock b{};
        b.offset = offset;
        const uint16_t length = in_.u16(offset, "version block length");
        b.valueLength = in_.u16(offset + 2, "version block value length");
        b.type = in_.u16(offset + 4, "version block type");
        // The length covers header, key, value and children. 6 is the three 16-bit header fields
        // alone, which also guarantees that children() advances past every block.
        if (length < 6 || offset + length > parentEnd)
            in_.fail("version block length " + std::to_string(length) +
                         (length < 6 ? " is too short for its own header"
                                     : " runs past its parent, which ends at " + hex(parentEnd)),
                     offset);
        b.end = offset + length;
        auto [key, afterKey] = text(offset + 6, b.end, "version block key");
        b.key = std::move(key);
        // Clamped to end so a key that fills its block leaves an empty value rather than an offset
        // past the block.
        b.valueOffset = std::min(alignUp4(afterKey), b.end);
        return b;
    }

    // The child blocks of `parent`, which start after a value of `valueBytes` bytes.
    std::vector<VersionBlock> children(const VersionBlock& parent, uint64_t valueBytes) const {
        std::vector<VersionBlock> list;
        // valueOffset never exceeds end, thanks to the clamp in block(), so this subtraction
        // cannot wrap.
        if (valueBytes > parent.end - parent.valueOffset)
            in_.fail("version block \"" + parent.key + "\" value of " + std::to_string(valueBytes) +
                         " bytes runs past its block",
                     parent.offset);
        // For example, valueOffset 40 with 52 value bytes puts the first child at 92; a child
        // ending at 130 puts the next at 132.
        for (uint64_t at = alignUp4(parent.valueOffset + valueBytes); at < parent.end;) {
            list.push_back(block(at, parent.end));
            at = alignUp4(list.back().end);
        }
        return list;
    }

private:
    const ByteReader& in_;
};

void readStrings(const VersionReader& reader, const ByteReader& in, const VersionBlock& info,
                 VersionInfo& version) {
    // StringFileInfo and each string table are read with no value, so their children start right
    // after the aligned key.
    for (const VersionBlock& table : reader.children(info, 0)) {
        version.stringTableKeys.push_back(table.key);
        for (const VersionBlock& entry : reader.children(table, 0)) {
            // A text value's length counts UTF-16 units, its terminator included.
            const uint64_t valueBytes = uint64_t{entry.valueLength} * 2;
            if (valueBytes > entry.end - entry.valueOffset)
                in.fail("version string \"" + entry.key + "\" value of " +
                            std::to_string(entry.valueLength) + " characters runs past its block",
                        entry.offset);
            std::string value;
            // A zero length yields an empty string without reading, since there is no terminator
            // to find.
            if (entry.valueLength > 0)
                value = reader
                            .text(entry.valueOffset, entry.valueOffset + valueBytes,
                                  "version string value")
                            .first;
            version.strings.emplace_back(entry.key, std::move(value));
        }
    }
}

void readTranslations(const VersionReader& reader, const ByteReader& in, const VersionBlock& info,
                      VersionInfo& version) {
    for (const VersionBlock& var : reader.children(info, 0)) {
        if (var.key != "Translation")
            continue;
        // Here valueLength counts bytes rather than UTF-16 units, and each (language, code page)
        // pair takes 4.
        if (var.valueLength % 4 != 0 || var.valueLength > var.end - var.valueOffset)
            in.fail("version translation value of " + std::to_string(var.valueLength) +
                        " bytes is not whole (language, code page) pairs within its block",
                    var.offset);
        for (uint64_t at = var.valueOffset; at < var.valueOffset + var.valueLength; at += 4)
            version.translations.emplace_back(in.u16(at, "translation language"),
                                              in.u16(at + 2, "translation code page"));
    }
}

} // namespace

VersionInfo parseVersionInfo(const Resource& resource, const std::string& fileName) {
    ByteReader in(resource.data, fileName);
    VersionReader reader(in);
    VersionInfo version{};

    // The root is bounded by the whole resource, so a root length past the data fails.
    const VersionBlock root = reader.block(0, in.size());
    if (root.key != "VS_VERSION_INFO")
        in.fail("version resource starts with key \"" + root.key + "\", not \"VS_VERSION_INFO\"",
                0);
    // Offset 2 is where the root's value length field sits.
    if (root.valueLength != kFixedInfoSize)
        in.fail("version fixed file information is " + std::to_string(root.valueLength) +
                    " bytes, not " + std::to_string(kFixedInfoSize),
                2);
    // The fixed information gets its own reader over exactly 52 bytes, so the field offsets below
    // are relative to its start.
    auto fixed =
        ByteReader(in.bytes(root.valueOffset, kFixedInfoSize, "version fixed file information"),
                   fileName, root.valueOffset);
    if (fixed.u32(0, "signature") != kFixedInfoSignature)
        in.fail("version fixed file information has signature " + hex(fixed.u32(0, "signature")) +
                    ", not " + hex(kFixedInfoSignature),
                root.valueOffset);
    uint32_t* fields[] = {
        &version.fileVersionMS,    &version.fileVersionLS, &version.productVersionMS,
        &version.productVersionLS, &version.fileFlagsMask, &version.fileFlags,
        &version.fileOS,           &version.fileType,      &version.fileSubtype,
        &version.fileDateMS,       &version.fileDateLS};
    // Eleven fields at 8, 12, … 48 fill the 52 bytes after the signature and structure version.
    for (size_t i = 0; i < std::size(fields); ++i) // after the signature and structure version
        *fields[i] = fixed.u32(8 + 4 * i, "version fixed file information");

    // The tree has a fixed shape (root, file info, table, entry), so it is walked by level
    // and never by recursion.
    for (const VersionBlock& info : reader.children(root, kFixedInfoSize)) {
        // Only these two keys are accepted at this level; any other child of the root fails.
        if (info.key == "StringFileInfo")
            readStrings(reader, in, info, version);
        else if (info.key == "VarFileInfo")
            readTranslations(reader, in, info, version);
        else
            in.fail("version resource holds an unknown block \"" + info.key + "\"", info.offset);
    }
    return version;
}

} // namespace panelhost
