/*
 * Gives each platform a bit set of the extensions its processors execute, and keeps a fixed table
 * of four platforms with the newest system version their loaders accept. The sets are built
 * cumulatively, so each later set contains the one before it. Lookups walk that table by exact
 * name, and the default is the p6 entry.
 */
#include "platform/platform.h"

namespace panelhost {
namespace {

// One bit per extension at the position of its enumerator, so Base is bit 0 and Sse2 is bit 5;
// Platform::has reads the same positions back.
constexpr uint32_t bit(Extension e) {
    return uint32_t{1} << static_cast<int>(e);
}

constexpr uint32_t P5Set = bit(Extension::Base);
constexpr uint32_t P6Set = P5Set | bit(Extension::P6);
// Adds three extensions at once: MMX, FXSR and SSE set bits 2, 3 and 4 over P6's bits 0 and 1,
// giving 0x1F; the SSE2 set below is 0x3F.
constexpr uint32_t P6SseSet =
    P6Set | bit(Extension::Mmx) | bit(Extension::Fxsr) | bit(Extension::Sse);
constexpr uint32_t P6Sse2Set = P6SseSet | bit(Extension::Sse2);

} // namespace

const char* extensionName(Extension extension) {
    switch (extension) {
    case Extension::Base:
        return "the Pentium's integer and x87 set";
    case Extension::P6:
        return "P6 (cmov, fcmov, fcomi)";
    case Extension::Mmx:
        return "MMX";
    case Extension::Fxsr:
        return "FXSR (fxsave, fxrstor)";
    case Extension::Sse:
        return "SSE";
    case Extension::Sse2:
        return "SSE2";
    case Extension::Sse3:
        return "SSE3";
    case Extension::Ssse3:
        return "SSSE3";
    case Extension::Sse41:
        return "SSE4.1";
    case Extension::Sse42:
        return "SSE4.2";
    case Extension::Sse4a:
        return "SSE4a";
    case Extension::Avx:
        return "AVX";
    case Extension::Amd3dNow:
        return "3DNow!";
    case Extension::Later:
        return "an extension later than SSE2";
    }
    // Reached only for a value outside the enumerators, such as a number cast to Extension.
    return "?";
}

std::string Platform::systemVersion() const {
    return std::to_string(systemMajor) + "." + std::to_string(systemMinor);
}

// The panel system of the modules' era ran on the systems of version 4 (and the processors
// below); a module that asks its loader for a newer system is refused there.
const std::vector<Platform>& platforms() {
    // Built once on the first call and kept for the program's life, so the pointers findPlatform
    // returns stay valid.
    static const std::vector<Platform> all = {
        {"p5", "Pentium class: integer and x87", P5Set, 4, 0},
        {"p6", "Pentium Pro class: integer, x87, cmov, fcmov, fcomi", P6Set, 4, 0},
        {"p6-sse", "Pentium III class: P6 with MMX and SSE", P6SseSet, 4, 0},
        {"p6-sse2", "Pentium M class: P6 with MMX, SSE and SSE2", P6Sse2Set, 5, 0},
    };
    return all;
}

// Exact, case-sensitive match; an unknown name gives null rather than an exception.
const Platform* findPlatform(std::string_view name) {
    for (const Platform& p : platforms()) {
        if (p.name == name) {
            return &p;
        }
    }
    return nullptr;
}

const Platform& defaultPlatform() {
    // Requires a p6 entry in the table, since the lookup's result is dereferenced without a check.
    return *findPlatform("p6");
}

std::string platformNames() {
    std::string names;
    for (const Platform& p : platforms()) {
        // The separator goes only between names: on the first pass the string is still empty, so
        // no comma leads.
        names += (names.empty() ? "" : ", ") + std::string(p.name);
    }
    return names;
}

} // namespace panelhost
