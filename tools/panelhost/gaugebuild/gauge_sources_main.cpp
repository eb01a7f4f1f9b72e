// gauge-sources: the sources of each described gauge's module, for the CMake module build, which
// cross-compiles and so runs this native program when it is configured.
//   gauge-sources OUTPUT_DIR SOURCE_ROOT FOLDER...
// Reads FOLDER/gauge.json (FOLDER absolute, or within SOURCE_ROOT) through the gauge layer, writes
// OUTPUT_DIR/NAME/ (gauge_data.h, records.cpp, values.cpp, NAME.def, NAME.rc) and
// OUTPUT_DIR/gauges.cmake, which names each gauge, its folder and its bitmaps' sizes for the
// build. A description the
// gauge layer refuses, or a second gauge of one name, stops it with exit 1 and the message
// (file, field, what is wrong) on standard error.
#include "gauge/gauge_description.h"
#include "gaugebuild/module_sources.h"

#include <iostream>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace panelhost;

// A CMake quoted argument holding `text`.
std::string cmakeQuoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\' || c == '$' || c == ';') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: gauge-sources OUTPUT_DIR SOURCE_ROOT FOLDER...\n";
        return 2;
    }
    const fs::path output = argv[1];
    const fs::path root = argv[2];
    try {
        std::map<std::string, fs::path> named; // gauge name -> its description
        std::string manifest = "# Written by gauge-sources: the gauges of this build.\n";
        std::string names;
        for (int i = 3; i < argc; ++i) {
            const fs::path folder = (root / argv[i]).lexically_normal();
            const fs::path json = folder / "gauge.json";
            if (!fs::is_regular_file(json)) {
                throw GaugeDataError(folder.string() + ": no gauge.json");
            }
            const GaugeDescription gauge = readGaugeDescription(json);
            if (const auto [at, added] = named.emplace(gauge.name, json); !added) {
                throw GaugeDataError(json.string() + ": name: \"" + gauge.name +
                                     "\" is the name of the gauge that " + at->second.string() +
                                     " describes; each gauge needs a name of its own (it names "
                                     "the module's file)");
            }
            const fs::path shownAs = json.lexically_proximate(root);
            gaugebuild::writeSources(gaugebuild::moduleSources(gauge, shownAs.generic_string()),
                                     output / gauge.name);
            names += (names.empty() ? "" : " ") + gauge.name;
            manifest +=
                "set(GAUGE_FOLDER_" + gauge.name + " " + cmakeQuoted(folder.string()) + ")\n";
            manifest += "set(GAUGE_DIAL_SIZE_" + gauge.name + " " +
                        std::to_string(gauge.dialSize.x) + " " + std::to_string(gauge.dialSize.y) +
                        ")\n";
            manifest += "set(GAUGE_NEEDLE_SIZE_" + gauge.name + " " +
                        std::to_string(gauge.needleSize.x) + " " +
                        std::to_string(gauge.needleSize.y) + ")\n";
        }
        // Names are lower-case letters, digits and _ (the gauge layer holds them to it).
        manifest += "set(GAUGE_NAMES " + names + ")\n";
        gaugebuild::writeIfChanged(output / "gauges.cmake", manifest);
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    return 0;
}
