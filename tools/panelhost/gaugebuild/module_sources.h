// A module's sources, written from its gauge's description alone: its constants (gauge_data.h),
// its records (element tree, calibration tables, mouse list), its two value routines, its export
// list and its resource script. The CMake build and `panelhost build` both take them from here.
#pragma once

#include "gauge/gauge_description.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace panelhost::gaugebuild {

struct SourceFile {
    std::string name; // within the gauge's source folder: "records.cpp", "dualtach.def", ...
    std::string text;
};

// The value routines come in four forms: the raw reading / rawDivisor, or that times the scaler
// (read through lookup_var) / scalerDivisor; each either rounded through memory as a double, or
// "rounded", each step rounded once at a double's own place where a step may be subnormal.
enum class ValueForm { Plain, PlainRounded, Scaled, ScaledRounded };

ValueForm valueForm(const GaugeDescription& gauge);

struct ModuleSources {
    std::vector<SourceFile> files; // gauge_data.h, records.cpp, values.cpp, NAME.def, NAME.rc
    // What the module compiles (the C++ and the resource script) and what it links with.
    std::vector<std::string> compiled() const;
    std::string exports() const; // NAME.def
};

// `shownAs` is how the generated files name the description they come from ("dualtach/gauge.json").
// The resource script includes "gauge_bitmaps.rc", which names the dial and needle bitmaps of the
// build at hand (bitmapLines).
ModuleSources moduleSources(const GaugeDescription& gauge, std::string_view shownAs);

// The lines of gauge_bitmaps.rc: the dial as resource 4096, the needle as 8192.
std::string bitmapLines(const std::filesystem::path& dial, const std::filesystem::path& needle);

// Writes `text` to `file` unless it holds those bytes already, so that a build does not see a
// change where there is none. Throws std::runtime_error naming the file.
void writeIfChanged(const std::filesystem::path& file, std::string_view text);

// Each file into `folder` (made if missing), as writeIfChanged.
void writeSources(const ModuleSources& sources, const std::filesystem::path& folder);

} // namespace panelhost::gaugebuild
