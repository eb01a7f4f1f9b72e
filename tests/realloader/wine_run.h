// Runs a Windows program under Wine, in a prefix of the build's own (never the user's home),
// and says whether this machine can do it at all.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace realloader {

struct WineSetup {
    std::filesystem::path prefix;      // WINEPREFIX
    std::filesystem::path probeScript; // exits 0 where 32-bit x86 programs run
    std::filesystem::path driver;      // gauge-driver.exe
};

// Why this machine cannot run the real-loader tier (it refuses 32-bit programs), or nothing
// when it can.
std::optional<std::string> unavailableBecause(const WineSetup& setup);

// What is missing on a machine that could run the tier: a failure, not a reason to skip.
std::optional<std::string> missingPrerequisite(const WineSetup& setup);

struct WineResult {
    int exitCode = -1; // -1: did not run or ended by a signal
    std::string output, errors;
};

// Runs `wine PROGRAM ARGUMENTS...`, its output captured through files so that the wineserver
// it leaves running holds no pipe of ours.
WineResult runWine(const WineSetup& setup, const std::vector<std::string>& arguments,
                   const std::filesystem::path& workDir);

// A Unix path as a Windows program under Wine names it (drive Z: is the root).
std::string windowsPath(const std::filesystem::path& path);

} // namespace realloader
