// A module compiled and linked from its sources with Debian's GNU cross toolchain
// (g++-mingw-w64-i686), run directly, with the flags the CMake module build gives it
// (cmake/GaugeModule.cmake): the same sources make the same bytes.
#pragma once

#include "gaugebuild/module_sources.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace panelhost::gaugebuild {

// A build that could not be done: what() names the step, the program or file, and what to do.
class BuildError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a module is built from besides its own sources: the frame every module shares (its
// sources and headers, under frame/), the needle bitmap and the GNU linker script. An installed
// or unpacked package keeps them in ../share/panelhost/module/ from the program's folder; a
// program in a build tree uses the checkout's.
struct ModuleKit {
    std::filesystem::path includeRoot; // holds frame/
    std::filesystem::path needleBitmap;
    std::filesystem::path linkerScript;

    std::vector<std::filesystem::path> frameSources() const;
    // Throws BuildError naming where it looked.
    static ModuleKit find();
};

// The programs of the cross toolchain, and the Debian package that has them.
inline constexpr const char* CrossCompiler = "i686-w64-mingw32-g++";
inline constexpr const char* ResourceCompiler = "i686-w64-mingw32-windres";
inline constexpr const char* CrossToolchainPackage = "g++-mingw-w64-i686";

// The program found on PATH, or nothing.
std::optional<std::filesystem::path> findOnPath(const std::string& program);

// Throws BuildError naming the missing program and the package to install.
void requireToolchain();

// Runs `arguments` (the program first, found on PATH) and waits for it; its output goes where
// this process's does. Returns the exit status, or throws BuildError where it cannot start.
int runProgram(const std::vector<std::string>& arguments);

// Compiles `sources` (written into `work`/sources/ first) and the frame, and links the module
// into `output`, with `dial` as its dial bitmap. `step` hears each step as it starts, in words.
// Throws BuildError for a compiler or linker that fails, naming it.
void compileAndLink(const std::string& gauge, const ModuleSources& sources,
                    const std::filesystem::path& dial, const ModuleKit& kit,
                    const std::filesystem::path& work, const std::filesystem::path& output,
                    const std::function<void(const std::string&)>& step);

} // namespace panelhost::gaugebuild
