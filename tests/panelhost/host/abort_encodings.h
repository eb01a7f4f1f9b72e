// Byte patterns on which the emulator library aborts the whole process while translating, before
// any hook runs: a far jump or call through a register (FF /3, FF /5 with a register operand)
// and LOCK on a compare (with up to four other prefixes between). Matched at every offset, so
// a jump into the middle of an instruction is covered too.
#pragma once

#include "host/gauge_host.h"
#include "image/pe_image.h"

#include <cstdint>
#include <span>
#include <vector>

namespace panelhost::fixtures {

inline bool isPrefix(uint8_t b) {
    return b == 0x66 || b == 0x67 || b == 0xF2 || b == 0xF3 || b == 0xF0 || b == 0x26 ||
           b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65;
}

inline bool holdsAbortEncoding(std::span<const uint8_t> code) {
    for (size_t i = 0; i < code.size(); ++i) {
        if (code[i] == 0xFF && i + 1 < code.size()) {
            const uint8_t modrm = code[i + 1];
            const uint8_t reg = (modrm >> 3) & 7;
            if ((modrm >> 6) == 3 && (reg == 3 || reg == 5)) {
                return true;
            }
        }
        if (code[i] != 0xF0) {
            continue;
        }
        size_t at = i + 1;
        while (at < code.size() && at < i + 5 && isPrefix(code[at])) {
            ++at;
        }
        if (at < code.size()) {
            const uint8_t op = code[at];
            if ((op >= 0x38 && op <= 0x3D) || op == 0xA6 || op == 0xA7 ||
                (op >= 0x80 && op <= 0x83)) {
                return true;
            }
        }
    }
    return false;
}

// Whether module code loaded at `base` could reach such a pattern: in any executable page as
// laid out there, or anywhere in a page that is writable and executable at once (code could
// write one there).
inline bool mayAbortTheEmulator(const PeImage& image, uint32_t base) {
    const std::vector<uint8_t> bytes = image.layOut(base);
    for (const ProtectedRun& run : imageProtections(image)) {
        if (!has(run.protection, Protection::Execute)) {
            continue;
        }
        if (has(run.protection, Protection::Write)) {
            return true;
        }
        const size_t end = std::min<size_t>(bytes.size(), size_t{run.rva} + run.size);
        if (run.rva < end && holdsAbortEncoding(std::span(bytes).subspan(run.rva, end - run.rva))) {
            return true;
        }
    }
    return false;
}

} // namespace panelhost::fixtures
