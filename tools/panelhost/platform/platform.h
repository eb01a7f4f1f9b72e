// The platforms a gauge module may be built for: which instructions their processors execute
// and which system version their loaders accept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace panelhost {

// The instruction-set extension an instruction first appeared with, oldest first. `Base` is
// the 32-bit integer and x87 set every processor since the Pentium has.
enum class Extension : uint8_t {
    Base,
    P6,   // cmov, fcmov, fcomi/fucomi, long nop, ud2, rdpmc: the Pentium Pro's additions
    Mmx,  // 64-bit integer vectors in the mm registers
    Fxsr, // fxsave/fxrstor (Pentium II)
    Sse,  // single-precision vectors in the xmm registers, MXCSR (Pentium III)
    Sse2, // double precision and integers in the xmm registers (Pentium 4, Pentium M)
    Sse3,
    Ssse3,
    Sse41,
    Sse42,
    Sse4a,
    Avx, // the VEX and EVEX encodings: AVX, AVX2, AVX-512, FMA, F16C
    Amd3dNow,
    Later, // any other extension after the Pentium 4: AES, SHA, BMI, popcnt, movbe, ...
};
inline constexpr int ExtensionCount = static_cast<int>(Extension::Later) + 1;
const char* extensionName(Extension extension); // "SSE2", "P6 (cmov, fcomi)"

struct Platform {
    std::string_view name;       // as a gauge's description names it: "p6"
    std::string_view processors; // "Pentium Pro class"
    uint32_t extensions = 0;     // bit per Extension its processors execute
    // The newest operating-system and subsystem version its loaders accept.
    uint16_t systemMajor = 0, systemMinor = 0;

    bool has(Extension extension) const { return (extensions >> static_cast<int>(extension)) & 1; }
    std::string systemVersion() const; // "4.0"
};

// p5, p6 (the default), p6-sse, p6-sse2.
const std::vector<Platform>& platforms();
const Platform* findPlatform(std::string_view name);
const Platform& defaultPlatform();
std::string platformNames(); // "p5, p6, p6-sse, p6-sse2"

} // namespace panelhost
